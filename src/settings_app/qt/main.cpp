// orva-settings: the settings window program. It shows the card-reader service's state, changes its
// port in the shared config.json and restarts it; it never runs the service itself.
#include <QApplication>

#include <cstdlib>

#include "appconfig/appconfig.h"
#include "base/log.h"
#include "platform/service_manager.h"
#include "settings_app/look.h"
#include "settings_app/qt/settings_window.h"
#include "settings_app/system_backend.h"

namespace {

// Without a window system Qt would abort; end like any other start-up failure instead.
bool haveWindowSystem() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orva;
  // Read the installed service's config.json unless told otherwise.
  appconfig::useInstalledServiceFolder();

  if (!haveWindowSystem()) {
    logLine("orva-settings: no window system (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    return 1;
  }
  QApplication app(argc, argv);
  auto messenger = settings::newBoxMessenger();

  const platform::ServiceIdentity identity = settings::serviceIdentity();
  auto svc = platform::newServiceManager(identity);
  if (!svc) {
    messenger->show(nullptr, {settings::text::kProductName, settings::text::kNoServiceManager + svc.error().message(),
                              settings::MessageIcon::error});
    return 1;
  }

  settings::SystemBackend backend(**svc);
  auto window = settings::SettingsWindow::create(backend, *messenger,
                                                 {.serviceName = identity.name, .elevated = settings::hasServiceRights()});
  if (!window) {
    messenger->show(nullptr, {settings::text::kProductName, settings::text::kNoWindow + window.error().message(),
                              settings::MessageIcon::error});
    return 1;
  }
  (*window)->emphasizeTitle();
  (*window)->selectPort(appconfig::load());
  (*window)->refreshStatus();
  (*window)->show();
  app.exec();
  return 0;
}
