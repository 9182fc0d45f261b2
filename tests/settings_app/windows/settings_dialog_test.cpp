// The Win32 view driven the way a person drives it: window messages to its controls (list selection,
// typed characters, button clicks), with a scripted backend and a recording messenger. With
// ORVA_SCREENSHOT_DIR set, the window is also drawn in two states into BMP files there.
#include "settings_app/windows/settings_dialog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../fake_backend.h"
#include "base/windows/utf16.h"
#include "settings_app/look.h"

namespace orva::settings::win32 {
namespace {

using platform::ServiceState;

// Stands in for the message box: it keeps each message with its owner and returns at once, so a
// click on Save doesn't wait for a person.
class RecordingMessenger : public Messenger {
 public:
  struct Shown {
    HWND owner;
    Message message;
  };
  std::vector<Shown> shown;
  void show(HWND owner, const Message& message) override { shown.push_back({owner, message}); }
};

std::string textOf(HWND h) {
  // GetWindowTextLengthW leaves out the terminating null that GetWindowTextW writes, hence the +
  // 1; the resize then cuts the string to the characters copied.
  std::wstring s(static_cast<size_t>(::GetWindowTextLengthW(h)) + 1, L'\0');
  s.resize(static_cast<size_t>(::GetWindowTextW(h, s.data(), static_cast<int>(s.size()))));
  return wideToUtf8(s);
}
// Reads the control's own style bit. IsWindowVisible would also ask the parents, and so say false
// for each control of a window that isn't shown yet.
bool shown(HWND h) { return (::GetWindowLongW(h, GWL_STYLE) & WS_VISIBLE) != 0; }
COLORREF ref(Rgb c) { return RGB(c.r, c.g, c.b); }

class DialogTest : public ::testing::Test {
 protected:
  // Call as ASSERT_NO_FATAL_FAILURE(open()): the rest needs the window.
  void open() {
    auto d = SettingsDialog::create(backend_, messenger_, {.serviceName = "RUDORuduReader", .elevated = true});
    ASSERT_TRUE(d.has_value()) << d.error().message();
    dialog_ = std::move(*d);
    // The port comes from the backend here, so a test sets backend_.configured and the service
    // state before it calls open().
    dialog_->presenter().selectPort(backend_.configuredPort());
    dialog_->presenter().refreshStatus();
  }
  const SettingsDialog::Controls& c() const { return dialog_->controls(); }
  // A person picks an entry: the list changes and tells its parent.
  void pick(int entry) {
    ::SendMessageW(c().portCombo, CB_SETCURSEL, static_cast<WPARAM>(entry), 0);
    ::SendMessageW(c().window, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c().portCombo), CBN_SELCHANGE),
                   reinterpret_cast<LPARAM>(c().portCombo));
  }
  // A person types into the custom field, one character at a time.
  void type(const std::string& text) {
    ::SetFocus(c().customEdit);
    ::SendMessageW(c().customEdit, EM_SETSEL, 0, -1);
    ::SendMessageW(c().customEdit, WM_CLEAR, 0, 0);
    // WM_CHAR goes through the field's own input handling, such as its length limit. The cast
    // suits the ASCII digits typed here.
    for (char ch : text) ::SendMessageW(c().customEdit, WM_CHAR, static_cast<WPARAM>(ch), 0);
  }
  // SendMessageW returns after the click has been handled, so a test can check the results on the
  // next line.
  void click(HWND button) { ::SendMessageW(button, BM_CLICK, 0, 0); }

  FakeBackend backend_;
  RecordingMessenger messenger_;
  // Declared last, so it is destroyed before the backend and the messenger it was created with.
  std::unique_ptr<SettingsDialog> dialog_;
};

TEST_F(DialogTest, TextsReachTheControlsAsWritten) {
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(textOf(c().window), text::kWindowTitle);
  EXPECT_EQ(textOf(c().titleLbl), text::kProductName);
  EXPECT_EQ(textOf(c().subtitle), text::kSubtitle);
  EXPECT_EQ(textOf(c().statusGroup), text::kStatusGroup);
  EXPECT_EQ(textOf(c().statusDot), text::kStatusDot);
  EXPECT_EQ(textOf(c().refreshBtn), text::kRefresh);
  EXPECT_EQ(textOf(c().portGroup), text::kPortGroup);
  EXPECT_EQ(textOf(c().customLbl), text::kCustomLabel);
  EXPECT_EQ(textOf(c().portHint), text::kPortHint);
  EXPECT_EQ(textOf(c().saveBtn), text::kSave);
  EXPECT_EQ(textOf(c().closeBtn), text::kClose);
  ASSERT_EQ(::SendMessageW(c().portCombo, CB_GETCOUNT, 0, 0), 4);
  const char* entries[] = {"8008", "8079", "8099", text::kCustomEntry};
  for (int i = 0; i < 4; ++i) {
    // One character more than CB_GETLBTEXTLEN reports, for the terminating null; CB_GETLBTEXT
    // returns the length without it, which trims the string.
    std::wstring item(static_cast<size_t>(::SendMessageW(c().portCombo, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
    item.resize(static_cast<size_t>(::SendMessageW(c().portCombo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()))));
    EXPECT_EQ(wideToUtf8(item), entries[i]);
  }
  // The secondary texts are grey, the warning amber.
  EXPECT_EQ(dialog_->textColour(c().subtitle), ref(kSecondaryColour));
  EXPECT_EQ(dialog_->textColour(c().portHint), ref(kSecondaryColour));
  EXPECT_EQ(dialog_->textColour(c().statusHint), ref(kSecondaryColour));
  EXPECT_EQ(dialog_->textColour(c().conflictLbl), ref(kWarningColour));
}

TEST_F(DialogTest, HeaderFontsGrowFromTheWindowFont) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto fontOf = [](HWND h) {
    LOGFONTW lf{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(h, WM_GETFONT, 0, 0)), sizeof lf, &lf);
    return lf;
  };
  const LOGFONTW base = fontOf(c().subtitle);
  ASSERT_LT(base.lfHeight, 0) << "a character height in pixels";
  const int dpi = static_cast<int>(::GetDpiForWindow(c().window));
  struct Case {
    const char* name;
    HWND control;
    layout::FontGrowth growth;
  };
  for (const Case& tc : {Case{"title", c().titleLbl, layout::kTitleFont}, Case{"dot", c().statusDot, layout::kDotFont},
                         Case{"status", c().statusLbl, layout::kStatusFont}}) {
    SCOPED_TRACE(tc.name);
    const LOGFONTW f = fontOf(tc.control);
    EXPECT_EQ(std::wstring(f.lfFaceName), std::wstring(base.lfFaceName));
    // A negative lfHeight is a character height in pixels, so the signs are turned before adding.
    // A point is 1/72 inch: at 96 dpi a growth of 6 points is 6 * 96 / 72 = 8 pixels.
    EXPECT_EQ(-f.lfHeight, -base.lfHeight + ::MulDiv(tc.growth.points, dpi, 72));
    EXPECT_EQ(f.lfWeight, tc.growth.bold ? FW_BOLD : FW_NORMAL);
  }
}

TEST_F(DialogTest, PortEntriesAndTheCustomField) {
  // 9000 is none of the fixed ports, so the window opens on the custom entry with the number in
  // the field.
  backend_.configured = 9000;
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(::SendMessageW(c().portCombo, CB_GETCURSEL, 0, 0), kCustomIndex);
  EXPECT_TRUE(shown(c().customEdit));
  EXPECT_TRUE(shown(c().customLbl));
  EXPECT_EQ(textOf(c().customEdit), "9000");

  // Entry 1 is 8079. Leaving the custom entry hides and disables the field and also empties it.
  pick(1);
  EXPECT_FALSE(shown(c().customEdit));
  EXPECT_FALSE(shown(c().customLbl));
  EXPECT_FALSE(::IsWindowEnabled(c().customEdit));
  EXPECT_EQ(textOf(c().customEdit), "");
  EXPECT_EQ(dialog_->presenter().selectedPort().value_or(-1), 8079);

  pick(kCustomIndex);
  EXPECT_TRUE(::IsWindowEnabled(c().customEdit));
  type("1234567");
  EXPECT_EQ(textOf(c().customEdit), "12345") << "at most five characters";
}

TEST_F(DialogTest, TypingAPortHeldElsewhereWarns) {
  backend_.inUse = {9100};
  ASSERT_NO_FATAL_FAILURE(open());
  pick(kCustomIndex);
  // The field passes through 9, 91 and 910 on the way; the warning must match the number after the
  // last key.
  type("9100");
  EXPECT_EQ(textOf(c().conflictLbl), "⚠ พอร์ต 9100 มีโปรแกรมอื่นใช้อยู่ — service อาจเริ่มไม่สำเร็จ");
  type("9101");
  // No warning is a single space, not an empty text.
  EXPECT_EQ(textOf(c().conflictLbl), " ");
}

TEST_F(DialogTest, StatusWordHintAndColour) {
  backend_.state = ServiceState::notInstalled;
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_EQ(textOf(c().statusLbl), "ยังไม่ได้ติดตั้ง");
  EXPECT_EQ(textOf(c().statusHint), "ไม่พบ service RUDORuduReader — ติดตั้งด้วย RUDORudu_reader_Setup.exe");
  EXPECT_EQ(dialog_->textColour(c().statusDot), ref(kWarningColour));
  EXPECT_EQ(dialog_->textColour(c().statusLbl), ref(kWarningColour));

  backend_.state = ServiceState::stopped;
  click(c().refreshBtn);
  EXPECT_EQ(textOf(c().statusLbl), "หยุดทำงาน");
  EXPECT_EQ(dialog_->textColour(c().statusDot), ref(kStoppedColour));

  // The service state is still stopped here, but a port that answers counts for more, so the
  // window says running.
  backend_.answering = {8008};
  click(c().refreshBtn);
  EXPECT_EQ(textOf(c().statusLbl), "กำลังทำงาน");
  EXPECT_EQ(textOf(c().statusHint), "http://localhost:8008/reader");
  EXPECT_EQ(dialog_->textColour(c().statusLbl), ref(kRunningColour));
}

TEST_F(DialogTest, SaveButtonSavesRestartsAndReportsInABoxOwnedByTheWindow) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Drops the calls recorded while opening, so the list below holds those of the save alone.
  backend_.calls.clear();
  pick(2);
  bool disabledDuringRestart = false;
  // Runs inside the click, while the restart is under way; the local it writes to is still in
  // scope because the click is handled before click() returns.
  backend_.onRestart = [&] { disabledDuringRestart = !::IsWindowEnabled(c().saveBtn); };
  click(c().saveBtn);
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"save 8099", "restart", "state"}));
  EXPECT_TRUE(disabledDuringRestart);
  EXPECT_TRUE(::IsWindowEnabled(c().saveBtn));
  ASSERT_EQ(messenger_.shown.size(), 1u);
  EXPECT_EQ(messenger_.shown[0].owner, c().window);
  EXPECT_EQ(messenger_.shown[0].message.title, "บันทึกเรียบร้อย");

  // An invalid custom port: the box, and nothing saved.
  backend_.calls.clear();
  pick(kCustomIndex);
  type("");
  click(c().saveBtn);
  EXPECT_TRUE(backend_.calls.empty());
  ASSERT_EQ(messenger_.shown.size(), 2u);
  EXPECT_EQ(messenger_.shown[1].message.title, "พอร์ตไม่ถูกต้อง");
}

TEST_F(DialogTest, CloseButtonEndsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Copied first, as the window behind c() is gone after the click.
  HWND window = c().window;
  click(c().closeBtn);
  EXPECT_FALSE(::IsWindow(window));
  // The quit request the close posted is for the program's loop; take it off this thread's queue.
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// --- pictures for a person to look at -------------------------------------------------------------

// Writes the window's client area as it is drawn on screen into a 24-bit BMP (the frame belongs to
// the X window manager under Wine, and Xvfb has none).
bool saveWindow(HWND window, const std::string& path, std::vector<COLORREF>& pixels) {
  RECT r{};
  ::GetClientRect(window, &r);
  const int width = r.right;
  const int height = r.bottom;
  HDC screen = ::GetDC(nullptr);
  HDC mem = ::CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  // The negative height asks for rows from the top down, so pixel (x, y) is px[y * width + x]. At
  // 32 bits a pixel the rows need no padding.
  bi.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  // The memory belongs to bmp, so everything that reads it comes before DeleteObject.
  void* bits = nullptr;
  HBITMAP bmp = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Kept to be selected back at the end: a bitmap can't be deleted properly while it is selected
  // into a device context.
  HGDIOBJ old = ::SelectObject(mem, bmp);
  // Copied from what the window has drawn (PrintWindow under Wine draws the frame alone).
  ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
  HDC source = ::GetDC(window);
  const bool printed = ::BitBlt(mem, 0, 0, width, height, source, 0, 0, SRCCOPY) != FALSE;
  ::ReleaseDC(window, source);
  ::GdiFlush();
  // GDI may still hold back drawing calls; the flush above makes the bits complete before they are
  // read directly.
  const auto* px = static_cast<const std::uint32_t*>(bits);
  pixels.clear();
  for (int i = 0; i < width * height; ++i) {
    // A pixel is 0x00RRGGBB in the bitmap, but a COLORREF is 0x00BBGGRR, so the channels are taken
    // apart and put together again.
    pixels.push_back(RGB((px[i] >> 16) & 0xFF, (px[i] >> 8) & 0xFF, px[i] & 0xFF));
  }
  std::ofstream out(path, std::ios::binary);
  // BMP rows are padded to a multiple of 4 bytes: a width of 101 gives 303 bytes, and (303 + 3) &
  // ~3 = 304.
  const int rowBytes = (width * 3 + 3) & ~3;
  // 54 is the 14 bytes of the file header plus the 40 of the info header; the pixels start there.
  BITMAPFILEHEADER fh{0x4D42, static_cast<DWORD>(54 + rowBytes * height), 0, 0, 54};
  BITMAPINFOHEADER ih{sizeof ih, width, height, 1, 24, BI_RGB, static_cast<DWORD>(rowBytes * height), 0, 0, 0, 0};
  out.write(reinterpret_cast<const char*>(&fh), sizeof fh);
  out.write(reinterpret_cast<const char*>(&ih), sizeof ih);
  std::vector<char> row(static_cast<size_t>(rowBytes), 0);
  // The positive height in ih means the bottom row comes first; each pixel is stored blue, green,
  // red.
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = px[y * width + x];
      row[static_cast<size_t>(x * 3)] = static_cast<char>(p & 0xFF);
      row[static_cast<size_t>(x * 3 + 1)] = static_cast<char>((p >> 8) & 0xFF);
      row[static_cast<size_t>(x * 3 + 2)] = static_cast<char>((p >> 16) & 0xFF);
    }
    out.write(row.data(), rowBytes);
  }
  ::SelectObject(mem, old);
  ::DeleteObject(bmp);
  ::DeleteDC(mem);
  ::ReleaseDC(nullptr, screen);
  return printed && out.good();
}

class DialogScreenshot : public DialogTest {
 protected:
  void shoot(const std::string& name, Rgb dot) {
    const char* dir = std::getenv("ORVA_SCREENSHOT_DIR");
    // GTEST_SKIP returns from this helper only, so shoot is the last step of its tests.
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "ORVA_SCREENSHOT_DIR is not set";
    ::ShowWindow(c().window, SW_SHOWNORMAL);
    ::UpdateWindow(c().window);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    std::vector<COLORREF> pixels;
    const std::string path = std::string(dir) + "/" + name + ".bmp";
    ASSERT_TRUE(saveWindow(c().window, path, pixels)) << path;
    std::printf("screenshot: %s\n", path.c_str());
    RECT client{};
    ::GetClientRect(c().window, &client);
    // GetWindowRect gives screen coordinates; pixels is indexed from the client area's corner, so
    // both corners of the box are mapped there.
    RECT dotBox{};
    ::GetWindowRect(c().statusDot, &dotBox);
    ::MapWindowPoints(HWND_DESKTOP, c().window, reinterpret_cast<POINT*>(&dotBox), 2);
    bool found = false;
    for (LONG y = dotBox.top; y < dotBox.bottom; ++y) {
      for (LONG x = dotBox.left; x < dotBox.right; ++x) {
        // One pixel of the exact colour is enough, since smoothed edges of the dot have mixed
        // colours.
        found = found || pixels[static_cast<size_t>(y * client.right + x)] == ref(dot);
      }
    }
    EXPECT_TRUE(found) << "the status dot is drawn in its colour";
  }
};

TEST_F(DialogScreenshot, Running) {
  backend_.answering = {8008};
  ASSERT_NO_FATAL_FAILURE(open());
  shoot("win32-settings-running", kRunningColour);
}

TEST_F(DialogScreenshot, NotInstalledWithCustomPort) {
  backend_.configured = 9000;
  backend_.state = ServiceState::notInstalled;
  backend_.inUse = {9100};
  ASSERT_NO_FATAL_FAILURE(open());
  // 9000 already selected the custom entry, so no pick is needed before typing.
  type("9100");
  shoot("win32-settings-not-installed", kWarningColour);
}

}  // namespace
}  // namespace orva::settings::win32
