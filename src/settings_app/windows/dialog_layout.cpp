#include "settings_app/windows/dialog_layout.h"

#include <algorithm>

#include "settings_app/look.h"

namespace orva::settings::win32 {
namespace {

// A group box's caption sits on its top edge; its contents start below the caption's line.
int groupContentTop(const Metrics& m) { return m.text + layout::kGroupMargins.top; }

// Centres a line of the given height in a row.
int centred(int rowTop, int rowHeight, int height) { return rowTop + (rowHeight - height) / 2; }

}  // namespace

DialogLayout layoutDialog(int width, int height, const Metrics& m) {
  using namespace layout;
  width = std::max(width, kWindowWidth);
  height = std::max(height, kWindowHeight);
  DialogLayout d;
  const int left = kWindowMargins.left;
  const int inner = width - kWindowMargins.left - kWindowMargins.right;
  int y = kWindowMargins.top;

  // Header: logo, then the column of a fixed space, the product name and the subtitle.
  d.logo = {left, y, kLogoWidth, kLogoHeight};
  const int columnX = left + kLogoWidth + kHeaderSpacing;
  const int columnWidth = inner - kLogoWidth - kHeaderSpacing;
  d.title = {columnX, y + kTitleTopSpace, columnWidth, m.titleText};
  d.subtitle = {columnX, d.title.bottom() + kColumnSpacing, columnWidth, m.text};
  y += std::max(kLogoHeight, d.subtitle.bottom() - y) + kWindowSpacing;

  // Status group: dot, the word over the hint (two lines: the not-installed hint wraps), refresh.
  {
    const int hintHeight = 2 * m.text;
    const int column = m.statusText + kColumnSpacing + hintHeight;
    const int rowHeight = std::max({m.dotText, column, m.control});
    const int rowTop = y + groupContentTop(m);
    d.statusGroup = {left, y, inner, groupContentTop(m) + rowHeight + kGroupMargins.bottom};
    const int x = left + kGroupMargins.left;
    const int dotWidth = std::max(m.dotWidth, kDotMinWidth);
    const int refreshWidth = std::min(m.refreshWidth, kRefreshMaxWidth);
    d.statusDot = {x, centred(rowTop, rowHeight, m.dotText), dotWidth, m.dotText};
    d.refreshBtn = {left + inner - kGroupMargins.right - refreshWidth, centred(rowTop, rowHeight, m.control),
                    refreshWidth, m.control};
    const int columnLeft = d.statusDot.right() + kStatusSpacing;
    const int columnW = d.refreshBtn.x - kStatusSpacing - columnLeft;
    const int columnTop = centred(rowTop, rowHeight, column);
    d.statusLbl = {columnLeft, columnTop, columnW, m.statusText};
    d.statusHint = {columnLeft, d.statusLbl.bottom() + kColumnSpacing, columnW, hintHeight};
    y = d.statusGroup.bottom() + kWindowSpacing;
  }

  // Port group: list, custom label, custom field; the warning; the hint.
  {
    const int rowTop = y + groupContentTop(m);
    const int x = left + kGroupMargins.left;
    d.portCombo = {x, rowTop, kComboMaxWidth, m.control};
    d.customLbl = {d.portCombo.right() + kPortRowSpacing, centred(rowTop, m.control, m.text), m.customLabelWidth, m.text};
    d.customEdit = {d.customLbl.right() + kPortRowSpacing, rowTop, kCustomMaxWidth, m.control};
    const int lineWidth = inner - kGroupMargins.left - kGroupMargins.right;
    d.conflictLbl = {x, rowTop + m.control + kPortColumnSpacing, lineWidth, m.text};
    d.portHint = {x, d.conflictLbl.bottom() + kPortColumnSpacing, lineWidth, m.text};
    d.portGroup = {left, y, inner, d.portHint.bottom() + kGroupMargins.bottom - y};
  }

  // Footer at the bottom (the stretch takes what is left above it): save, then close at the right.
  d.minHeight = std::max(kWindowHeight, d.portGroup.bottom() + kWindowSpacing + m.control + kWindowMargins.bottom);
  const int footerTop = std::max(height, d.minHeight) - kWindowMargins.bottom - m.control;
  const int closeWidth = std::max(m.closeWidth, kCloseMinWidth);
  const int saveWidth = std::max(m.saveWidth, kSaveMinWidth);
  d.closeBtn = {left + inner - closeWidth, footerTop, closeWidth, m.control};
  d.saveBtn = {d.closeBtn.x - kFooterSpacing - saveWidth, footerTop, saveWidth, m.control};
  return d;
}

}  // namespace orva::settings::win32
