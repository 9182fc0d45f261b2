// settings_app: the settings window of orva-settings. It shows whether the card-reader service is
// installed, running and answering, lets an administrator pick the service's HTTP port, saves it to
// the shared config.json and restarts the service. It never talks HTTP to the service: it uses
// appconfig, the platform's ServiceManager and a bare TCP connection test on 127.0.0.1.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <array>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/service_manager.h"

class QComboBox;
class QLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orva::settings {

inline constexpr std::array<int, 3> kPresetPorts{8008, 8079, 8099};

enum class MessageIcon { information, warning, error };

struct Message {
  QString title;
  QString text;
  MessageIcon icon = MessageIcon::information;
};

// Where the window's message boxes go. The real one shows a modal QMessageBox with a single OK
// button; tests record the boxes instead so that nothing blocks.
class Messenger {
 public:
  virtual ~Messenger() = default;
  // owner is null for a box without owner (start-up failures).
  virtual void show(QWidget* owner, const Message& message) = 0;
};
std::unique_ptr<Messenger> newBoxMessenger();

struct WindowOptions {
  std::string serviceName;  // named in the "not installed" hint
  // Whether this process may restart the service; when not, failures say that root is needed.
  bool elevated = true;
};

class SettingsWindow : public QWidget {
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

  // Builds the window; fails when there is no QApplication to build it in. svc and messenger must
  // outlive the window.
  static Result<std::unique_ptr<SettingsWindow>> create(platform::ServiceManager& svc, Messenger& messenger,
                                                        WindowOptions options);
  ~SettingsWindow() override;

  const Controls& controls() const { return c_; }

  // The header's three emphasised fonts, derived from the window's font.
  void emphasizeTitle();
  // Selects the preset entry of the port, or the custom entry with the port typed into the field.
  void selectPort(int port);
  bool isCustomSelected() const;
  Result<int> selectedPort() const;
  void checkConflict();
  void onSave();
  void refreshStatus();
  void setStatus(const QColor& colour, const QString& word, const QString& hint);
  void onPortSelectionChanged();

 private:
  SettingsWindow(platform::ServiceManager& svc, Messenger& messenger, WindowOptions options);
  QLayout* header();
  QWidget* statusGroup();
  QWidget* portGroup();
  QLayout* footer();
  QString withRootHint(const QString& text) const;

  platform::ServiceManager& svc_;
  Messenger& messenger_;
  const WindowOptions options_;
  Controls c_;
};

// True when a TCP connection to 127.0.0.1:port opens within one second (it is closed at once).
bool portIsAnswering(int port);
// The file of that name in the folder of the running program.
QString assetPath(const QString& name);
// logo.png / app.ico beside the program; empty when the file is missing or unreadable.
QPixmap logoImage(const QString& path = assetPath(QStringLiteral("logo.png")));
QIcon appIcon(const QString& path = assetPath(QStringLiteral("app.ico")));
// Whether this process has the rights the service manager asks for a restart (root on Linux).
bool hasServiceRights();

}  // namespace orva::settings
