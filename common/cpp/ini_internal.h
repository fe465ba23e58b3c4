// Test access to the profile state; not for production code.
#pragma once

namespace kd::ini {

// Back to a fresh process: default file name, no remembered location or base folder.
void ResetForTest();

}  // namespace kd::ini
