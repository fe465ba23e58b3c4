// Names, identifiers and sizes of the two contacts windows, for the windows and their tests.
#pragma once

namespace kd::contacts::ui {

// ---- The contacts window ------------------------------------------------------------------------
constexpr const char kContactsWindowName[] = "hv_contacts_class";
constexpr const char kContactsWindowTitle[] = "Kontakte";
constexpr int kContactsClientWidth = 840;
constexpr int kContactsClientHeight = 600;
constexpr int kBandHeight = 64;  // the white band across the top, with its line at y 62
constexpr int kBandLineY = 62;
constexpr int kPanelWidth = 272;  // the left panel with the card

constexpr int kListId = 100;
constexpr int kCardListId = 101;
constexpr int kRefreshId = 102;
constexpr int kSearchId = 103;
constexpr int kSettingsButtonId = 106;
constexpr int kStatusId = 107;
constexpr int kCardLineId = 110;  // the three card lines are 110, 111 and 112
constexpr int kSearchMaxChars = 63;
constexpr const char kSearchHint[] = " Suche ...";
constexpr const char kEmptyListText[] = "Keine Kontakte";

// ---- The contacts settings window ---------------------------------------------------------------
constexpr const char kConfigWindowName[] = "hv_contacts_config_class";
constexpr const char kConfigWindowTitle[] = "Einstellungen für Kontakte";
constexpr int kConfigClientWidth = 408;
constexpr int kConfigClientHeight = 488;

constexpr int kCountryId = 0;
constexpr int kIddPrefixId = 1;
constexpr int kNddPrefixId = 2;
constexpr int kAreaCodeId = 3;
constexpr int kCountryCodeId = 4;
constexpr int kUpdateAtStartId = 5;
constexpr int kUpdatePeriodicallyId = 6;
constexpr int kUpdateOnOpenId = 7;
// The sources: a check box, the path and its chooser.
constexpr int kPersonalFoldersPathId = 8;
constexpr int kPersonalFoldersId = 9;
constexpr int kPersonalFoldersBrowseId = 11;
constexpr int kConfigOkId = 16;
constexpr int kConfigCancelId = 17;
constexpr int kVCardId = 18;
constexpr int kVCardPathId = 19;
constexpr int kVCardBrowseId = 20;
constexpr int kMailBookId = 21;
constexpr int kMailBookPathId = 22;
constexpr int kMailBookBrowseId = 23;
// Frames, captions and marks, which nothing looks up by identifier.
constexpr int kDecorationId = 90;
constexpr int kPathMaxChars = 259;
constexpr int kLocationMaxChars = 7;  // the location settings are read into 8-byte buffers

// The file chooser both windows' browse buttons open (a top-level window of this name), and the
// two entries of the menu of a source that reads a file or a whole folder.
constexpr const char kFileChooserName[] = "contacts_file_chooser";
constexpr const char kChooseFileAction[] = "chooseFile";
constexpr const char kChooseFolderAction[] = "chooseFolder";

}  // namespace kd::contacts::ui
