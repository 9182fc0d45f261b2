// Where the Win32 dialog puts its controls, checked as geometry: margins, order, no overlaps, the
// stretch above the footer, and the fixed and capped widths of look.h.
#include "settings_app/windows/dialog_layout.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "settings_app/look.h"

namespace orva::settings::win32 {
namespace {

// The comparisons are strict, so boxes that only share an edge do not overlap: with a.right() at
// 100 and b.x at 100, b.x < a.right() is false. Both axes must cross for a true result, so
// controls side by side in one row pass.
bool overlap(const Box& a, const Box& b) {
  return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}
// Edges are inclusive here: a box that fills the outer one exactly still counts as inside, which
// is what controls flush with a margin need.
bool inside(const Box& inner, const Box& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() && inner.bottom() <= outer.bottom();
}

// Checks that hold for a layout of any size. Width and height must be the size really laid out,
// not the size asked for, because the content area is worked out from them; where the fonts push
// the height up, pass d.minHeight.
void expectSound(const DialogLayout& d, int width, int height) {
  using namespace layout;
  const Box content{kWindowMargins.left, kWindowMargins.top, width - kWindowMargins.left - kWindowMargins.right,
                    height - kWindowMargins.top - kWindowMargins.bottom};
  // The controls that sit directly in the window. The children of the two groups are left out,
  // since they lie within their group and would count as overlapping it.
  const std::vector<std::pair<const char*, Box>> top = {
      {"logo", d.logo}, {"title", d.title}, {"subtitle", d.subtitle}, {"status group", d.statusGroup},
      {"port group", d.portGroup}, {"save", d.saveBtn}, {"close", d.closeBtn}};
  for (size_t i = 0; i < top.size(); ++i) {
    SCOPED_TRACE(top[i].first);
    EXPECT_TRUE(inside(top[i].second, content));
    // Starting at i + 1 compares each pair once, 21 pairs for the seven boxes. The trace names the
    // first box of a failing pair and the streamed text the second.
    for (size_t j = i + 1; j < top.size(); ++j) EXPECT_FALSE(overlap(top[i].second, top[j].second)) << top[j].first;
  }
  const std::vector<std::pair<const char*, Box>> status = {
      {"dot", d.statusDot}, {"word", d.statusLbl}, {"hint", d.statusHint}, {"refresh", d.refreshBtn}};
  const std::vector<std::pair<const char*, Box>> port = {{"combo", d.portCombo}, {"custom label", d.customLbl},
                                                         {"custom field", d.customEdit}, {"warning", d.conflictLbl},
                                                         {"port hint", d.portHint}};
  // Children are compared with their group without any offset, so their boxes must be in window
  // coordinates and not relative to the group.
  for (const auto& [group, children] : {std::pair{d.statusGroup, status}, std::pair{d.portGroup, port}}) {
    for (size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(children[i].first);
      EXPECT_TRUE(inside(children[i].second, group));
      for (size_t j = i + 1; j < children.size(); ++j) {
        EXPECT_FALSE(overlap(children[i].second, children[j].second)) << children[j].first;
      }
    }
  }
}

TEST(DialogLayout, MinimumSizeHoldsEverythingInItsPlace) {
  using namespace layout;
  const Metrics m;
  const DialogLayout d = layoutDialog(kWindowWidth, kWindowHeight, m);
  // The default Metrics need no more height than the window's usual minimum, so minHeight stays at
  // that value.
  EXPECT_EQ(d.minHeight, kWindowHeight);
  expectSound(d, kWindowWidth, kWindowHeight);

  EXPECT_EQ(d.logo.x, kWindowMargins.left);
  EXPECT_EQ(d.logo.y, kWindowMargins.top);
  EXPECT_EQ(d.logo.width, kLogoWidth);
  EXPECT_EQ(d.logo.height, kLogoHeight);
  EXPECT_EQ(d.title.x, d.logo.right() + kHeaderSpacing);
  EXPECT_EQ(d.statusGroup.y, d.logo.bottom() + kWindowSpacing);
  EXPECT_EQ(d.portGroup.y, d.statusGroup.bottom() + kWindowSpacing);
  EXPECT_EQ(d.statusDot.x, kWindowMargins.left + kGroupMargins.left);
  EXPECT_EQ(d.refreshBtn.right(), kWindowWidth - kWindowMargins.right - kGroupMargins.right);
  // The footer sits in the bottom right corner, save then close.
  EXPECT_EQ(d.closeBtn.right(), kWindowWidth - kWindowMargins.right);
  EXPECT_EQ(d.closeBtn.bottom(), kWindowHeight - kWindowMargins.bottom);
  EXPECT_EQ(d.saveBtn.right() + kFooterSpacing, d.closeBtn.x);
  // At least, not exactly: spare height goes between the port group and the footer.
  EXPECT_GE(d.saveBtn.y, d.portGroup.bottom() + kWindowSpacing);
  // Widths: the list and field at their maximum, the buttons at their minimum or capped.
  EXPECT_EQ(d.portCombo.width, kComboMaxWidth);
  EXPECT_EQ(d.customEdit.width, kCustomMaxWidth);
  EXPECT_EQ(d.customLbl.x, d.portCombo.right() + kPortRowSpacing);
  EXPECT_EQ(d.saveBtn.width, kSaveMinWidth);
  EXPECT_EQ(d.closeBtn.width, kCloseMinWidth);
}

TEST(DialogLayout, LargerWindowsStretchAboveTheFooterAndWidenTheGroups) {
  const Metrics m;
  const DialogLayout small = layoutDialog(layout::kWindowWidth, layout::kWindowHeight, m);
  const DialogLayout large = layoutDialog(700, 600, m);
  expectSound(large, 700, 600);
  EXPECT_EQ(large.portGroup.y, small.portGroup.y);
  EXPECT_EQ(large.portGroup.height, small.portGroup.height);
  // Extra width goes to the group in full and extra height moves the footer down in full. The
  // figures fit a minimum of 470 by 400: 700 - 470 = 230 and 600 - 400 = 200.
  EXPECT_EQ(large.statusGroup.width, small.statusGroup.width + 230);
  EXPECT_EQ(large.closeBtn.y, small.closeBtn.y + 200);
  // Smaller than the minimum is laid out as the minimum.
  const DialogLayout tiny = layoutDialog(100, 100, m);
  EXPECT_EQ(tiny.closeBtn.y, small.closeBtn.y);
  EXPECT_EQ(tiny.closeBtn.x, small.closeBtn.x);
}

TEST(DialogLayout, BigFontsStillFitAndWideButtonsAreCapped) {
  // Fonts of a 150 % screen in device-independent pixels, and texts wider than the caps.
  Metrics m{.text = 24, .titleText = 29, .dotText = 36, .statusText = 26, .control = 34, .dotWidth = 30,
            .customLabelWidth = 90, .refreshWidth = 160, .saveWidth = 240, .closeWidth = 70};
  const DialogLayout d = layoutDialog(layout::kWindowWidth, layout::kWindowHeight, m);
  // The window may not shrink to its usual minimum: the fonts need more height.
  EXPECT_GT(d.minHeight, layout::kWindowHeight);
  // Checked against minHeight because the requested kWindowHeight is too small for these fonts;
  // the layout was made for the larger height.
  expectSound(d, layout::kWindowWidth, d.minHeight);
  EXPECT_EQ(d.closeBtn.bottom(), d.minHeight - layout::kWindowMargins.bottom);
  // The three buttons show three outcomes: refresh measures 160 and is cut to its maximum, save
  // keeps its measured 240, and close measures 70 and is raised to its minimum.
  EXPECT_EQ(d.refreshBtn.width, layout::kRefreshMaxWidth);
  EXPECT_EQ(d.saveBtn.width, 240);
  EXPECT_EQ(d.closeBtn.width, layout::kCloseMinWidth);
  EXPECT_EQ(d.statusDot.width, 30);
}

}  // namespace
}  // namespace orva::settings::win32
