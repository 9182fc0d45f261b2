// Where the Win32 settings dialog puts its controls: the box layouts of look.h worked out by hand,
// since Win32 has none. Pure arithmetic on device-independent pixels, so it builds and is tested on
// every platform; the dialog measures its fonts, calls this on every size change and scales the result.
#pragma once

namespace orva::settings::win32 {

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};

// What depends on the fonts and the texts, measured by the dialog.
struct Metrics {
  int text = 16;         // one line of the window's font
  int titleText = 19;    // one line of the product name's font
  int dotText = 24;      // one line of the status dot's font
  int statusText = 17;   // one line of the status word's font
  int control = 24;      // a push button, a one-line field, a closed drop-down list
  int dotWidth = 18;     // the dot in its font (at least the minimum width)
  int customLabelWidth = 60;
  int refreshWidth = 90;  // the button's text with padding; the layout caps it at its maximum
  int saveWidth = 160;    // raised to its minimum width by the layout
  int closeWidth = 50;
};

struct DialogLayout {
  Box logo, title, subtitle;
  Box statusGroup, statusDot, statusLbl, statusHint, refreshBtn;
  Box portGroup, portCombo, customLbl, customEdit, conflictLbl, portHint;
  Box saveBtn, closeBtn;
  // The least client height that holds everything: the window's minimum, or more with big fonts.
  int minHeight = 0;
};

// The controls for a client area of width × height; a client area smaller than the minimum (the
// window's, or what the fonts need) is laid out as the minimum.
DialogLayout layoutDialog(int width, int height, const Metrics& m);

}  // namespace orva::settings::win32
