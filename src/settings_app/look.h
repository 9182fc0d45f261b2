// What the settings window looks like, the same in every view (Qt on Linux, Win32 on Windows): its
// fixed texts (UTF-8), colours, fonts and sizes. Sizes are device-independent pixels. The texts that
// depend on the service's state are the presenter's (presenter.h).
#pragma once

#include <array>
#include <cstdint>

namespace orva::settings {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kRunningColour{31, 184, 112};
// Not responding and stopped.
inline constexpr Rgb kStoppedColour{229, 81, 71};
// Not installed, and the port conflict warning.
inline constexpr Rgb kWarningColour{242, 166, 38};
// The subtitle, the status hint and the port hint.
inline constexpr Rgb kSecondaryColour{107, 107, 107};

// The port list holds these presets, then the custom entry at the position kCustomIndex.
inline constexpr std::array<int, 3> kPresetPorts{8008, 8079, 8099};
inline constexpr int kCustomIndex = static_cast<int>(kPresetPorts.size());

namespace text {
inline constexpr char kWindowTitle[] = "ตั้งค่า RUDORudu Reader";
inline constexpr char kProductName[] = "RUDORudu Reader";
inline constexpr char kSubtitle[] = "เครื่องอ่านบัตรประชาชนไทย";
inline constexpr char kStatusGroup[] = "สถานะ service";
inline constexpr char kStatusDot[] = "●";
inline constexpr char kChecking[] = "กำลังตรวจสอบ…";
// Empty labels hold a space so that they keep their line's height.
inline constexpr char kBlank[] = " ";
inline constexpr char kRefresh[] = "ตรวจสอบใหม่";
inline constexpr char kPortGroup[] = "พอร์ตที่ใช้";
inline constexpr char kCustomEntry[] = "กำหนดเอง…";
inline constexpr char kCustomLabel[] = "กำหนดเอง:";
inline constexpr char kCustomPlaceholder[] = "1024-65535";
inline constexpr char kPortHint[] = "เว็บของคลินิกต้องเรียกพอร์ตเดียวกับที่ตั้งไว้ตรงนี้";
inline constexpr char kSave[] = "บันทึกและรีสตาร์ท service";
inline constexpr char kClose[] = "ปิด";
// Start-up failures, each followed by the error's text, in a box titled kProductName.
inline constexpr char kNoServiceManager[] = "เปิดตัวจัดการ service ไม่สำเร็จ: ";
inline constexpr char kNoWindow[] = "เปิดหน้าตั้งค่าไม่สำเร็จ: ";
}  // namespace text

namespace layout {
struct Margins {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// The window: minimum and initial size; header, status group, port group, stretch, footer.
inline constexpr int kWindowWidth = 470;
inline constexpr int kWindowHeight = 400;
inline constexpr Margins kWindowMargins{18, 16, 18, 16};
inline constexpr int kWindowSpacing = 14;

// Header: the logo, then a column of a fixed space, the product name and the subtitle.
inline constexpr int kHeaderSpacing = 14;
inline constexpr int kLogoWidth = 150;
inline constexpr int kLogoHeight = 50;
inline constexpr int kTitleTopSpace = 4;
inline constexpr int kColumnSpacing = 2;

// Both group boxes.
inline constexpr Margins kGroupMargins{12, 10, 12, 12};

// Status group: dot, a column of word and hint, stretch, refresh button.
inline constexpr int kStatusSpacing = 10;
inline constexpr int kDotMinWidth = 18;
inline constexpr int kRefreshMaxWidth = 110;

// Port group: a row of list, custom label and field; then the warning and the hint.
inline constexpr int kPortColumnSpacing = 8;
inline constexpr int kPortRowSpacing = 10;
inline constexpr int kComboMaxWidth = 150;
inline constexpr int kCustomMaxWidth = 110;
inline constexpr int kCustomMaxLength = 5;

// Footer: stretch, save, close.
inline constexpr int kFooterSpacing = 8;
inline constexpr int kSaveMinWidth = 190;
inline constexpr int kCloseMinWidth = 80;

// Fonts grow from the window's own font by these many points.
struct FontGrowth {
  int points = 0;
  bool bold = false;
};
inline constexpr FontGrowth kTitleFont{2, true};
inline constexpr FontGrowth kDotFont{6, false};
inline constexpr FontGrowth kStatusFont{1, true};
}  // namespace layout

}  // namespace orva::settings
