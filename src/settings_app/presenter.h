// settings_app presenter: what the settings window decides, without a toolkit. It chooses the port
// entry, validates the port, works out the service's status line and the conflict warning, and runs
// the save with its messages. A view (Qt on Linux, Win32 on Windows) builds the controls of look.h,
// forwards each user action here and is called back through SettingsView. The outside world (the
// settings store, the service manager, the port probes) is reached only through Backend.
// Single-threaded: every call comes from the window's thread, and the probes and the restart block it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/service_manager.h"
#include "settings_app/look.h"

namespace orva::settings {

enum class MessageIcon { information, warning, error };

// A modal box with a single OK button, owned by the window.
struct Message {
  std::string title;
  std::string text;
  MessageIcon icon = MessageIcon::information;
};

// The status dot and word take the colour; the hint stays secondary.
struct StatusLine {
  Rgb colour;
  std::string word;
  std::string hint;
};

// What the window acts on outside itself.
class Backend {
 public:
  virtual ~Backend() = default;
  // The port in config.json (the default when none is stored).
  virtual int configuredPort() = 0;
  virtual Status savePort(int port) = 0;
  // A port typed by a person, with the settings store's rules and messages.
  virtual Result<int> parsePort(std::string_view text) = 0;
  // Another program listens on 127.0.0.1 at the port.
  virtual bool portInUse(int port) = 0;
  // A TCP connection to 127.0.0.1 at the port opens within a second.
  virtual bool portIsAnswering(int port) = 0;
  virtual Result<platform::ServiceState> serviceState() = 0;
  // Stops the service when it runs (waiting until it has stopped), then starts it.
  virtual Status restartService() = 0;
};

// The view's controls as the presenter sees them. Setters never call back into the presenter.
class SettingsView {
 public:
  virtual ~SettingsView() = default;
  // The selected entry of the port list: a preset's position, kCustomIndex, or -1 for none.
  virtual int selectedEntry() const = 0;
  virtual void selectEntry(int index) = 0;
  virtual std::string customText() const = 0;
  virtual void setCustomText(const std::string& text) = 0;
  // Shown and enabled, or hidden and disabled: the custom field and its label.
  virtual void showCustomField(bool shown) = 0;
  virtual void setConflict(const std::string& text) = 0;
  // Colours the dot and the word, repaints them, and sets the word and the hint.
  virtual void setStatus(const StatusLine& status) = 0;
  virtual void setSaveEnabled(bool enabled) = 0;
  // Returns once the person has closed the box.
  virtual void showMessage(const Message& message) = 0;
};

struct PresenterOptions {
  std::string serviceName;  // named in the "not installed" hint
  // Whether this process may restart the service; when not, failures say that root is needed.
  bool elevated = true;
};

class Presenter {
 public:
  // view and backend must outlive the presenter.
  Presenter(SettingsView& view, Backend& backend, PresenterOptions options);

  // Selects the preset entry of the port, or the custom entry with the port in the field.
  void selectPort(int port);
  bool isCustomSelected() const;
  Result<int> selectedPort() const;
  // After the person changed the selected entry.
  void onPortSelectionChanged();
  // After a selection change, a change of the custom text and a status refresh.
  void checkConflict();
  void refreshStatus();
  void onSave();

 private:
  std::string withRootHint(std::string text) const;

  SettingsView& view_;
  Backend& backend_;
  const PresenterOptions options_;
};

}  // namespace orva::settings
