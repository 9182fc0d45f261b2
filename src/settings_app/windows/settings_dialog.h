// settings_app Win32 view: the settings window of orva-settings on Windows, a top-level window with
// the controls of look.h laid out by dialog_layout.h. Every user action goes to the shared
// Presenter, which decides what the controls show. Texts reach Win32 as UTF-16.
// Single-threaded: create, drive and destroy it on the thread that runs its message loop.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "settings_app/presenter.h"

namespace orva::settings::win32 {

// Where the window's message boxes go: a modal MessageBoxW with a single OK button, or, in tests,
// a record.
class Messenger {
 public:
  virtual ~Messenger() = default;
  // owner is null for a box without owner (start-up failures).
  virtual void show(HWND owner, const Message& message) = 0;
};
std::unique_ptr<Messenger> newBoxMessenger();

class SettingsDialog : private SettingsView {
 public:
  // The working controls, for tests that drive the window with messages.
  struct Controls {
    HWND window = nullptr;
    HWND logo = nullptr;
    HWND titleLbl = nullptr;
    HWND subtitle = nullptr;
    HWND statusGroup = nullptr;
    HWND statusDot = nullptr;
    HWND statusLbl = nullptr;
    HWND statusHint = nullptr;
    HWND refreshBtn = nullptr;
    HWND portGroup = nullptr;
    HWND portCombo = nullptr;
    HWND customLbl = nullptr;
    HWND customEdit = nullptr;
    HWND conflictLbl = nullptr;
    HWND portHint = nullptr;
    HWND saveBtn = nullptr;
    HWND closeBtn = nullptr;
  };

  // Builds the window (hidden), its fonts from the system's message font, the logo and icon from
  // logo.png and app.ico beside the program. backend and messenger must outlive the dialog.
  static Result<std::unique_ptr<SettingsDialog>> create(Backend& backend, Messenger& messenger,
                                                        PresenterOptions options);
  ~SettingsDialog() override;
  SettingsDialog(const SettingsDialog&) = delete;
  SettingsDialog& operator=(const SettingsDialog&) = delete;

  const Controls& controls() const { return c_; }
  Presenter& presenter() { return presenter_; }

  // The colour the dot, the status word or a secondary or warning label is drawn in.
  COLORREF textColour(HWND control) const;
  // Shows the window and runs its message loop until it is closed.
  int run(int show);

 private:
  SettingsDialog(Backend& backend, Messenger& messenger, PresenterOptions options);
  Status build();
  void makeFonts();
  void relayout();
  // The window's least size for the client area the layout needs.
  RECT minimumWindow() const;
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void onCommand(int id, int code);
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  // SettingsView
  int selectedEntry() const override;
  void selectEntry(int index) override;
  std::string customText() const override;
  void setCustomText(const std::string& text) override;
  void showCustomField(bool shown) override;
  void setConflict(const std::string& text) override;
  void setStatus(const StatusLine& status) override;
  void setSaveEnabled(bool enabled) override;
  void showMessage(const Message& message) override;

  Messenger& messenger_;
  Controls c_;
  Presenter presenter_;
  // Set while the presenter writes the custom field, so its change notice is not a person's edit.
  bool quiet_ = false;
  COLORREF statusColour_;
  HFONT font_ = nullptr;
  HFONT titleFont_ = nullptr;
  HFONT dotFont_ = nullptr;
  HFONT statusFont_ = nullptr;
  HBRUSH background_ = nullptr;
  HBITMAP logoBitmap_ = nullptr;  // already scaled to fit the logo box
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  int dpi_ = 96;
  int minClientHeight_ = 400;  // device-independent pixels, from the last layout
};

}  // namespace orva::settings::win32
