// settings_app Qt view: the settings window of orva-settings on Linux. It builds the controls of
// look.h with Qt Widgets and forwards every user action to the shared Presenter, which decides what
// the controls show. Only this folder sees Qt.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <memory>
#include <string>

#include "base/error.h"
#include "settings_app/presenter.h"

class QComboBox;
class QLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orva::settings {

// Where the window's message boxes go. The real one shows a modal QMessageBox with a single OK
// button; tests record the boxes instead so that nothing blocks.
class Messenger {
 public:
  virtual ~Messenger() = default;
  // owner is null for a box without owner (start-up failures).
  virtual void show(QWidget* owner, const Message& message) = 0;
};
std::unique_ptr<Messenger> newBoxMessenger();

using WindowOptions = PresenterOptions;

class SettingsWindow : public QWidget, private SettingsView {
  Q_OBJECT

 public:
  // The working controls, for the handlers and for tests that drive the window.
  struct Controls {
    QLabel* titleLbl = nullptr;
    QLabel* statusDot = nullptr;
    QLabel* statusLbl = nullptr;
    QLabel* statusHint = nullptr;
    QPushButton* refreshBtn = nullptr;
    QComboBox* portCombo = nullptr;
    QLineEdit* customEdit = nullptr;
    QLabel* customLbl = nullptr;
    QLabel* conflictLbl = nullptr;
    QPushButton* saveBtn = nullptr;
    QPushButton* closeBtn = nullptr;
    QLabel* logo = nullptr;
  };

  // Builds the window; fails when there is no QApplication to build it in. backend and messenger
  // must outlive the window.
  static Result<std::unique_ptr<SettingsWindow>> create(Backend& backend, Messenger& messenger, WindowOptions options);
  ~SettingsWindow() override;

  const Controls& controls() const { return c_; }

  // The header's three emphasised fonts, derived from the window's font.
  void emphasizeTitle();
  // The presenter's operations, for the program's start and for tests.
  void selectPort(int port) { presenter_.selectPort(port); }
  bool isCustomSelected() const { return presenter_.isCustomSelected(); }
  Result<int> selectedPort() const { return presenter_.selectedPort(); }
  void refreshStatus() { presenter_.refreshStatus(); }

 private:
  SettingsWindow(Backend& backend, Messenger& messenger, WindowOptions options);
  QLayout* header();
  QWidget* statusGroup();
  QWidget* portGroup();
  QLayout* footer();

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
};

// The file of that name in the folder of the running program.
QString assetPath(const QString& name);
// logo.png / app.ico beside the program; empty when the file is missing or unreadable.
QPixmap logoImage(const QString& path = assetPath(QStringLiteral("logo.png")));
QIcon appIcon(const QString& path = assetPath(QStringLiteral("app.ico")));
// Whether this process has the rights the service manager asks for a restart (root on Linux).
bool hasServiceRights();

}  // namespace orva::settings
