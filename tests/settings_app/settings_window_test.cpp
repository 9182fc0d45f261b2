/*
 * Drives the Qt window through its own widgets and checks what reaches the labels, the settings
 * file, the service manager and the message boxes. A typical test saves a port with appconfig,
 * opens the window, acts on the controls from c() and reads the results back. Settings files and
 * listening sockets are real here, while svc_ gives scripted answers and counts its calls, and
 * messenger_ records boxes instead of showing them. The port has to be saved before openWindow,
 * because the window picks its entry and first status while opening. The last two tests check the
 * image loading and the port probe directly.
 */
#include "settings_app/qt/settings_window.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <filesystem>

#include "appconfig/appconfig.h"
#include "base/files.h"
#include "window_fixture.h"

namespace orva::settings::test {
namespace {

using platform::ServiceState;

// The screenshot test looks for the same green and amber values in the rendered picture, so a
// change of colour has to be made in both places.
const QColor kGreen(31, 184, 112);
const QColor kRed(229, 81, 71);
const QColor kAmber(242, 166, 38);

// Reads the palette instead of painted pixels, so it works without drawing anything but relies on
// the labels being coloured through the WindowText role.
QColor textColour(const QWidget* w) { return w->palette().color(QPalette::WindowText); }
QString conflictText(int port) {
  return QString::fromStdString(fmt::format("⚠ พอร์ต {} มีโปรแกรมอื่นใช้อยู่ — service อาจเริ่มไม่สำเร็จ", port));
}

TEST_F(WindowTest, ConfiguredPortSelectsPresetOrCustomEntry) {
  struct Case {
    int port;
    int index;
    bool custom;
    QString customText;
  };
  // Index 3 is the custom entry, after the three presets. Each case opens a window anew from the
  // saved file, and the last one returns to a preset after a custom port.
  for (const Case& tc : {Case{8079, 1, false, ""}, Case{9000, 3, true, "9000"}, Case{8099, 2, false, ""}}) {
    SCOPED_TRACE(tc.port);
    ASSERT_TRUE(appconfig::save(tc.port).has_value());
    openWindow();
    EXPECT_EQ(c().portCombo->currentIndex(), tc.index);
    EXPECT_EQ(window_->isCustomSelected(), tc.custom);
    // isHidden tells whether the widget itself was hidden. isVisible would also be false for every
    // child of a window that is not on screen, and so could not tell the two cases apart.
    EXPECT_EQ(c().customEdit->isHidden(), !tc.custom);
    EXPECT_EQ(c().customLbl->isHidden(), !tc.custom);
    EXPECT_EQ(c().customEdit->isEnabled(), tc.custom);
    EXPECT_EQ(c().customEdit->text(), tc.customText);
    EXPECT_EQ(window_->selectedPort().value_or(-1), tc.port);
  }
}

TEST_F(WindowTest, MissingConfigShowsDefaultPresetAndListHoldsPresetsThenCustom) {
  // Nothing is saved first, so the window has only the default to go by, and that must be the
  // first preset, 8008.
  openWindow();
  ASSERT_EQ(c().portCombo->count(), 4);
  EXPECT_EQ(c().portCombo->itemText(0), "8008");
  EXPECT_EQ(c().portCombo->itemText(1), "8079");
  EXPECT_EQ(c().portCombo->itemText(2), "8099");
  EXPECT_EQ(c().portCombo->itemText(3), "กำหนดเอง…");
  EXPECT_EQ(c().portCombo->currentIndex(), 0);
}

TEST_F(WindowTest, SelectingPresetAfterTypingEmptiesAndHidesCustomField) {
  openWindow();
  selectCustom("9123");
  ASSERT_FALSE(c().customEdit->isHidden());
  EXPECT_EQ(window_->selectedPort().value_or(-1), 9123);

  // Changing the index from code emits currentIndexChanged but not activated, so this passes only
  // if the window follows the change itself and not just a person's click.
  c().portCombo->setCurrentIndex(2);
  EXPECT_EQ(c().customEdit->text(), "");
  EXPECT_TRUE(c().customEdit->isHidden());
  EXPECT_TRUE(c().customLbl->isHidden());
  EXPECT_FALSE(c().customEdit->isEnabled());
  EXPECT_EQ(window_->selectedPort().value_or(-1), 8099);
}

TEST_F(WindowTest, CustomFieldTakesAtMostFiveCharacters) {
  openWindow();
  // Seven characters go in and the first five stay. Five are enough for the highest port, 65535.
  selectCustom("1234567");
  EXPECT_EQ(c().customEdit->text(), "12345");
}

TEST_F(WindowTest, NoEntrySelectedIsAnError) {
  openWindow();
  // An index of -1 clears the selection of a QComboBox, which leaves neither a preset nor the
  // custom entry chosen.
  c().portCombo->setCurrentIndex(-1);
  auto port = window_->selectedPort();
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message(), "ยังไม่ได้เลือกพอร์ต");
}

TEST_F(WindowTest, InvalidCustomPortShowsParseMessageAndNeverReachesConfig) {
  ASSERT_TRUE(appconfig::save(8079).has_value());
  // The file's text is kept and compared after all the cases, so any write by a refused save would
  // show, not only a changed port.
  const std::string before = configText();
  openWindow();
  struct Case {
    QString typed;
    std::string message;
  };
  // "80" is a number but below 1024, so it gets the range message. Letters and an empty field both
  // fail earlier, as not a number.
  for (const Case& tc : {Case{"80", "พอร์ตต้องอยู่ระหว่าง 1024-65535"}, Case{"abc", "พอร์ตต้องเป็นตัวเลข"},
                         Case{"", "พอร์ตต้องเป็นตัวเลข"}}) {
    SCOPED_TRACE(tc.typed.toStdString());
    messenger_.shown.clear();
    selectCustom(tc.typed);
    // One window serves all three cases. A disabled button ignores clicks, so each case also
    // depends on the button being usable after the previous refusal.
    QTest::mouseClick(c().saveBtn, Qt::LeftButton);
    ASSERT_EQ(messenger_.shown.size(), 1u);
    // The box must belong to this window, not stand on its own.
    EXPECT_EQ(messenger_.shown[0].owner, window_.get());
    EXPECT_EQ(messenger_.shown[0].message.title, "พอร์ตไม่ถูกต้อง");
    EXPECT_EQ(messenger_.shown[0].message.text, tc.message);
    EXPECT_EQ(messenger_.shown[0].message.icon, MessageIcon::warning);
    EXPECT_TRUE(c().saveBtn->isEnabled());
  }
  EXPECT_EQ(configText(), before);
  EXPECT_EQ(svc_.restartCalls, 0);
}

TEST_F(WindowTest, PortHeldByAnotherListenerWarnsButConfiguredPortNeverDoes) {
  // A real socket that stays open to the end of the test, so the window's own check finds the port
  // taken.
  Listener other;
  openWindow();
  EXPECT_EQ(c().conflictLbl->text(), " ");

  selectCustom(QString::number(other.port()));
  EXPECT_EQ(c().conflictLbl->text(), conflictText(other.port()));
  EXPECT_EQ(textColour(c().conflictLbl), kAmber);

  // Editing to a free port clears the warning on the text change alone.
  selectCustom(QString::number(freePort()));
  EXPECT_EQ(c().conflictLbl->text(), " ");

  // The same listener on the configured port is the service itself: no warning, from start or refresh.
  ASSERT_TRUE(appconfig::save(other.port()).has_value());
  openWindow();
  EXPECT_TRUE(window_->isCustomSelected());
  EXPECT_EQ(c().conflictLbl->text(), " ");
  c().refreshBtn->click();
  EXPECT_EQ(c().conflictLbl->text(), " ");
}

TEST_F(WindowTest, StatusFromServiceManagerWhenPortIsSilent) {
  // Nothing listens on this port, so the probe gets no answer and the status has to come from
  // svc_.
  const int port = freePort();
  ASSERT_TRUE(appconfig::save(port).has_value());
  const QString notInstalledHint = "ไม่พบ service RUDORuduReader — ติดตั้งด้วย RUDORudu_reader_Setup.exe";
  const QString silentHint =
      QString::fromStdString(fmt::format("service รันอยู่แต่พอร์ต {} ไม่ตอบ — พอร์ตอาจถูกโปรแกรมอื่นยึด", port));
  struct Case {
    const char* name;
    Result<ServiceState> state;
    QColor colour;
    QString word;
    QString hint;
  };
  const Case cases[] = {
      {"not installed", ServiceState::notInstalled, kAmber, "ยังไม่ได้ติดตั้ง", notInstalledHint},
      {"query fails", fail("OpenService: access denied"), kAmber, "ยังไม่ได้ติดตั้ง", notInstalledHint},
      {"unknown", ServiceState::unknown, kAmber, "ยังไม่ได้ติดตั้ง", notInstalledHint},
      {"stopped", ServiceState::stopped, kRed, "หยุดทำงาน", "กดบันทึกเพื่อรีสตาร์ท service"},
      {"stopping", ServiceState::stopping, kRed, "หยุดทำงาน", "กดบันทึกเพื่อรีสตาร์ท service"},
      {"running", ServiceState::running, kRed, "ทำงานอยู่แต่ไม่ตอบสนอง", silentHint},
      {"starting", ServiceState::starting, kRed, "ทำงานอยู่แต่ไม่ตอบสนอง", silentHint},
  };
  // The window opens once and every case goes through the refresh button, which tests the button's
  // wiring along with the texts. Word and dot must change colour together.
  openWindow();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    svc_.stateResult = tc.state;
    c().refreshBtn->click();
    EXPECT_EQ(c().statusLbl->text(), tc.word);
    EXPECT_EQ(c().statusHint->text(), tc.hint);
    EXPECT_EQ(textColour(c().statusLbl), tc.colour);
    EXPECT_EQ(textColour(c().statusDot), tc.colour);
  }
}

TEST_F(WindowTest, AnsweringPortIsRunningWithoutAskingTheManager) {
  Listener answering;  // any program will do: the probe is a bare TCP connection
  ASSERT_TRUE(appconfig::save(answering.port()).has_value());
  // If the manager were asked, this would turn the status red. The zero count at the end covers
  // the opening of the window too.
  svc_.stateResult = ServiceState::stopped;
  openWindow();
  EXPECT_EQ(c().statusLbl->text(), "กำลังทำงาน");
  EXPECT_EQ(c().statusHint->text(), QString::fromStdString(fmt::format("http://localhost:{}/reader", answering.port())));
  EXPECT_EQ(textColour(c().statusDot), kGreen);
  EXPECT_EQ(svc_.stateCalls, 0);
}

TEST_F(WindowTest, SaveWritesPortRestartsAndReports) {
  ASSERT_TRUE(appconfig::save(8079).has_value());
  svc_.stateResult = ServiceState::stopped;
  openWindow();
  // Nothing answers on the new port either, so the refresh after the restart must ask the manager,
  // which makes it countable. It also shows that the success message follows the result of the
  // restart and not the probe.
  const int port = freePort();
  selectCustom(QString::number(port));
  bool disabledDuringRestart = false;
  int portDuringRestart = 0;
  // Called from within the click, between saving and reporting. Loading the settings here reads
  // what a restarted service would find, so it proves the order of the two steps, which a check
  // after the click could not.
  svc_.onRestart = [&] {
    disabledDuringRestart = !c().saveBtn->isEnabled();
    portDuringRestart = appconfig::load();
  };
  // Opening the window has already queried the state, so only a count above this one belongs to
  // the save.
  const int stateCallsBefore = svc_.stateCalls;

  QTest::mouseClick(c().saveBtn, Qt::LeftButton);

  EXPECT_EQ(svc_.restartCalls, 1);
  EXPECT_TRUE(disabledDuringRestart);
  EXPECT_EQ(portDuringRestart, port) << "the port must be saved before the restart";
  EXPECT_TRUE(c().saveBtn->isEnabled());
  EXPECT_GT(svc_.stateCalls, stateCallsBefore) << "status refreshed after the restart";
  ASSERT_EQ(messenger_.shown.size(), 1u);
  EXPECT_EQ(messenger_.shown[0].message.title, "บันทึกเรียบร้อย");
  EXPECT_EQ(messenger_.shown[0].message.text, fmt::format("service ทำงานที่ http://localhost:{}/reader แล้ว", port));
  EXPECT_EQ(messenger_.shown[0].message.icon, MessageIcon::information);
}

TEST_F(WindowTest, FailedRestartKeepsNewPortAndSaysSo) {
  const std::string restartError = "Unit RUDORuduReader.service not loaded.";
  const std::string expected = fmt::format(
      "บันทึกพอร์ต 8099 เรียบร้อย แต่รีสตาร์ท service ไม่สำเร็จ: {}\n\nลองรีสตาร์ทเองที่ services.msc", restartError);
  for (bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    // The previous pass left 8099 in the file. Going back to 8008 makes the check below prove that
    // this pass wrote the new port.
    ASSERT_TRUE(appconfig::save(8008).has_value());
    svc_.stateResult = ServiceState::notInstalled;
    svc_.restartResult = fail(restartError);
    svc_.restartCalls = 0;
    messenger_.shown.clear();
    openWindow(elevated);
    c().portCombo->setCurrentIndex(2);
    // Put in place by hand so that the status text at the end can only come from a refresh after
    // the failed restart.
    c().statusLbl->setText("stale");

    c().saveBtn->click();

    EXPECT_EQ(appconfig::load(), 8099);
    EXPECT_EQ(svc_.restartCalls, 1);
    ASSERT_EQ(messenger_.shown.size(), 1u);
    const Message& m = messenger_.shown[0].message;
    EXPECT_EQ(m.title, "บันทึกแล้ว แต่รีสตาร์ท service ไม่สำเร็จ");
    EXPECT_EQ(m.icon, MessageIcon::warning);
    // With rights the text must match exactly. Without them only the common beginning and the word
    // "root" are checked here; the presenter's test compares the full wording.
    if (elevated) {
      EXPECT_EQ(m.text, expected);
    } else {
      // Without root the box also says why the restart could not work.
      EXPECT_TRUE(m.text.starts_with(expected + "\n\n")) << m.text;
      EXPECT_NE(m.text.find("root"), std::string::npos) << m.text;
    }
    EXPECT_EQ(c().statusLbl->text(), "ยังไม่ได้ติดตั้ง");
    EXPECT_TRUE(c().saveBtn->isEnabled());
  }
}

TEST_F(WindowTest, FailedSaveLeavesServiceAlone) {
  // A plain file where the settings folder should be: the folder cannot be created.
  ASSERT_TRUE(writeFileAtomic(root_ + "/ORVA", "not a folder").has_value());
  openWindow();
  c().portCombo->setCurrentIndex(1);
  c().saveBtn->click();
  EXPECT_EQ(svc_.restartCalls, 0);
  ASSERT_EQ(messenger_.shown.size(), 1u);
  EXPECT_EQ(messenger_.shown[0].message.title, "บันทึกไม่สำเร็จ");
  // Only the beginning is compared, as the reason after the colon is not fixed by this test.
  EXPECT_TRUE(messenger_.shown[0].message.text.starts_with("สร้างโฟลเดอร์ตั้งค่าไม่สำเร็จ: "))
      << messenger_.shown[0].message.text;
  EXPECT_EQ(messenger_.shown[0].message.icon, MessageIcon::error);
  EXPECT_TRUE(c().saveBtn->isEnabled());
}

TEST_F(WindowTest, HeaderFontsGrowFromTheWindowFont) {
  openWindow();
  const QFont base = window_->font();
  // pointSizeF gives -1 for a font whose size was set in pixels, and the sums below would then
  // mean nothing.
  ASSERT_GT(base.pointSizeF(), 0);
  struct Case {
    const char* name;
    const QLabel* label;
    double grow;
    bool bold;
  };
  // The sizes are relative to the window's font: from a base of 9 points the title gets 11, the
  // dot 15 and the status word 10. The dot is the one that stays regular weight.
  for (const Case& tc : {Case{"title", c().titleLbl, 2, true}, Case{"dot", c().statusDot, 6, false},
                         Case{"status", c().statusLbl, 1, true}}) {
    SCOPED_TRACE(tc.name);
    EXPECT_DOUBLE_EQ(tc.label->font().pointSizeF(), base.pointSizeF() + tc.grow);
    EXPECT_EQ(tc.label->font().bold(), tc.bold);
  }
}

TEST_F(WindowTest, AssetsBesideTheProgramLoadAndMissingOnesStayEmpty) {
  // The build copies logo.png and app.ico beside this test program as it does beside orva-settings.
  const QPixmap logo = logoImage();
  ASSERT_FALSE(logo.isNull()) << assetPath("logo.png").toStdString();
  // Upper limits only, so a logo of other proportions may be smaller on one side.
  EXPECT_LE(logo.width(), 150);
  EXPECT_LE(logo.height(), 50);
  const QIcon icon = appIcon();
  ASSERT_FALSE(icon.isNull());
  // The icon file must offer separate sizes, from the small 16 pixel picture up to 256, and not
  // one picture scaled to fit.
  EXPECT_TRUE(icon.availableSizes().contains(QSize(16, 16)));
  EXPECT_TRUE(icon.availableSizes().contains(QSize(256, 256)));
  openWindow();
  EXPECT_FALSE(window_->windowIcon().isNull());

  const std::string garbage = root_ + "/garbage.png";
  ASSERT_TRUE(writeFileAtomic(garbage, "not an image").has_value());
  // One path does not exist and the other holds no image. A QIcon built directly from a file name
  // is not null even if the file cannot be read, so appIcon has to notice the failure itself for
  // this to hold.
  for (const std::string& path : {root_ + "/missing.png", garbage}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(logoImage(QString::fromStdString(path)).isNull());
    EXPECT_TRUE(appIcon(QString::fromStdString(path)).isNull());
  }
}

TEST(PortProbe, AnswersOnlyWhereSomethingListens) {
  int port = 0;
  {
    // The inner block ends the listener's life and closes its socket, so the same port number is
    // probed once with a listener and once without.
    Listener l;
    port = l.port();
    EXPECT_TRUE(portIsAnswering(port));
  }
  EXPECT_FALSE(portIsAnswering(port));
  // Port 0 is not a port one can connect to, so the probe must say no instead of failing in
  // another way.
  EXPECT_FALSE(portIsAnswering(0));
}

}  // namespace
}  // namespace orva::settings::test
