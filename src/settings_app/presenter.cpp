/*
 * Turns the window's events into decisions about one port: the selected entry becomes a port
 * number, which is compared with the configured one and probed, and the outcome goes back to the
 * view as texts, colours and flags. No port is cached here: the view holds the selection and the
 * backend the stored value, and both are read again when needed. Selection changes and status
 * refreshes finish with the conflict check, and a save refreshes the status once a restart has
 * been tried.
 */
#include "settings_app/presenter.h"

#include <fmt/format.h>

namespace orva::settings {
namespace {

// Ends every path of onSave with the button usable again.
class EnableOnExit {
 public:
  explicit EnableOnExit(SettingsView& view) : view_(view) {}
  ~EnableOnExit() { view_.setSaveEnabled(true); }
  EnableOnExit(const EnableOnExit&) = delete;
  EnableOnExit& operator=(const EnableOnExit&) = delete;

 private:
  SettingsView& view_;
};

}  // namespace

// Must not call the view: SettingsWindow creates its presenter in its initializer list, before its
// controls exist.
Presenter::Presenter(SettingsView& view, Backend& backend, PresenterOptions options)
    : view_(view), backend_(backend), options_(std::move(options)) {}

void Presenter::selectPort(int port) {
  int index = kCustomIndex;
  for (int i = 0; i < kCustomIndex; ++i) {
    if (kPresetPorts[static_cast<size_t>(i)] == port) index = i;
  }
  view_.selectEntry(index);
  if (index == kCustomIndex) view_.setCustomText(std::to_string(port));
  // The view's setters do not call back, so the handler is run by hand, after the text it reads is
  // in place.
  onPortSelectionChanged();
}

bool Presenter::isCustomSelected() const { return view_.selectedEntry() == kCustomIndex; }

void Presenter::onPortSelectionChanged() {
  const bool custom = isCustomSelected();
  view_.showCustomField(custom);
  if (!custom) view_.setCustomText("");
  checkConflict();
}

Result<int> Presenter::selectedPort() const {
  const int index = view_.selectedEntry();
  // Keeps the array access below in range; -1 would turn into a huge size_t.
  if (index < 0 || index > kCustomIndex) return fail("ยังไม่ได้เลือกพอร์ต");
  if (index == kCustomIndex) return backend_.parsePort(view_.customText());
  return kPresetPorts[static_cast<size_t>(index)];
}

void Presenter::checkConflict() {
  // The condition below stops at the first match, so the probe runs only for a valid port other
  // than the configured one.
  auto port = selectedPort();
  // The configured port is the service's own: its listener there is no conflict.
  if (!port || *port == backend_.configuredPort() || !backend_.portInUse(*port)) {
    view_.setConflict(text::kBlank);
    return;
  }
  view_.setConflict(fmt::format("⚠ พอร์ต {} มีโปรแกรมอื่นใช้อยู่ — service อาจเริ่มไม่สำเร็จ", *port));
}

void Presenter::refreshStatus() {
  const int port = backend_.configuredPort();
  if (backend_.portIsAnswering(port)) {
    // Something answers on the port: that is all the window needs, the manager is not asked.
    view_.setStatus({kRunningColour, "กำลังทำงาน", fmt::format("http://localhost:{}/reader", port)});
  } else {
    // A failed query takes the last branch, like any state not named here.
    auto state = backend_.serviceState();
    using platform::ServiceState;
    if (state && (*state == ServiceState::running || *state == ServiceState::starting)) {
      view_.setStatus({kStoppedColour, "ทำงานอยู่แต่ไม่ตอบสนอง",
                       fmt::format("service รันอยู่แต่พอร์ต {} ไม่ตอบ — พอร์ตอาจถูกโปรแกรมอื่นยึด", port)});
    } else if (state && (*state == ServiceState::stopped || *state == ServiceState::stopping)) {
      view_.setStatus({kStoppedColour, "หยุดทำงาน", "กดบันทึกเพื่อรีสตาร์ท service"});
    } else {
      view_.setStatus({kWarningColour, "ยังไม่ได้ติดตั้ง",
                       fmt::format("ไม่พบ service {} — ติดตั้งด้วย RUDORudu_reader_Setup.exe", options_.serviceName)});
    }
  }
  checkConflict();
}

std::string Presenter::withRootHint(std::string text) const {
  if (options_.elevated) return text;
  return text + "\n\nต้องเปิดโปรแกรมนี้ด้วยสิทธิ์ root จึงจะบันทึกและรีสตาร์ท service ได้ (เช่น sudo orva-settings)";
}

void Presenter::onSave() {
  auto port = selectedPort();
  if (!port) {
    view_.showMessage({"พอร์ตไม่ถูกต้อง", port.error().message(), MessageIcon::warning});
    return;
  }

  view_.setSaveEnabled(false);
  // Declared before the first return that follows the disabling. It is destroyed after the message
  // box has closed, so the button stays disabled while the box is open.
  EnableOnExit enableAgain(view_);

  if (auto saved = backend_.savePort(*port); !saved) {
    view_.showMessage({"บันทึกไม่สำเร็จ", withRootHint(saved.error().message()), MessageIcon::error});
    return;
  }

  // The port is stored before the restart, and stays stored when the restart fails.
  if (auto restarted = backend_.restartService(); !restarted) {
    view_.showMessage({"บันทึกแล้ว แต่รีสตาร์ท service ไม่สำเร็จ",
                       withRootHint(fmt::format("บันทึกพอร์ต {} เรียบร้อย แต่รีสตาร์ท service ไม่สำเร็จ: {}\n\n"
                                                "ลองรีสตาร์ทเองที่ services.msc",
                                                *port, restarted.error().message())),
                       MessageIcon::warning});
    refreshStatus();
    return;
  }

  // Refreshed before the modal box, so the window behind it already shows the new state.
  refreshStatus();
  view_.showMessage(
      {"บันทึกเรียบร้อย", fmt::format("service ทำงานที่ http://localhost:{}/reader แล้ว", *port), MessageIcon::information});
}

}  // namespace orva::settings
