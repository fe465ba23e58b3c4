// The number window's name, identifiers and sizes, for the window and its tests.
#pragma once

namespace kd::ui {

constexpr const char kNumberWindowName[] = "hv_fsi_class";
constexpr int kNumberOkId = 1;
constexpr int kNumberCancelId = 2;
constexpr int kNumberEditId = 20;
constexpr int kNumberPasteId = 21;
// "Wird gewählt als: ..." in the white band: the number as it will go to the server.
constexpr int kNumberPreviewId = 22;
constexpr int kNumberGroupId = 0;  // the frame has no identifier of its own
constexpr int kNumberMaxChars = 127;
constexpr int kNumberClientWidth = 288;
constexpr int kNumberClientHeight = 162;
constexpr int kNumberBandHeight = 48;

}  // namespace kd::ui
