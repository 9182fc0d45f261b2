// Renders the window off screen in two states and keeps the pictures for a person to look at.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "appconfig/appconfig.h"
#include "settings_app/qt/settings_window.h"
#include "window_fixture.h"

#ifndef ORVA_SCREENSHOT_DIR
#error "ORVA_SCREENSHOT_DIR is set by the build"
#endif

namespace orva::settings::test {
namespace {

bool hasPixel(const QImage& image, const QColor& colour) {
  const QRgb want = colour.rgb();
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if ((line[x] & 0xFFFFFF) == (want & 0xFFFFFF)) return true;
    }
  }
  return false;
}

class Screenshot : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A Thai font from fonts-thai-tlwg, so the texts render as a clinic's PC shows them.
    ASSERT_TRUE(QFontDatabase::families().contains("Loma")) << "install fonts-thai-tlwg";
    QApplication::setFont(QFont("Loma", 9));
  }

  // Shows the window, grabs it, writes <name>.png and checks the file holds the whole window.
  QImage shoot(const QString& name) {
    window_->show();
    QApplication::processEvents();
    const QPixmap shot = window_->grab();
    const QString path = QDir(ORVA_SCREENSHOT_DIR).filePath(name + ".png");
    EXPECT_TRUE(QDir().mkpath(ORVA_SCREENSHOT_DIR));
    EXPECT_TRUE(shot.save(path, "PNG"));
    std::printf("screenshot: %s\n", path.toLocal8Bit().constData());
    EXPECT_GT(QFileInfo(path).size(), 0);
    QImage saved(path);
    EXPECT_EQ(saved.size(), window_->size());
    EXPECT_GE(saved.width(), 470);
    EXPECT_GE(saved.height(), 400);
    return saved.convertToFormat(QImage::Format_RGB32);
  }
};

TEST_F(Screenshot, Running) {
  Listener service;
  ASSERT_TRUE(appconfig::save(service.port()).has_value());
  openWindow();
  ASSERT_EQ(c().statusLbl->text(), "กำลังทำงาน");
  const QImage image = shoot("settings-running");
  EXPECT_TRUE(hasPixel(image, QColor(31, 184, 112))) << "the green status dot is drawn";
}

TEST_F(Screenshot, NotInstalled) {
  ASSERT_TRUE(appconfig::save(freePort()).has_value());
  svc_.stateResult = platform::ServiceState::notInstalled;
  openWindow();
  ASSERT_EQ(c().statusLbl->text(), "ยังไม่ได้ติดตั้ง");
  const QImage image = shoot("settings-not-installed");
  EXPECT_TRUE(hasPixel(image, QColor(242, 166, 38))) << "the amber status dot is drawn";
}

}  // namespace
}  // namespace orva::settings::test
