// The toolkit's geometry without windows: units to pixels, the wait window's layout, the text
// format characters and the rule that brings a saved placement back onto the desktop.
#include <gtest/gtest.h>

#include <ostream>

#include "toolkit/controls.h"
#include "toolkit/layout.h"
#include "toolkit/wait_window.h"

namespace kd::ui {

// Lets gtest print a PixelRect in failure messages; it sits in kd::ui so argument-dependent lookup
// finds it.
std::ostream& operator<<(std::ostream& os, const PixelRect& r) {
    return os << "(" << r.left << ", " << r.top << ", " << r.width << " x " << r.height << ")";
}

namespace {

// The rows fit twelve pixels per unit with fractions dropped, plus one pixel on left and top and
// minus two on width and height: (10.5, 10.5, 6, 2) gives 126+1 = 127, 72−2 = 70 and 24−2 = 22.
TEST(UnitRect, ConvertsUnitsToPixelsWithTheShapeRules) {
    struct Row {
        double x, y, w, h;
        ControlShape shape;
        PixelRect want;
    } rows[] = {
        {0, 0, 1, 1, ControlShape::Plain, {1, 1, 10, 10}},
        {2, 6.7, 17.8, 1.8, ControlShape::Plain, {25, 81, 211, 19}},
        {20.2, 6.7, 2, 1.8, ControlShape::Plain, {243, 81, 22, 19}},
        {10.5, 10.5, 6, 2, ControlShape::Plain, {127, 127, 70, 22}},
        {17, 10.5, 6, 2, ControlShape::Plain, {205, 127, 70, 22}},
        // A frame ends six pixels higher than a plain control of the same height.
        {1, 5, 22, 5, ControlShape::GroupFrame, {13, 61, 262, 52}},
        // A drop-down list keeps the whole height; only its width loses the two pixels.
        {20.8, 7.62, 15.7, 2, ControlShape::DropDown, {250, 92, 186, 24}},
        {11, 15.7, 8, 1.8, ControlShape::DropDown, {133, 189, 94, 21}},
        // Exact products must not fall to the pixel below through binary fractions.
        {0.1, 0.7, 2.9, 4.1, ControlShape::Plain, {2, 9, 32, 47}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "units " << r.x << ", " << r.y << "; " << r.w << " x "
                                        << r.h << " shape " << static_cast<int>(r.shape));
        EXPECT_EQ(UnitRect(r.x, r.y, r.w, r.h, r.shape), r.want);
    }
}

// The rows show the rules: a window larger than the desktop both ways takes its size and corner;
// one left of or above the desktop moves to that edge; one right of it ends at the right edge,
// 1920 − 800 = 1120; one smaller than 384 × 256 grows to that; a top below the desktop's bottom
// minus 64, 1080 − 64 = 1016, moves up until the window fits, 1080 − 600 = 480, while 1016 itself
// stays.
TEST(RestorePlacementRect, ClampsToTheDesktopAndLogsWhatChanged) {
    const PixelRect hd{0, 0, 1920, 1080};
    // Every log starts with one line naming the saved rectangle and the desktop, followed by one
    // line for a new position and then one for a new size.
    const std::string first = "restore window sized ";
    struct Row {
        const char* what;
        PixelRect saved, desktop, want;
        std::vector<std::string> log;
    } rows[] = {
        {"too large and beyond the desktop",
         {2500, 1500, 3000, 2000},
         hd,
         {0, 0, 1920, 1080},
         {"restore window sized 3000x2000 at 2500,1500 on desktop sized 1920x1080 at 0,0",
          " changed window position to 0,0", " changed window size to 1920x1080"}},
        {"too large, maximised just outside the corner",
         {-8, -8, 3000, 2000},
         hd,
         {0, 0, 1920, 1080},
         {"restore window sized 3000x2000 at -8,-8 on desktop sized 1920x1080 at 0,0",
          " changed window position to 0,0", " changed window size to 1920x1080"}},
        {"left of the desktop",
         {-500, 100, 800, 600},
         hd,
         {0, 100, 800, 600},
         {"restore window sized 800x600 at -500,100 on desktop sized 1920x1080 at 0,0",
          " changed window position to 0,100"}},
        {"too small",
         {50, 60, 100, 100},
         hd,
         {50, 60, 384, 256},
         {"restore window sized 100x100 at 50,60 on desktop sized 1920x1080 at 0,0",
          " changed window size to 384x256"}},
        {"fits",
         {100, 100, 800, 600},
         hd,
         {100, 100, 800, 600},
         {"restore window sized 800x600 at 100,100 on desktop sized 1920x1080 at 0,0"}},
        {"right of the desktop",
         {2000, 100, 800, 600},
         hd,
         {1120, 100, 800, 600},
         {"restore window sized 800x600 at 2000,100 on desktop sized 1920x1080 at 0,0",
          " changed window position to 1120,100"}},
        {"title bar below the last 64 pixels",
         {100, 1017, 800, 600},
         hd,
         {100, 480, 800, 600},
         {"restore window sized 800x600 at 100,1017 on desktop sized 1920x1080 at 0,0",
          " changed window position to 100,480"}},
        {"title bar just inside the last 64 pixels stays",
         {100, 1016, 800, 600},
         hd,
         {100, 1016, 800, 600},
         {"restore window sized 800x600 at 100,1016 on desktop sized 1920x1080 at 0,0"}},
        {"second screen left of the primary",
         {-1000, 200, 800, 600},
         {-1920, 0, 3840, 1080},
         {-1000, 200, 800, 600},
         {"restore window sized 800x600 at -1000,200 on desktop sized 3840x1080 at -1920,0"}},
        {"screen above the primary, window above it",
         {10, -900, 500, 400},
         {0, -768, 1920, 1848},
         {10, -768, 500, 400},
         {"restore window sized 500x400 at 10,-900 on desktop sized 1920x1848 at 0,-768",
          " changed window position to 10,-768"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RestoredPlacement got = RestorePlacementRect(r.saved, r.desktop);
        EXPECT_EQ(got.rect, r.want);
        EXPECT_EQ(got.log, r.log);
        // The two flags must agree with whether the position and the size differ from the saved
        // ones.
        EXPECT_EQ(got.positionChanged, r.want.left != r.saved.left || r.want.top != r.saved.top);
        EXPECT_EQ(got.sizeChanged,
                  r.want.width != r.saved.width || r.want.height != r.saved.height);
    }
}

// Client width is the text width rounded up to twelve plus 24: 200 → 204 → 228. Client height is
// the text height rounded up to twelve plus 66, with 36 more for Cancel: 26 → 36 → 102, or 138
// with the button.
TEST(WaitWindowGeometry, RoundsTheTextUpToUnitsAndPlacesCancel) {
    struct Row {
        int w, h;
        bool cancel;
        int clientW, clientH;
        PixelRect button;
    } rows[] = {
        {200, 26, true, 228, 138, {145, 109, 70, 22}},
        {200, 26, false, 228, 102, {}},
        {360, 13, true, 384, 126, {301, 97, 70, 22}},
        {144, 12, false, 168, 78, {}},
        {0, 0, false, 24, 66, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "text " << r.w << " x " << r.h << " cancel " << r.cancel);
        WaitWindowGeometry g = ComputeWaitWindowGeometry(r.w, r.h, r.cancel);
        EXPECT_EQ(g.clientWidth, r.clientW);
        EXPECT_EQ(g.clientHeight, r.clientH);
        // The text always sits at (12, 60) with its unrounded size.
        EXPECT_EQ(g.text, (PixelRect{12, 60, r.w, r.h}));
        EXPECT_EQ(g.withCancel, r.cancel);
        if (r.cancel) {
            // The 70 × 22 Cancel button keeps 83 pixels from the right and 29 from the bottom: 228
            // − 83 = 145, 138 − 29 = 109.
            EXPECT_EQ(g.cancelButton, r.button);
        }
    }
}

// Labels read at most one leading ">", "|" or "<", so ">>zwei" keeps its second ">" and "!" is
// ordinary text; edit fields read these plus "!" in any order, but only at the front, so a closing
// "!" stays.
TEST(ControlText, LabelsTakeOneFormatCharacterEditFieldsAnyNumber) {
    struct Row {
        const char* text;
        bool edit;
        Qt::Alignment align;
        bool readOnly;
        const char* shown;
    } rows[] = {
        {">x", false, Qt::AlignRight, false, "x"},
        {"|Mitte", false, Qt::AlignHCenter, false, "Mitte"},
        {"<links", false, Qt::AlignLeft, false, "links"},
        {"ohne", false, Qt::AlignLeft, false, "ohne"},
        {">>zwei", false, Qt::AlignRight, false, ">zwei"},
        {"!nicht für Labels", false, Qt::AlignLeft, false, "!nicht für Labels"},
        {"", false, Qt::AlignLeft, false, ""},
        {"!|42", true, Qt::AlignHCenter, true, "42"},
        {">!7", true, Qt::AlignRight, true, "7"},
        {"|", true, Qt::AlignHCenter, false, ""},
        {"Text!", true, Qt::AlignLeft, false, "Text!"},
        {"ändern", true, Qt::AlignLeft, false, "ändern"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        ControlText t = r.edit ? ParseEditText(r.text) : ParseLabelText(r.text);
        EXPECT_EQ(t.alignment, r.align);
        EXPECT_EQ(t.readOnly, r.readOnly);
        EXPECT_EQ(t.text, QString::fromUtf8(r.shown));
    }
    // A null pointer is accepted and gives empty text.
    EXPECT_EQ(ParseEditText(nullptr).text, QString());
}

}  // namespace
}  // namespace kd::ui
