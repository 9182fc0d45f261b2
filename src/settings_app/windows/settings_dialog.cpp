/*
 * Builds and runs the settings dialog straight on Win32. Window messages arrive in windowProc, go
 * through handle and onCommand to the presenter, and the presenter answers through the small view
 * methods at the end, which read or change the controls. Positions come from layoutDialog, which
 * works in device-independent pixels, so relayout converts font measurements on the way in and
 * boxes on the way out. The HWNDs in c_ tell which stage the window is in: they are null before
 * creation and again after WM_DESTROY, and several handlers depend on that. Fonts, icons and the
 * logo bitmap belong to the dialog and are released after the window.
 */
#include "settings_app/windows/settings_dialog.h"

#include <commctrl.h>
// GDI+ needs the COM declarations that WIN32_LEAN_AND_MEAN leaves out of windows.h.
#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>
#include <cmath>

#include "base/windows/utf16.h"
#include "settings_app/look.h"
#include "settings_app/windows/dialog_layout.h"

namespace orva::settings::win32 {
namespace {

constexpr wchar_t kClassName[] = L"OrvaSettingsWindow";
enum ControlId : int { kRefreshId = 101, kComboId, kEditId, kSaveId, kCloseId, kLogoId };
// Room for the open list below a drop-down list of four entries.
constexpr int kComboListHeight = 160;

COLORREF colourRef(Rgb c) { return RGB(c.r, c.g, c.b); }


// The folder of this program, with a trailing separator.
std::wstring programFolder() {
  // GetModuleFileNameW returns the full buffer size when the path was cut off, so n < size is the
  // proof that it fitted. Otherwise the buffer doubles, from 260 to 520 characters and so on, and
  // the call is repeated.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // Keeps everything up to and including the last separator: C:\Apps\x.exe gives C:\Apps\.
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

// The system's message font grown by the given points (0: as it is).
HFONT makeFont(const LOGFONTW& base, int dpi, layout::FontGrowth growth) {
  LOGFONTW lf = base;
  // A point is 1/72 inch, so 3 points at 96 DPI are 4 pixels.
  const int grow = static_cast<int>(std::lround(growth.points * dpi / 72.0));
  // A negative lfHeight is a character height and a positive one a cell height. Growing means
  // moving away from zero in either case: -12 grown by 4 becomes -16.
  lf.lfHeight = lf.lfHeight < 0 ? lf.lfHeight - grow : lf.lfHeight + grow;
  lf.lfWeight = growth.bold ? FW_BOLD : FW_NORMAL;
  return ::CreateFontIndirectW(&lf);
}

// Keeps GDI+ started for the lifetime of the object. Copying is disabled because a second owner of
// the token would shut GDI+ down twice.
class GdiplusSession {
 public:
  GdiplusSession() {
    Gdiplus::GdiplusStartupInput input;
    ok_ = Gdiplus::GdiplusStartup(&token_, &input, nullptr) == Gdiplus::Ok;
  }
  ~GdiplusSession() {
    if (ok_) Gdiplus::GdiplusShutdown(token_);
  }
  GdiplusSession(const GdiplusSession&) = delete;
  GdiplusSession& operator=(const GdiplusSession&) = delete;
  bool ok() const { return ok_; }

 private:
  ULONG_PTR token_ = 0;
  bool ok_ = false;
};

// logo.png drawn centred into a bitmap of the logo box (in pixels) on the window's background:
// one image pixel per device-independent pixel, shrunk with its proportions kept when it does not
// fit, never enlarged. Null when the file is missing or unreadable.
HBITMAP renderLogo(const std::wstring& path, int boxWidth, int boxHeight, int dpi, COLORREF background) {
  // Declared before the GDI+ objects so that it is destroyed after them; they must be gone before
  // GdiplusShutdown runs.
  GdiplusSession session;
  if (!session.ok()) return nullptr;
  Gdiplus::Bitmap image(path.c_str());
  if (image.GetLastStatus() != Gdiplus::Ok || image.GetWidth() == 0 || image.GetHeight() == 0) return nullptr;
  const double perPixel = dpi / 96.0;
  double width = image.GetWidth() * perPixel;
  double height = image.GetHeight() * perPixel;
  // The 1.0 stops enlargement. For example, a 100 x 50 image at 144 DPI wants 150 x 75 pixels; in
  // a box of 120 x 120 the factor is 0.8, so it is drawn 120 x 60 with 30 pixels of background
  // above and below.
  const double fit = std::min({1.0, boxWidth / width, boxHeight / height});
  width *= fit;
  height *= fit;

  Gdiplus::Bitmap canvas(boxWidth, boxHeight, PixelFormat32bppARGB);
  {
    // The inner block ends the Graphics object, and with it the drawing, before the canvas is
    // turned into a bitmap.
    Gdiplus::Graphics g(&canvas);
    g.Clear(Gdiplus::Color(GetRValue(background), GetGValue(background), GetBValue(background)));
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    g.DrawImage(&image, Gdiplus::RectF(static_cast<Gdiplus::REAL>((boxWidth - width) / 2),
                                       static_cast<Gdiplus::REAL>((boxHeight - height) / 2),
                                       static_cast<Gdiplus::REAL>(width), static_cast<Gdiplus::REAL>(height)));
  }
  // The HBITMAP is a plain GDI object that outlives the GDI+ session. The caller owns it and must
  // release it with DeleteObject.
  HBITMAP out = nullptr;
  if (canvas.GetHBITMAP(Gdiplus::Color(0, 0, 0), &out) != Gdiplus::Ok) return nullptr;
  return out;
}

// Shows a message as a modal box, so show returns once the user has dismissed it. A null owner
// gives a box that belongs to no window.
class BoxMessenger : public Messenger {
 public:
  void show(HWND owner, const Message& message) override {
    UINT icon = MB_ICONINFORMATION;
    if (message.icon == MessageIcon::warning) icon = MB_ICONWARNING;
    if (message.icon == MessageIcon::error) icon = MB_ICONERROR;
    ::MessageBoxW(owner, utf8ToWide(message.text).c_str(), utf8ToWide(message.title).c_str(), MB_OK | icon);
  }
};

}  // namespace

std::unique_ptr<Messenger> newBoxMessenger() { return std::make_unique<BoxMessenger>(); }

// Construction makes no window; build does. When build fails, the unique_ptr destroys the dialog,
// whose destructor copes with whatever part was already made.
Result<std::unique_ptr<SettingsDialog>> SettingsDialog::create(Backend& backend, Messenger& messenger,
                                                               PresenterOptions options) {
  std::unique_ptr<SettingsDialog> dialog(new SettingsDialog(backend, messenger, std::move(options)));
  if (auto built = dialog->build(); !built) return fail(built.error());
  return dialog;
}

SettingsDialog::SettingsDialog(Backend& backend, Messenger& messenger, PresenterOptions options)
    : messenger_(messenger), presenter_(*this, backend, std::move(options)), statusColour_(colourRef(kSecondaryColour)) {}

// The window goes first, because its controls still use the fonts, icons and bitmap released
// below. If the user has already closed it, WM_DESTROY has cleared c_.window and it is not
// destroyed again. background_ is missing here on purpose: it is a system colour brush, which the
// system owns.
SettingsDialog::~SettingsDialog() {
  if (c_.window != nullptr) ::DestroyWindow(c_.window);
  for (HFONT f : {font_, titleFont_, dotFont_, statusFont_}) {
    if (f != nullptr) ::DeleteObject(f);
  }
  if (logoBitmap_ != nullptr) ::DeleteObject(logoBitmap_);
  if (bigIcon_ != nullptr) ::DestroyIcon(bigIcon_);
  if (smallIcon_ != nullptr) ::DestroyIcon(smallIcon_);
}

// The order matters: the window comes first because the DPI is read from it, then the fonts that
// need the DPI, then the controls that use the fonts, and last the layout that measures and places
// them all.
Status SettingsDialog::build() {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&icc);
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  background_ = ::GetSysColorBrush(COLOR_BTNFACE);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &SettingsDialog::windowProc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = background_;
  wc.lpszClassName = kClassName;
  // A second window in the same process (tests) finds the class registered already.
  if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail("RegisterClassEx: Windows error " + std::to_string(::GetLastError()));
  }

  // No WS_CLIPCHILDREN: the group boxes draw no inside of their own, the window's background does.
  const DWORD style = WS_OVERLAPPEDWINDOW;
  // Passing this as the creation parameter lets windowProc find the object. The size given here is
  // provisional and is replaced at the end of build.
  c_.window = ::CreateWindowExW(WS_EX_CONTROLPARENT, kClassName, utf8ToWide(text::kWindowTitle).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, layout::kWindowWidth, layout::kWindowHeight, nullptr, nullptr, instance,
                                this);
  if (c_.window == nullptr) return fail("CreateWindowEx: Windows error " + std::to_string(::GetLastError()));
  dpi_ = static_cast<int>(::GetDpiForWindow(c_.window));
  // dpi_ is a divisor in relayout, so zero must not get through; 96 is the scale at which one
  // device-independent pixel is one pixel.
  if (dpi_ <= 0) dpi_ = 96;
  makeFonts();

  // Makes a child control with the normal font. For a child window the menu argument carries the
  // control id, which comes back in WM_COMMAND; 0 serves controls whose notifications are not
  // handled. The 10 x 10 size is a placeholder until relayout.
  auto make = [&](const wchar_t* cls, const std::wstring& label, DWORD extra, int id = 0, DWORD exStyle = 0) {
    HWND h = ::CreateWindowExW(exStyle, cls, label.c_str(), WS_CHILD | WS_VISIBLE | extra, 0, 0, 10, 10, c_.window,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    return h;
  };
  // Created in tab order, top to bottom.
  c_.logo = make(L"STATIC", L"", SS_OWNERDRAW, kLogoId);
  c_.titleLbl = make(L"STATIC", utf8ToWide(text::kProductName), SS_LEFT | SS_NOPREFIX);
  c_.subtitle = make(L"STATIC", utf8ToWide(text::kSubtitle), SS_LEFT | SS_NOPREFIX);
  // A group box is a sibling of the controls drawn inside it, not their parent, so their
  // notifications reach this window's handler directly.
  c_.statusGroup = make(L"BUTTON", utf8ToWide(text::kStatusGroup), BS_GROUPBOX);
  c_.statusDot = make(L"STATIC", utf8ToWide(text::kStatusDot), SS_CENTER | SS_NOPREFIX);
  c_.statusLbl = make(L"STATIC", utf8ToWide(text::kChecking), SS_LEFT | SS_NOPREFIX);
  c_.statusHint = make(L"STATIC", utf8ToWide(text::kBlank), SS_LEFT | SS_NOPREFIX);
  c_.refreshBtn = make(L"BUTTON", utf8ToWide(text::kRefresh), BS_PUSHBUTTON | WS_TABSTOP, kRefreshId);
  c_.portGroup = make(L"BUTTON", utf8ToWide(text::kPortGroup), BS_GROUPBOX);
  // Without CBS_SORT the entries keep the order in which they are added: each preset has the same
  // index as in kPresetPorts, and the custom entry follows the last preset.
  c_.portCombo = make(WC_COMBOBOXW, L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, kComboId);
  for (int port : kPresetPorts) {
    ::SendMessageW(c_.portCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_wstring(port).c_str()));
  }
  ::SendMessageW(c_.portCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(utf8ToWide(text::kCustomEntry).c_str()));
  c_.customLbl = make(L"STATIC", utf8ToWide(text::kCustomLabel), SS_LEFT | SS_NOPREFIX);
  c_.customEdit = make(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, kEditId, WS_EX_CLIENTEDGE);
  ::SendMessageW(c_.customEdit, EM_SETLIMITTEXT, layout::kCustomMaxLength, 0);
  ::SendMessageW(c_.customEdit, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(utf8ToWide(text::kCustomPlaceholder).c_str()));
  c_.conflictLbl = make(L"STATIC", utf8ToWide(text::kBlank), SS_LEFT | SS_NOPREFIX);
  c_.portHint = make(L"STATIC", utf8ToWide(text::kPortHint), SS_LEFT | SS_NOPREFIX);
  // Like the Qt window, no default button: Enter in the field does not save and restart.
  c_.saveBtn = make(L"BUTTON", utf8ToWide(text::kSave), BS_PUSHBUTTON | WS_TABSTOP, kSaveId);
  c_.closeBtn = make(L"BUTTON", utf8ToWide(text::kClose), BS_PUSHBUTTON | WS_TABSTOP, kCloseId);

  // The three emphasised fonts of the header and the status.
  ::SendMessageW(c_.titleLbl, WM_SETFONT, reinterpret_cast<WPARAM>(titleFont_), FALSE);
  ::SendMessageW(c_.statusDot, WM_SETFONT, reinterpret_cast<WPARAM>(dotFont_), FALSE);
  ::SendMessageW(c_.statusLbl, WM_SETFONT, reinterpret_cast<WPARAM>(statusFont_), FALSE);

  // Icon and logo from beside the program; a missing file leaves them empty.
  const std::wstring folder = programFolder();
  const std::wstring icon = folder + L"app.ico";
  // Loaded from a file without LR_SHARED, both icons belong to the dialog, which destroys them
  // after the window that shows them.
  bigIcon_ = static_cast<HICON>(::LoadImageW(nullptr, icon.c_str(), IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                                             ::GetSystemMetrics(SM_CYICON), LR_LOADFROMFILE));
  smallIcon_ = static_cast<HICON>(::LoadImageW(nullptr, icon.c_str(), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
  if (bigIcon_ != nullptr) ::SendMessageW(c_.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
  if (smallIcon_ != nullptr) ::SendMessageW(c_.window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
  // The bitmap is drawn once, at the logo box's size in pixels, so WM_DRAWITEM can copy it without
  // scaling.
  logoBitmap_ = renderLogo(folder + L"logo.png", ::MulDiv(layout::kLogoWidth, dpi_, 96),
                           ::MulDiv(layout::kLogoHeight, dpi_, 96), dpi_, ::GetSysColor(COLOR_BTNFACE));

  // The window at its initial size, which is its minimum (taller when the fonts need it).
  relayout();
  // Needs the relayout just before it, which measures the fonts and sets minClientHeight_.
  const RECT r = minimumWindow();
  ::SetWindowPos(c_.window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
  relayout();
  return {};
}

// Turns the minimum client area into the outer window size. The adjustment moves left and top
// below zero, so callers must take right - left and bottom - top. The styles have to match those
// used in build, or the frame would be reckoned wrongly.
RECT SettingsDialog::minimumWindow() const {
  RECT r{0, 0, ::MulDiv(layout::kWindowWidth, dpi_, 96), ::MulDiv(minClientHeight_, dpi_, 96)};
  ::AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT,
                             static_cast<UINT>(dpi_));
  return r;
}

// Needs dpi_. The message font is already scaled for that DPI, so just the growth in points is
// converted in makeFont.
void SettingsDialog::makeFonts() {
  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  ::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0, static_cast<UINT>(dpi_));
  font_ = makeFont(ncm.lfMessageFont, dpi_, {0, false});
  titleFont_ = makeFont(ncm.lfMessageFont, dpi_, layout::kTitleFont);
  dotFont_ = makeFont(ncm.lfMessageFont, dpi_, layout::kDotFont);
  statusFont_ = makeFont(ncm.lfMessageFont, dpi_, layout::kStatusFont);
}

// Measures in pixels, lays out in device-independent pixels and places in pixels again. At 144 DPI
// a text line of 24 pixels becomes 16, the control height becomes 26, and the control is placed 39
// pixels high. It runs in build and on each WM_SIZE once the controls exist.
void SettingsDialog::relayout() {
  HDC dc = ::GetDC(c_.window);
  auto toDip = [&](int px) { return ::MulDiv(px, 96, dpi_); };
  auto lineHeight = [&](HFONT f) {
    ::SelectObject(dc, f);
    TEXTMETRICW tm{};
    ::GetTextMetricsW(dc, &tm);
    return toDip(tm.tmHeight);
  };
  auto textWidth = [&](HFONT f, const char* utf8) {
    ::SelectObject(dc, f);
    const std::wstring s = utf8ToWide(utf8);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, s.c_str(), static_cast<int>(s.size()), &size);
    return toDip(size.cx);
  };
  Metrics m;
  m.text = lineHeight(font_);
  m.titleText = lineHeight(titleFont_);
  m.dotText = lineHeight(dotFont_);
  m.statusText = lineHeight(statusFont_);
  // The additions here and below are room for borders and padding. They come after the conversion,
  // so they grow with the DPI like the rest.
  m.control = m.text + 10;
  m.dotWidth = textWidth(dotFont_, text::kStatusDot) + 2;
  m.customLabelWidth = textWidth(font_, text::kCustomLabel) + 2;
  m.refreshWidth = textWidth(font_, text::kRefresh) + 24;
  m.saveWidth = textWidth(font_, text::kSave) + 24;
  m.closeWidth = textWidth(font_, text::kClose) + 24;
  ::ReleaseDC(c_.window, dc);

  RECT client{};
  ::GetClientRect(c_.window, &client);
  // A client rectangle starts at 0,0, so right and bottom are its width and height.
  const DialogLayout d = layoutDialog(toDip(client.right), toDip(client.bottom), m);
  minClientHeight_ = d.minHeight;
  auto place = [&](HWND h, const Box& b, int extraHeight = 0) {
    ::MoveWindow(h, ::MulDiv(b.x, dpi_, 96), ::MulDiv(b.y, dpi_, 96), ::MulDiv(b.width, dpi_, 96),
                 ::MulDiv(b.height + extraHeight, dpi_, 96), TRUE);
  };
  place(c_.logo, d.logo);
  place(c_.titleLbl, d.title);
  place(c_.subtitle, d.subtitle);
  place(c_.statusGroup, d.statusGroup);
  place(c_.statusDot, d.statusDot);
  place(c_.statusLbl, d.statusLbl);
  place(c_.statusHint, d.statusHint);
  place(c_.refreshBtn, d.refreshBtn);
  place(c_.portGroup, d.portGroup);
  // The height of a drop-down list window includes its open list, hence the extra height. The
  // closed part is sized separately, by the item height for index -1 below.
  place(c_.portCombo, d.portCombo, kComboListHeight);
  ::SendMessageW(c_.portCombo, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), ::MulDiv(m.control - 6, dpi_, 96));
  place(c_.customLbl, d.customLbl);
  place(c_.customEdit, d.customEdit);
  place(c_.conflictLbl, d.conflictLbl);
  place(c_.portHint, d.portHint);
  place(c_.saveBtn, d.saveBtn);
  place(c_.closeBtn, d.closeBtn);
  ::InvalidateRect(c_.window, nullptr, TRUE);
}

// Chooses by window handle, as WM_CTLCOLORSTATIC names the control that way. The status dot and
// word follow the last setStatus; the other colours are fixed by role.
COLORREF SettingsDialog::textColour(HWND control) const {
  if (control == c_.statusDot || control == c_.statusLbl) return statusColour_;
  if (control == c_.conflictLbl) return colourRef(kWarningColour);
  if (control == c_.subtitle || control == c_.statusHint || control == c_.portHint) {
    return colourRef(kSecondaryColour);
  }
  return ::GetSysColor(COLOR_WINDOWTEXT);
}

int SettingsDialog::run(int show) {
  ::ShowWindow(c_.window, show);
  ::UpdateWindow(c_.window);
  MSG msg;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the loop on both.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Tab moves between the controls as in a dialog.
    if (::IsDialogMessageW(c_.window, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  // This is the exit code given to PostQuitMessage, which is 0 when the window is closed.
  return static_cast<int>(msg.wParam);
}

LRESULT CALLBACK SettingsDialog::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE carries the pointer given to CreateWindowExW; storing it in the window lets later
  // messages find their dialog.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<SettingsDialog*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // c_.window is still null while CreateWindowExW runs, and null again after WM_DESTROY. Messages
  // at those times get the default treatment, so handle can count on a valid window.
  if (self == nullptr || self->c_.window == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(msg, wp, lp);
}

LRESULT SettingsDialog::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      // The low word is the control id, the high word the notification code.
      onCommand(LOWORD(wp), HIWORD(wp));
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      ::SetTextColor(dc, textColour(reinterpret_cast<HWND>(lp)));
      ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
      // The returned brush paints the control's background; it has the same colour as the text
      // background set above, so labels blend into the window.
      return reinterpret_cast<LRESULT>(background_);
    }
    case WM_DRAWITEM: {
      auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lp);
      if (item->CtlID != kLogoId) break;
      ::FillRect(item->hDC, &item->rcItem, background_);
      // The background is filled first, so without a bitmap the logo box simply looks empty.
      if (logoBitmap_ != nullptr) {
        HDC mem = ::CreateCompatibleDC(item->hDC);
        HGDIOBJ old = ::SelectObject(mem, logoBitmap_);
        BITMAP bm{};
        ::GetObjectW(logoBitmap_, sizeof bm, &bm);
        ::BitBlt(item->hDC, item->rcItem.left, item->rcItem.top, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
        ::SelectObject(mem, old);
        ::DeleteDC(mem);
      }
      return TRUE;
    }
    case WM_GETMINMAXINFO: {
      const RECT r = minimumWindow();
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      // Stops the user from dragging the window smaller than its contents need; the limit is for
      // the outer size, frame included.
      info->ptMinTrackSize = {r.right - r.left, r.bottom - r.top};
      return 0;
    }
    case WM_SIZE:
      // The close button is the last control made, so once it exists relayout has all the controls
      // to place.
      if (c_.closeBtn != nullptr) relayout();
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(c_.window);
      return 0;
    case WM_DESTROY:
      // Clears the handles while the window is going away, so that the destructor does not destroy
      // it a second time and windowProc stops calling handle.
      c_ = Controls{};
      // Closing the window ends the program.
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(c_.window, msg, wp, lp);
}

void SettingsDialog::onCommand(int id, int code) {
  switch (id) {
    case kRefreshId:
      if (code == BN_CLICKED) presenter_.refreshStatus();
      break;
    case kComboId:
      // Windows sends CBN_SELCHANGE for the user's choice but not for CB_SETCURSEL, so selectEntry
      // does not come back through here.
      if (code == CBN_SELCHANGE) presenter_.onPortSelectionChanged();
      break;
    case kEditId:
      // An edit field also reports EN_CHANGE when the program sets its text; quiet_ holds that one
      // back.
      if (code == EN_CHANGE && !quiet_) presenter_.checkConflict();
      break;
    case kSaveId:
      if (code == BN_CLICKED) presenter_.onSave();
      break;
    case kCloseId:
      // Takes the same way out as the title bar's close button.
      if (code == BN_CLICKED) ::SendMessageW(c_.window, WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
}

// Gives -1 (CB_ERR) when no entry is selected.
int SettingsDialog::selectedEntry() const {
  return static_cast<int>(::SendMessageW(c_.portCombo, CB_GETCURSEL, 0, 0));
}

void SettingsDialog::selectEntry(int index) { ::SendMessageW(c_.portCombo, CB_SETCURSEL, static_cast<WPARAM>(index), 0); }

std::string SettingsDialog::customText() const {
  // One more character than the text leaves room for the terminator: "8079" needs 5. The resize to
  // the number of characters copied then drops it, and an empty field gives an empty string.
  std::wstring s(static_cast<size_t>(::GetWindowTextLengthW(c_.customEdit)) + 1, L'\0');
  s.resize(static_cast<size_t>(::GetWindowTextW(c_.customEdit, s.data(), static_cast<int>(s.size()))));
  return wideToUtf8(s);
}

void SettingsDialog::setCustomText(const std::string& text) {
  // SetWindowTextW sends EN_CHANGE before it returns, so the flag needs to be set just around the
  // call. Without it the presenter would be called back in the middle of its own change.
  quiet_ = true;
  ::SetWindowTextW(c_.customEdit, utf8ToWide(text).c_str());
  quiet_ = false;
}

// The field is disabled as well as hidden, so it cannot take input while a preset is selected; the
// label takes none and is just hidden.
void SettingsDialog::showCustomField(bool shown) {
  ::EnableWindow(c_.customEdit, shown);
  ::ShowWindow(c_.customEdit, shown ? SW_SHOW : SW_HIDE);
  ::ShowWindow(c_.customLbl, shown ? SW_SHOW : SW_HIDE);
}

void SettingsDialog::setConflict(const std::string& text) { ::SetWindowTextW(c_.conflictLbl, utf8ToWide(text).c_str()); }

void SettingsDialog::setStatus(const StatusLine& status) {
  // Set before the repaint, since textColour reads it when the dot and the word are drawn. The dot
  // keeps its text, so it would not change colour without being invalidated explicitly.
  statusColour_ = colourRef(status.colour);
  ::SetWindowTextW(c_.statusLbl, utf8ToWide(status.word).c_str());
  ::SetWindowTextW(c_.statusHint, utf8ToWide(status.hint).c_str());
  ::InvalidateRect(c_.statusDot, nullptr, TRUE);
  ::InvalidateRect(c_.statusLbl, nullptr, TRUE);
}

void SettingsDialog::setSaveEnabled(bool enabled) { ::EnableWindow(c_.saveBtn, enabled); }

// The dialog is passed as the owner, so a modal box blocks it until dismissed.
void SettingsDialog::showMessage(const Message& message) { messenger_.show(c_.window, message); }

}  // namespace orva::settings::win32
