/*
 * Builds the settings window from Qt widgets and connects it to the presenter in both directions.
 * Clicks, list changes and edits call the presenter, which reads the controls through the
 * SettingsView overrides and writes its results back through them. The constructor assembles
 * header, status, port and footer sections and stores the working controls in c_, which the
 * overrides rely on. The overrides that change the list or the field block signals, so a change
 * made by the presenter does not come back to it as a user action.
 */
#include "settings_app/qt/settings_window.h"

#include <unistd.h>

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

namespace orva::settings {
namespace {

// Reads the bytes as UTF-8, which the Thai texts need.
QString q(const std::string& s) { return QString::fromStdString(s); }
QColor qcolour(Rgb c) { return QColor(c.r, c.g, c.b); }

// Sets both roles because labels draw with WindowText and entry widgets with Text. palette() gives
// a value to edit, so nothing changes until setPalette.
void setTextColour(QWidget* w, Rgb colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, qcolour(colour));
  p.setColor(QPalette::Text, qcolour(colour));
  w->setPalette(p);
}

QLabel* secondaryLabel(const char* text) {
  auto* l = new QLabel(QString::fromUtf8(text));
  setTextColour(l, kSecondaryColour);
  return l;
}

// A font the given number of points larger; a pixel-sized font grows by the same visual amount.
QFont enlarged(QFont f, layout::FontGrowth growth) {
  // pointSizeF() is -1 for a font sized in pixels, which sends such a font to the second branch.
  // There a point counts as 4/3 pixel, the ratio at 96 dpi: 6 points add 8 pixels.
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() + growth.points);
  } else if (f.pixelSize() > 0) {
    f.setPixelSize(f.pixelSize() + growth.points * 4 / 3);
  }
  f.setBold(growth.bold);
  return f;
}

void setMargins(QLayout* l, layout::Margins m) { l->setContentsMargins(m.left, m.top, m.right, m.bottom); }

// Blocks the caller but not the window system: exec() runs its own event loop until the box is
// closed, so the window still repaints. A null owner gives a box without parent, as needed before
// the window exists.
class BoxMessenger : public Messenger {
 public:
  void show(QWidget* owner, const Message& message) override {
    QMessageBox::Icon icon = QMessageBox::Information;
    if (message.icon == MessageIcon::warning) icon = QMessageBox::Warning;
    if (message.icon == MessageIcon::error) icon = QMessageBox::Critical;
    QMessageBox box(icon, q(message.title), q(message.text), QMessageBox::Ok, owner);
    box.exec();
  }
};

}  // namespace

std::unique_ptr<Messenger> newBoxMessenger() { return std::make_unique<BoxMessenger>(); }

// Tests the effective user, so a start through sudo counts as root.
bool hasServiceRights() { return ::geteuid() == 0; }

// Resolves against the program's folder, not the working directory, so the images are found
// wherever the program is started from. It needs the application object, which knows that folder.
QString assetPath(const QString& name) { return QDir(QCoreApplication::applicationDirPath()).filePath(name); }

QPixmap logoImage(const QString& path) {
  QPixmap pm;
  if (!QFileInfo::exists(path) || !pm.load(path)) return {};
  // One image pixel per device-independent pixel, whatever the file's own resolution says.
  pm.setDevicePixelRatio(1.0);
  return pm;
}

// A QIcon can be constructed from a file it cannot decode; having no sizes is what reveals that,
// and an empty icon is returned instead.
QIcon appIcon(const QString& path) {
  if (!QFileInfo::exists(path)) return {};
  QIcon icon(path);
  if (icon.availableSizes().isEmpty()) return {};
  return icon;
}

// Checks for a QApplication, not just any application object: a plain QCoreApplication fails the
// cast too, since it cannot carry widgets.
Result<std::unique_ptr<SettingsWindow>> SettingsWindow::create(Backend& backend, Messenger& messenger,
                                                               WindowOptions options) {
  // Widgets cannot exist before the application object; say so instead of crashing.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    return fail("no QApplication has been created");
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<SettingsWindow>(new SettingsWindow(backend, messenger, std::move(options)));
}

// The presenter receives this window as its view while c_ still holds null pointers; that works
// because its constructor only stores the reference. The presenter's operations may be called once
// this body has finished.
SettingsWindow::SettingsWindow(Backend& backend, Messenger& messenger, WindowOptions options)
    : messenger_(messenger), presenter_(*this, backend, std::move(options)) {
  setWindowTitle(QString::fromUtf8(text::kWindowTitle));
  setWindowIcon(appIcon());
  setMinimumSize(layout::kWindowWidth, layout::kWindowHeight);
  resize(layout::kWindowWidth, layout::kWindowHeight);

  // Installed on the window, this layout hands its widgets to the window as children. The plain
  // new calls in the section builders therefore need no delete.
  auto* root = new QVBoxLayout(this);
  setMargins(root, layout::kWindowMargins);
  root->setSpacing(layout::kWindowSpacing);
  root->addLayout(header());
  root->addWidget(statusGroup());
  root->addWidget(portGroup());
  root->addStretch(1);
  root->addLayout(footer());
}

SettingsWindow::~SettingsWindow() = default;

QLayout* SettingsWindow::header() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(layout::kHeaderSpacing);

  c_.logo = new QLabel;
  // The fixed size keeps the title in the same place when the logo is missing or smaller.
  c_.logo->setFixedSize(layout::kLogoWidth, layout::kLogoHeight);
  c_.logo->setAlignment(Qt::AlignCenter);
  QPixmap pm = logoImage();
  if (!pm.isNull()) {
    // Shrunk to fit with its proportions kept, never enlarged.
    if (pm.width() > layout::kLogoWidth || pm.height() > layout::kLogoHeight) {
      pm = pm.scaled(layout::kLogoWidth, layout::kLogoHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    c_.logo->setPixmap(pm);
  }
  row->addWidget(c_.logo);

  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(layout::kColumnSpacing);
  column->addSpacing(layout::kTitleTopSpace);
  c_.titleLbl = new QLabel(QString::fromUtf8(text::kProductName));
  column->addWidget(c_.titleLbl);
  column->addWidget(secondaryLabel(text::kSubtitle));
  column->addStretch(1);
  row->addLayout(column);
  return row;
}

QWidget* SettingsWindow::statusGroup() {
  auto* group = new QGroupBox(QString::fromUtf8(text::kStatusGroup));
  auto* row = new QHBoxLayout(group);
  setMargins(row, layout::kGroupMargins);
  row->setSpacing(layout::kStatusSpacing);

  c_.statusDot = new QLabel(QString::fromUtf8(text::kStatusDot));
  c_.statusDot->setMinimumWidth(layout::kDotMinWidth);
  row->addWidget(c_.statusDot);

  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(layout::kColumnSpacing);
  // Stands until the first refreshStatus(), which the program calls before showing the window.
  c_.statusLbl = new QLabel(QString::fromUtf8(text::kChecking));
  c_.statusHint = secondaryLabel(text::kBlank);
  // The not-installed hint names the service and the installer: longer than one line beside the button.
  c_.statusHint->setWordWrap(true);
  column->addWidget(c_.statusLbl);
  column->addWidget(c_.statusHint);
  row->addLayout(column);
  row->addStretch(1);

  c_.refreshBtn = new QPushButton(QString::fromUtf8(text::kRefresh));
  c_.refreshBtn->setMaximumWidth(layout::kRefreshMaxWidth);
  // Passing this as context ends the connection with the window, so the lambda cannot run on a
  // destroyed one.
  connect(c_.refreshBtn, &QPushButton::clicked, this, [this] { presenter_.refreshStatus(); });
  row->addWidget(c_.refreshBtn);
  return group;
}

QWidget* SettingsWindow::portGroup() {
  auto* group = new QGroupBox(QString::fromUtf8(text::kPortGroup));
  auto* column = new QVBoxLayout(group);
  setMargins(column, layout::kGroupMargins);
  column->setSpacing(layout::kPortColumnSpacing);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(layout::kPortRowSpacing);
  c_.portCombo = new QComboBox;
  c_.portCombo->setMaximumWidth(layout::kComboMaxWidth);
  // The order is a contract with the presenter: entry i must be kPresetPorts[i], and the custom
  // entry must follow the last preset, at kCustomIndex. An entry inserted elsewhere would make a
  // selection stand for another port.
  for (int port : kPresetPorts) c_.portCombo->addItem(QString::number(port));
  c_.portCombo->addItem(QString::fromUtf8(text::kCustomEntry));
  row->addWidget(c_.portCombo);
  c_.customLbl = new QLabel(QString::fromUtf8(text::kCustomLabel));
  row->addWidget(c_.customLbl);
  c_.customEdit = new QLineEdit;
  c_.customEdit->setMaximumWidth(layout::kCustomMaxWidth);
  c_.customEdit->setMaxLength(layout::kCustomMaxLength);
  c_.customEdit->setPlaceholderText(QString::fromUtf8(text::kCustomPlaceholder));
  row->addWidget(c_.customEdit);
  row->addStretch(1);
  column->addLayout(row);

  c_.conflictLbl = new QLabel(QString::fromUtf8(text::kBlank));
  setTextColour(c_.conflictLbl, kWarningColour);
  column->addWidget(c_.conflictLbl);
  column->addWidget(secondaryLabel(text::kPortHint));

  // Connected only now: filling the list above must not run the handlers on a half-built window.
  connect(c_.portCombo, &QComboBox::currentIndexChanged, this, [this] { presenter_.onPortSelectionChanged(); });
  // textChanged fires on every edit, so the check also sees half-typed ports; text that does not
  // parse just blanks the warning.
  connect(c_.customEdit, &QLineEdit::textChanged, this, [this] { presenter_.checkConflict(); });
  return group;
}

QLayout* SettingsWindow::footer() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(layout::kFooterSpacing);
  row->addStretch(1);
  c_.saveBtn = new QPushButton(QString::fromUtf8(text::kSave));
  c_.saveBtn->setMinimumWidth(layout::kSaveMinWidth);
  connect(c_.saveBtn, &QPushButton::clicked, this, [this] { presenter_.onSave(); });
  row->addWidget(c_.saveBtn);
  c_.closeBtn = new QPushButton(QString::fromUtf8(text::kClose));
  c_.closeBtn->setMinimumWidth(layout::kCloseMinWidth);
  // Closes without saving; a changed selection is dropped.
  connect(c_.closeBtn, &QPushButton::clicked, this, &QWidget::close);
  row->addWidget(c_.closeBtn);
  return row;
}

// Each font is derived from the window's own font, not from the label's current one, so a second
// call does not enlarge the labels further.
void SettingsWindow::emphasizeTitle() {
  const QFont base = font();
  c_.titleLbl->setFont(enlarged(base, layout::kTitleFont));
  c_.statusDot->setFont(enlarged(base, layout::kDotFont));
  c_.statusLbl->setFont(enlarged(base, layout::kStatusFont));
}

int SettingsWindow::selectedEntry() const { return c_.portCombo->currentIndex(); }

void SettingsWindow::selectEntry(int index) {
  // Without the blocker, currentIndexChanged would run the presenter's handler in the middle of
  // selectPort(), before the custom text is set, and selectPort() would then run it again.
  QSignalBlocker quiet(c_.portCombo);
  c_.portCombo->setCurrentIndex(index);
}

std::string SettingsWindow::customText() const { return c_.customEdit->text().toStdString(); }

void SettingsWindow::setCustomText(const std::string& text) {
  // textChanged also fires for text set by the program, so an unblocked change would start an
  // extra conflict check with its port probe.
  QSignalBlocker quiet(c_.customEdit);
  c_.customEdit->setText(q(text));
}

void SettingsWindow::showCustomField(bool shown) {
  c_.customEdit->setEnabled(shown);
  c_.customEdit->setVisible(shown);
  c_.customLbl->setVisible(shown);
}

void SettingsWindow::setConflict(const std::string& text) { c_.conflictLbl->setText(q(text)); }

// The hint keeps its secondary colour; only the dot and the word show the state.
void SettingsWindow::setStatus(const StatusLine& status) {
  setTextColour(c_.statusDot, status.colour);
  setTextColour(c_.statusLbl, status.colour);
  c_.statusDot->update();
  c_.statusLbl->update();
  c_.statusLbl->setText(q(status.word));
  c_.statusHint->setText(q(status.hint));
}

void SettingsWindow::setSaveEnabled(bool enabled) { c_.saveBtn->setEnabled(enabled); }

// Passing the window as owner makes the box modal to it. The call returns after the box is closed,
// which the presenter's save relies on for its order of steps.
void SettingsWindow::showMessage(const Message& message) { messenger_.show(this, message); }

}  // namespace orva::settings
