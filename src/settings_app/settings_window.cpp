/*
 * Builds the settings window and also decides what it shows, working directly on the
 * configuration, the port probes and the service manager. The controls in c_ hold the selection,
 * and selectedPort() is the one place that turns it into a port, for the conflict check and for
 * saving alike. Changes by the user reach the handlers through Qt signals; changes by the code
 * block those signals and run the handler once. A save validates, stores the port, restarts the
 * service and then refreshes the status, which repeats the conflict check.
 */
#include "settings_app/settings_window.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>


#include "appconfig/appconfig.h"
#include "net/tcp.h"

namespace orva::settings {
namespace {

// Green stands for a port that answers, red for a service that is there while its port is silent,
// amber for the not-installed state and the conflict warning.
const QColor kRunning(31, 184, 112);
const QColor kRed(229, 81, 71);
const QColor kAmber(242, 166, 38);
const QColor kSecondary(107, 107, 107);

// Position of the custom entry in the port list, right after the presets: with three presets at 0
// to 2 it would be 3. It follows the array, so adding a preset needs no change here.
constexpr int kCustomIndex = static_cast<int>(kPresetPorts.size());
constexpr int kLogoWidth = 150;
constexpr int kLogoHeight = 50;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Works on a copy of the palette, so the other colours of the widget stay as they are.
void setTextColour(QWidget* w, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  w->setPalette(p);
}

QLabel* secondaryLabel(const QString& text) {
  auto* l = new QLabel(text);
  setTextColour(l, kSecondary);
  return l;
}

// A font the given number of points larger; a pixel-sized font grows by the same visual amount.
QFont enlarged(QFont f, int points, bool bold) {
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() + points);
  } else if (f.pixelSize() > 0) {
    // Multiplies before dividing because these are integers: 6 * 4 / 3 gives 8, while 6 * (4 / 3)
    // would give 6. The remainder is dropped, so 2 points turn a 13 pixel font into 15.
    f.setPixelSize(f.pixelSize() + points * 4 / 3);
  }
  f.setBold(bold);
  return f;
}

// Ends every path of onSave with the button usable again.
class EnableOnExit {
 public:
  // Holds a plain pointer without owning the button; the button belongs to the window, which has
  // to outlive the running onSave.
  explicit EnableOnExit(QPushButton* b) : b_(b) {}
  ~EnableOnExit() { b_->setEnabled(true); }
  // A copy would enable the button when it is destroyed, possibly while the save is still running.
  EnableOnExit(const EnableOnExit&) = delete;
  EnableOnExit& operator=(const EnableOnExit&) = delete;

 private:
  QPushButton* b_;
};

// Shows the box with exec(), which returns only after it is closed; onSave counts on that for the
// order of its steps. An icon value without a case of its own falls back to the information icon.
class BoxMessenger : public Messenger {
 public:
  void show(QWidget* owner, const Message& message) override {
    QMessageBox::Icon icon = QMessageBox::Information;
    if (message.icon == MessageIcon::warning) icon = QMessageBox::Warning;
    if (message.icon == MessageIcon::error) icon = QMessageBox::Critical;
    QMessageBox box(icon, message.title, message.text, QMessageBox::Ok, owner);
    box.exec();
  }
};

}  // namespace

std::unique_ptr<Messenger> newBoxMessenger() { return std::make_unique<BoxMessenger>(); }

bool hasServiceRights() { return ::geteuid() == 0; }

// The folder comes from the application object, so this must run after that object is created.
QString assetPath(const QString& name) { return QDir(QCoreApplication::applicationDirPath()).filePath(name); }

// A null pixmap is the answer for both a missing and an unreadable file; header() then leaves the
// logo label empty.
QPixmap logoImage(const QString& path) {
  QPixmap pm;
  if (!QFileInfo::exists(path) || !pm.load(path)) return {};
  // One image pixel per device-independent pixel, whatever the file's own resolution says.
  pm.setDevicePixelRatio(1.0);
  return pm;
}

QIcon appIcon(const QString& path) {
  if (!QFileInfo::exists(path)) return {};
  QIcon icon(path);
  // An undecodable file still yields a QIcon object, so its list of sizes is checked before it is
  // used.
  if (icon.availableSizes().isEmpty()) return {};
  return icon;
}

// Tells only that something accepts a TCP connection, not that it is the service. Numbers outside
// 1 to 65535, such as 0 or 65536, are answered without dialling. A silent port can hold the window
// for up to the one second timeout.
bool portIsAnswering(int port) {
  if (port <= 0 || port > 65535) return false;
  return net::TcpConn::dial(net::joinHostPort("127.0.0.1", port), std::chrono::seconds(1)).has_value();
}

// Reports a missing QApplication as an error result, so callers must test the result before using
// the window.
Result<std::unique_ptr<SettingsWindow>> SettingsWindow::create(platform::ServiceManager& svc, Messenger& messenger,
                                                               WindowOptions options) {
  // Widgets cannot exist before the application object; say so instead of crashing.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return fail("no QApplication has been created");
  }
  return std::unique_ptr<SettingsWindow>(new SettingsWindow(svc, messenger, std::move(options)));
}

// Only builds the controls; the configured port and the real status appear after selectPort() and
// refreshStatus().
SettingsWindow::SettingsWindow(platform::ServiceManager& svc, Messenger& messenger, WindowOptions options)
    : svc_(svc), messenger_(messenger), options_(std::move(options)) {
  setWindowTitle(QStringLiteral("ตั้งค่า RUDORudu Reader"));
  setWindowIcon(appIcon());
  setMinimumSize(470, 400);
  resize(470, 400);

  // Given the window as parent, this layout makes the widgets added below children of the window,
  // which deletes them with itself.
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 16, 18, 16);
  root->setSpacing(14);
  root->addLayout(header());
  root->addWidget(statusGroup());
  root->addWidget(portGroup());
  // Takes up the extra height when the window is enlarged, so the footer stays at the bottom.
  root->addStretch(1);
  root->addLayout(footer());
}

SettingsWindow::~SettingsWindow() = default;

QLayout* SettingsWindow::header() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);

  c_.logo = new QLabel;
  c_.logo->setFixedSize(kLogoWidth, kLogoHeight);
  c_.logo->setAlignment(Qt::AlignCenter);
  QPixmap pm = logoImage();
  if (!pm.isNull()) {
    // Shrunk to fit with its proportions kept, never enlarged.
    if (pm.width() > kLogoWidth || pm.height() > kLogoHeight) {
      pm = pm.scaled(kLogoWidth, kLogoHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    c_.logo->setPixmap(pm);
  }
  row->addWidget(c_.logo);

  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addSpacing(4);
  c_.titleLbl = new QLabel(QStringLiteral("RUDORudu Reader"));
  column->addWidget(c_.titleLbl);
  column->addWidget(secondaryLabel(QStringLiteral("เครื่องอ่านบัตรประชาชนไทย")));
  column->addStretch(1);
  row->addLayout(column);
  return row;
}

QWidget* SettingsWindow::statusGroup() {
  auto* group = new QGroupBox(QStringLiteral("สถานะ service"));
  auto* row = new QHBoxLayout(group);
  row->setContentsMargins(12, 10, 12, 12);
  row->setSpacing(10);

  c_.statusDot = new QLabel(QStringLiteral("●"));
  c_.statusDot->setMinimumWidth(18);
  row->addWidget(c_.statusDot);

  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  c_.statusLbl = new QLabel(QStringLiteral("กำลังตรวจสอบ…"));
  c_.statusHint = secondaryLabel(QStringLiteral(" "));
  // The not-installed hint names the service and the installer: longer than one line beside the button.
  c_.statusHint->setWordWrap(true);
  column->addWidget(c_.statusLbl);
  column->addWidget(c_.statusHint);
  row->addLayout(column);
  row->addStretch(1);

  c_.refreshBtn = new QPushButton(QStringLiteral("ตรวจสอบใหม่"));
  c_.refreshBtn->setMaximumWidth(110);
  // Runs in the window's thread, so the window does not react while the port is probed.
  connect(c_.refreshBtn, &QPushButton::clicked, this, [this] { refreshStatus(); });
  row->addWidget(c_.refreshBtn);
  return group;
}

QWidget* SettingsWindow::portGroup() {
  auto* group = new QGroupBox(QStringLiteral("พอร์ตที่ใช้"));
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(12, 10, 12, 12);
  column->setSpacing(8);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  c_.portCombo = new QComboBox;
  c_.portCombo->setMaximumWidth(150);
  // Entry i has to be kPresetPorts[i] and the custom entry has to come last, since selectedPort()
  // uses the list position as array index.
  for (int port : kPresetPorts) c_.portCombo->addItem(QString::number(port));
  c_.portCombo->addItem(QStringLiteral("กำหนดเอง…"));
  row->addWidget(c_.portCombo);
  c_.customLbl = new QLabel(QStringLiteral("กำหนดเอง:"));
  row->addWidget(c_.customLbl);
  c_.customEdit = new QLineEdit;
  c_.customEdit->setMaximumWidth(110);
  // Five characters hold the largest port, 65535. They also admit 99999, so the length does not
  // replace the check in parsePort.
  c_.customEdit->setMaxLength(5);
  c_.customEdit->setPlaceholderText(QStringLiteral("1024-65535"));
  row->addWidget(c_.customEdit);
  row->addStretch(1);
  column->addLayout(row);

  c_.conflictLbl = new QLabel(QStringLiteral(" "));
  setTextColour(c_.conflictLbl, kAmber);
  column->addWidget(c_.conflictLbl);
  column->addWidget(secondaryLabel(QStringLiteral("เว็บของคลินิกต้องเรียกพอร์ตเดียวกับที่ตั้งไว้ตรงนี้")));

  // Connected only now: filling the list above must not run the handlers on a half-built window.
  connect(c_.portCombo, &QComboBox::currentIndexChanged, this, [this] { onPortSelectionChanged(); });
  // Fires for each edit, including those made by code; that is why code that changes the field
  // blocks its signals first.
  connect(c_.customEdit, &QLineEdit::textChanged, this, [this] { checkConflict(); });
  return group;
}

QLayout* SettingsWindow::footer() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addStretch(1);
  c_.saveBtn = new QPushButton(QStringLiteral("บันทึกและรีสตาร์ท service"));
  c_.saveBtn->setMinimumWidth(190);
  connect(c_.saveBtn, &QPushButton::clicked, this, [this] { onSave(); });
  row->addWidget(c_.saveBtn);
  c_.closeBtn = new QPushButton(QStringLiteral("ปิด"));
  c_.closeBtn->setMinimumWidth(80);
  connect(c_.closeBtn, &QPushButton::clicked, this, &QWidget::close);
  row->addWidget(c_.closeBtn);
  return row;
}

// Takes the window's font as the base every time, so repeated calls give the same sizes.
void SettingsWindow::emphasizeTitle() {
  const QFont base = font();
  c_.titleLbl->setFont(enlarged(base, 2, true));
  c_.statusDot->setFont(enlarged(base, 6, false));
  c_.statusLbl->setFont(enlarged(base, 1, true));
}

void SettingsWindow::selectPort(int port) {
  // Starts from the custom entry and is replaced only by a matching preset, so a port outside the
  // presets is still shown, as text in the field.
  int index = kCustomIndex;
  for (int i = 0; i < kCustomIndex; ++i) {
    if (kPresetPorts[static_cast<size_t>(i)] == port) index = i;
  }
  {
    // The handlers run once, below, instead of once per change.
    QSignalBlocker comboQuiet(c_.portCombo);
    QSignalBlocker editQuiet(c_.customEdit);
    c_.portCombo->setCurrentIndex(index);
    // A preset needs no text here: the handler below clears the field.
    if (index == kCustomIndex) c_.customEdit->setText(QString::number(port));
  }
  // Called after the inner block has ended, so the signals work again, and called even when the
  // index did not change, which Qt would not have signalled.
  onPortSelectionChanged();
}

bool SettingsWindow::isCustomSelected() const { return c_.portCombo->currentIndex() == kCustomIndex; }

void SettingsWindow::onPortSelectionChanged() {
  const bool custom = isCustomSelected();
  c_.customEdit->setEnabled(custom);
  c_.customEdit->setVisible(custom);
  c_.customLbl->setVisible(custom);
  if (!custom) {
    // Clearing would emit textChanged and so run checkConflict a second time, with another port
    // probe.
    QSignalBlocker quiet(c_.customEdit);
    c_.customEdit->clear();
  }
  checkConflict();
}

Result<int> SettingsWindow::selectedPort() const {
  const int index = c_.portCombo->currentIndex();
  // The list reports -1 when nothing is selected; converted to size_t below, that would index far
  // outside the presets.
  if (index < 0) return fail("ยังไม่ได้เลือกพอร์ต");
  // A parse error is passed on unchanged: onSave shows its message, while checkConflict only
  // blanks the warning.
  if (index == kCustomIndex) return appconfig::parsePort(c_.customEdit->text().toStdString());
  return kPresetPorts[static_cast<size_t>(index)];
}

// The condition goes from cheap to costly: an invalid selection ends it first, then the configured
// port, and only a different, valid port is probed.
void SettingsWindow::checkConflict() {
  auto port = selectedPort();
  // The configured port is the service's own: its listener there is no conflict.
  if (!port || *port == appconfig::load() || !net::portInUse(*port)) {
    c_.conflictLbl->setText(QStringLiteral(" "));
    return;
  }
  c_.conflictLbl->setText(q(fmt::format("⚠ พอร์ต {} มีโปรแกรมอื่นใช้อยู่ — service อาจเริ่มไม่สำเร็จ", *port)));
}

// Recolours the dot and the word through their palettes and asks for a repaint; the hint only gets
// a new text.
void SettingsWindow::setStatus(const QColor& colour, const QString& word, const QString& hint) {
  setTextColour(c_.statusDot, colour);
  setTextColour(c_.statusLbl, colour);
  c_.statusDot->update();
  c_.statusLbl->update();
  c_.statusLbl->setText(word);
  c_.statusHint->setText(hint);
}

void SettingsWindow::refreshStatus() {
  const int port = appconfig::load();
  if (portIsAnswering(port)) {
    // Something answers on the port: that is all the window needs, the manager is not asked.
    setStatus(kRunning, QStringLiteral("กำลังทำงาน"), q(fmt::format("http://localhost:{}/reader", port)));
  } else {
    // Asked only when the port is silent, to tell a service that runs without answering from one
    // that has stopped.
    auto state = svc_.state();
    using platform::ServiceState;
    if (state && (*state == ServiceState::running || *state == ServiceState::starting)) {
      setStatus(kRed, QStringLiteral("ทำงานอยู่แต่ไม่ตอบสนอง"),
                q(fmt::format("service รันอยู่แต่พอร์ต {} ไม่ตอบ — พอร์ตอาจถูกโปรแกรมอื่นยึด", port)));
    } else if (state && (*state == ServiceState::stopped || *state == ServiceState::stopping)) {
      setStatus(kRed, QStringLiteral("หยุดทำงาน"), QStringLiteral("กดบันทึกเพื่อรีสตาร์ท service"));
    } else {
      // Reached when the query fails as well as for a state not named above.
      setStatus(kAmber, QStringLiteral("ยังไม่ได้ติดตั้ง"),
                q(fmt::format("ไม่พบ service {} — ติดตั้งด้วย RUDORudu_reader_Setup.exe", options_.serviceName)));
    }
  }
  // The configured port may have changed since the last check. Once a port such as 9000 has been
  // saved, it counts as the service's own and its warning goes away.
  checkConflict();
}

// Added to failed saves and failed restarts; a process with the rights gets the message unchanged.
QString SettingsWindow::withRootHint(const QString& text) const {
  if (options_.elevated) return text;
  return text + QStringLiteral("\n\nต้องเปิดโปรแกรมนี้ด้วยสิทธิ์ root จึงจะบันทึกและรีสตาร์ท service ได้ (เช่น sudo orva-settings)");
}

void SettingsWindow::onSave() {
  // Validated before the button is disabled, so this early return has nothing to restore.
  auto port = selectedPort();
  if (!port) {
    messenger_.show(this, {QStringLiteral("พอร์ตไม่ถูกต้อง"), q(port.error().message()), MessageIcon::warning});
    return;
  }

  c_.saveBtn->setEnabled(false);
  // Created right after the disabling, so each return below passes through its destructor. That
  // happens after the message box is closed, which keeps a second save from starting while the box
  // is open.
  EnableOnExit enableAgain(c_.saveBtn);

  // Comes before the restart so that the service starts with the new port. When it fails, the
  // service is left running as it was.
  if (auto saved = appconfig::save(*port); !saved) {
    messenger_.show(this,
                    {QStringLiteral("บันทึกไม่สำเร็จ"), withRootHint(q(saved.error().message())), MessageIcon::error});
    return;
  }

  if (auto restarted = svc_.restart(); !restarted) {
    const std::string text = fmt::format(
        "บันทึกพอร์ต {} เรียบร้อย แต่รีสตาร์ท service ไม่สำเร็จ: {}\n\nลองรีสตาร์ทเองที่ services.msc", *port,
        restarted.error().message());
    messenger_.show(this, {QStringLiteral("บันทึกแล้ว แต่รีสตาร์ท service ไม่สำเร็จ"), withRootHint(q(text)),
                           MessageIcon::warning});
    // The stored port has changed even though the restart failed, so the status has to be worked
    // out again for the new port.
    refreshStatus();
    return;
  }

  // Comes before the message because show() blocks; otherwise the old status would stay visible
  // behind the box.
  refreshStatus();
  messenger_.show(this, {QStringLiteral("บันทึกเรียบร้อย"),
                         q(fmt::format("service ทำงานที่ http://localhost:{}/reader แล้ว", *port)),
                         MessageIcon::information});
}

}  // namespace orva::settings
