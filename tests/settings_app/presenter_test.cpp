// The settings window's decisions, toolkit-free: a recording view and a scripted backend. The same
// program runs on Linux and, cross-built, under Wine; the views' own tests cover the wiring.
#include "settings_app/presenter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_backend.h"

namespace orva::settings {
namespace {

using platform::ServiceState;

// Stores whatever the presenter sets and hands it back when asked, so a test can both play the
// person and read the result. The "<unset>" texts match no expected text, which exposes a setter
// that was never called. Unlike a real list, selectEntry reports no change to the presenter;
// pick() does that by hand.
class FakeView : public SettingsView {
 public:
  int entry = -1;
  std::string custom;
  bool customShown = true;
  std::string conflict = "<unset>";
  StatusLine status{{}, "<unset>", "<unset>"};
  bool saveEnabled = true;
  std::vector<Message> messages;

  int selectedEntry() const override { return entry; }
  void selectEntry(int index) override { entry = index; }
  std::string customText() const override { return custom; }
  void setCustomText(const std::string& text) override { custom = text; }
  void showCustomField(bool shown) override { customShown = shown; }
  void setConflict(const std::string& text) override { conflict = text; }
  void setStatus(const StatusLine& s) override { status = s; }
  void setSaveEnabled(bool enabled) override { saveEnabled = enabled; }
  void showMessage(const Message& message) override { messages.push_back(message); }
};

class PresenterTest : public ::testing::Test {
 protected:
  // As the program starts: the configured port selected, then the status.
  void open(bool elevated = true) {
    // emplace destroys the previous presenter and builds a new one on the same view and backend,
    // so a test may call open() in a loop. What the view recorded earlier, messages included,
    // survives and has to be reset by the test if it matters.
    presenter_.emplace(view_, backend_, PresenterOptions{.serviceName = "RUDORuduReader", .elevated = elevated});
    presenter_->selectPort(backend_.configuredPort());
    presenter_->refreshStatus();
    // refreshStatus may already have added "state" to the calls. Clearing them here lets a test
    // compare the whole list with what its own actions caused.
    backend_.calls.clear();
  }
  // The person picks an entry of the list (the view then reports the change).
  void pick(int entry) {
    view_.entry = entry;
    presenter_->onPortSelectionChanged();
  }
  // Stands for an edit of the custom field followed by the view's report. It does not choose the
  // custom entry, so that entry must already be selected for the text to count as the port.
  void type(const std::string& text) {
    view_.custom = text;
    presenter_->checkConflict();
  }

  // The presenter works on these two objects by reference, so it is declared after them: members
  // are destroyed in reverse order and the presenter goes first.
  FakeView view_;
  FakeBackend backend_;
  std::optional<Presenter> presenter_;
};

TEST_F(PresenterTest, ConfiguredPortSelectsPresetOrCustomEntry) {
  struct Case {
    int port;
    int entry;
    bool custom;
    std::string customText;
  };
  for (const Case& tc : {Case{8008, 0, false, ""}, Case{8079, 1, false, ""}, Case{8099, 2, false, ""},
                         Case{9000, kCustomIndex, true, "9000"}}) {
    SCOPED_TRACE(tc.port);
    backend_.configured = tc.port;
    // Left in the field before each start: a preset has to empty it and port 9000 has to replace
    // it, so neither result can come from an untouched field.
    view_.custom = "stale";
    open();
    EXPECT_EQ(view_.entry, tc.entry);
    EXPECT_EQ(presenter_->isCustomSelected(), tc.custom);
    EXPECT_EQ(view_.customShown, tc.custom);
    EXPECT_EQ(view_.custom, tc.customText);
    // A failed Result becomes -1, which is no port, so an error shows up as a plain mismatch.
    EXPECT_EQ(presenter_->selectedPort().value_or(-1), tc.port);
  }
}

TEST_F(PresenterTest, PresetAfterTypingEmptiesAndHidesTheCustomField) {
  open();
  pick(kCustomIndex);
  EXPECT_TRUE(view_.customShown);
  type("9123");
  EXPECT_EQ(presenter_->selectedPort().value_or(-1), 9123);

  pick(2);
  EXPECT_FALSE(view_.customShown);
  EXPECT_EQ(view_.custom, "");
  EXPECT_EQ(presenter_->selectedPort().value_or(-1), 8099);
}

TEST_F(PresenterTest, SelectedPortErrors) {
  open();
  // Set on the view without telling the presenter, which works because selectedPort reads the
  // selection at the time of the call.
  view_.entry = -1;
  // ASSERT rather than EXPECT, because the next line reads error() and that needs a Result holding
  // an error.
  ASSERT_FALSE(presenter_->selectedPort());
  EXPECT_EQ(presenter_->selectedPort().error().message(), "ยังไม่ได้เลือกพอร์ต");
  // The custom text goes through the store's rules and their message comes back unchanged.
  pick(kCustomIndex);
  type("8o8o");
  ASSERT_FALSE(presenter_->selectedPort());
  EXPECT_EQ(presenter_->selectedPort().error().message(), "not digits");
}

TEST_F(PresenterTest, ConflictWarningOnlyForAnotherProgramsPort) {
  backend_.configured = 9000;
  // Port 9000 is listed as in use although it is the configured one, so only the comparison with
  // the configured port can keep the warning away.
  backend_.inUse = {9000, 9100};
  open();
  EXPECT_EQ(view_.conflict, " ") << "the configured port is the service's own";
  struct Case {
    std::string typed;
    std::string warning;
  };
  // Only 9100 is both in use and not the configured port. 9200 is free, 9000 is configured, and
  // "x" does not parse, so it yields no port to warn about. No warning is written as a single
  // space, not as an empty string.
  for (const Case& tc : {Case{"9100", "⚠ พอร์ต 9100 มีโปรแกรมอื่นใช้อยู่ — service อาจเริ่มไม่สำเร็จ"},
                         Case{"9200", " "}, Case{"9000", " "}, Case{"x", " "}}) {
    SCOPED_TRACE(tc.typed);
    type(tc.typed);
    EXPECT_EQ(view_.conflict, tc.warning);
  }
  // A preset held by another program warns on the selection change alone.
  backend_.inUse.insert(8079);
  pick(1);
  EXPECT_EQ(view_.conflict, "⚠ พอร์ต 8079 มีโปรแกรมอื่นใช้อยู่ — service อาจเริ่มไม่สำเร็จ");
  // And a refresh checks again.
  backend_.inUse.erase(8079);
  presenter_->refreshStatus();
  EXPECT_EQ(view_.conflict, " ");
}

TEST_F(PresenterTest, StatusFromTheProbeThenTheServiceManager) {
  backend_.configured = 9000;
  const std::string notInstalled = "ไม่พบ service RUDORuduReader — ติดตั้งด้วย RUDORudu_reader_Setup.exe";
  const std::string silent = "service รันอยู่แต่พอร์ต 9000 ไม่ตอบ — พอร์ตอาจถูกโปรแกรมอื่นยึด";
  struct Case {
    const char* name;
    Result<ServiceState> state;
    Rgb colour;
    std::string word;
    std::string hint;
  };
  // Nothing is in the backend's answering set yet, so each case falls through to the service
  // manager. Three groups come out: a failed query and an unknown state read like a missing
  // service, stopping reads like stopped, and starting reads like running but silent.
  const Case cases[] = {
      {"not installed", ServiceState::notInstalled, kWarningColour, "ยังไม่ได้ติดตั้ง", notInstalled},
      {"query fails", fail("OpenService: access denied"), kWarningColour, "ยังไม่ได้ติดตั้ง", notInstalled},
      {"unknown", ServiceState::unknown, kWarningColour, "ยังไม่ได้ติดตั้ง", notInstalled},
      {"stopped", ServiceState::stopped, kStoppedColour, "หยุดทำงาน", "กดบันทึกเพื่อรีสตาร์ท service"},
      {"stopping", ServiceState::stopping, kStoppedColour, "หยุดทำงาน", "กดบันทึกเพื่อรีสตาร์ท service"},
      {"running", ServiceState::running, kStoppedColour, "ทำงานอยู่แต่ไม่ตอบสนอง", silent},
      {"starting", ServiceState::starting, kStoppedColour, "ทำงานอยู่แต่ไม่ตอบสนอง", silent},
  };
  // Opened once; the cases then differ only in the state the manager reports, and each refresh
  // must overwrite the colour, word and hint of the case before.
  open();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_.state = tc.state;
    presenter_->refreshStatus();
    EXPECT_EQ(view_.status.colour, tc.colour);
    EXPECT_EQ(view_.status.word, tc.word);
    EXPECT_EQ(view_.status.hint, tc.hint);
  }

  // Anything answering on the port counts as running; the manager is not asked.
  backend_.answering = {9000};
  // Stopped would give the red line, so a running status here proves that the probe alone decided
  // it.
  backend_.state = ServiceState::stopped;
  backend_.calls.clear();
  presenter_->refreshStatus();
  EXPECT_EQ(view_.status.colour, kRunningColour);
  EXPECT_EQ(view_.status.word, "กำลังทำงาน");
  EXPECT_EQ(view_.status.hint, "http://localhost:9000/reader");
  EXPECT_TRUE(backend_.calls.empty());
}

TEST_F(PresenterTest, InvalidPortIsShownAndNothingIsTouched) {
  open();
  pick(kCustomIndex);
  // The backend's parsePort refuses empty text with "not digits", and that message must reach the
  // box as it is.
  type("");
  bool everDisabled = false;
  backend_.onRestart = [&] { everDisabled = true; };
  presenter_->onSave();
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(view_.messages[0].title, "พอร์ตไม่ถูกต้อง");
  EXPECT_EQ(view_.messages[0].text, "not digits");
  EXPECT_EQ(view_.messages[0].icon, MessageIcon::warning);
  // No save, no restart and not even a status query: onSave gives up before it touches the
  // backend's state.
  EXPECT_TRUE(backend_.calls.empty());
  EXPECT_TRUE(view_.saveEnabled);
}

TEST_F(PresenterTest, SaveThenRestartThenRefreshThenReport) {
  backend_.state = ServiceState::stopped;
  open();
  pick(2);
  bool disabledDuringRestart = false;
  // Runs inside onSave, the only moment at which the disabled button can be seen, since it is
  // enabled again by the time onSave returns. Making 8099 answer here means the refresh after the
  // restart needs no manager, so "state" must be missing from the calls even though the manager
  // would say stopped.
  backend_.onRestart = [&] {
    disabledDuringRestart = !view_.saveEnabled;
    backend_.answering = {8099};
  };
  presenter_->onSave();
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"save 8099", "restart"}))
      << "saved before the restart; the refresh found the port answering";
  EXPECT_TRUE(disabledDuringRestart);
  EXPECT_TRUE(view_.saveEnabled);
  EXPECT_EQ(view_.status.word, "กำลังทำงาน");
  ASSERT_EQ(view_.messages.size(), 1u);
  EXPECT_EQ(view_.messages[0].title, "บันทึกเรียบร้อย");
  EXPECT_EQ(view_.messages[0].text, "service ทำงานที่ http://localhost:8099/reader แล้ว");
  EXPECT_EQ(view_.messages[0].icon, MessageIcon::information);
}

TEST_F(PresenterTest, FailuresSayWhatHappenedAndReEnableSave) {
  const std::string rootHint =
      "\n\nต้องเปิดโปรแกรมนี้ด้วยสิทธิ์ root จึงจะบันทึกและรีสตาร์ท service ได้ (เช่น sudo orva-settings)";
  const std::string restartText =
      "บันทึกพอร์ต 8079 เรียบร้อย แต่รีสตาร์ท service ไม่สำเร็จ: service RUDORuduReader is not installed"
      "\n\nลองรีสตาร์ทเองที่ services.msc";
  struct Case {
    const char* name;
    bool saveFails;
    bool elevated;
    std::vector<std::string> calls;
    Message message;
  };
  // A failed save ends the run after "save 8079"; a failed restart still goes on to query the
  // state. The root hint is appended in both kinds of failure, and only when the program is not
  // elevated.
  const Case cases[] = {
      {"save fails", true, true, {"save 8079"}, {"บันทึกไม่สำเร็จ", "disk full", MessageIcon::error}},
      {"save fails, no rights", true, false, {"save 8079"},
       {"บันทึกไม่สำเร็จ", "disk full" + rootHint, MessageIcon::error}},
      // The new port stays saved; the status is refreshed from the manager.
      {"restart fails", false, true, {"save 8079", "restart", "state"},
       {"บันทึกแล้ว แต่รีสตาร์ท service ไม่สำเร็จ", restartText, MessageIcon::warning}},
      {"restart fails, no rights", false, false, {"save 8079", "restart", "state"},
       {"บันทึกแล้ว แต่รีสตาร์ท service ไม่สำเร็จ", restartText + rootHint, MessageIcon::warning}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh backend resets the configured port, the calls and the results in one go. The view is
    // kept between cases, so its messages are cleared separately below.
    backend_ = FakeBackend{};
    backend_.state = ServiceState::notInstalled;
    if (tc.saveFails) backend_.saveResult = fail("disk full");
    // Set for the save failures as well: their expected message is about the disk, so a restart
    // attempted by mistake would show in the calls and the text.
    backend_.restartResult = fail("service RUDORuduReader is not installed");
    view_.messages.clear();
    open(tc.elevated);
    pick(1);
    // Overwritten by hand after open() so that a refresh leaves a trace. A failed save must leave
    // "stale" standing, and a failed restart must replace it with the manager's answer.
    view_.status.word = "stale";

    presenter_->onSave();

    EXPECT_EQ(backend_.calls, tc.calls);
    ASSERT_EQ(view_.messages.size(), 1u);
    EXPECT_EQ(view_.messages[0].title, tc.message.title);
    EXPECT_EQ(view_.messages[0].text, tc.message.text);
    EXPECT_EQ(view_.messages[0].icon, tc.message.icon);
    EXPECT_EQ(view_.status.word, tc.saveFails ? "stale" : "ยังไม่ได้ติดตั้ง");
    EXPECT_TRUE(view_.saveEnabled);
  }
}

}  // namespace
}  // namespace orva::settings
