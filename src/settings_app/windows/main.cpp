// orva-settings.exe: the settings window program on Windows. It shows the card-reader service's
// state, changes its port in the shared config.json and restarts it; it never runs the service.
// Its manifest makes it start elevated, so the restart has the rights it needs.
#include <windows.h>

#include "appconfig/appconfig.h"
#include "platform/service_manager.h"
#include "settings_app/look.h"
#include "settings_app/system_backend.h"
#include "settings_app/windows/settings_dialog.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int show) {
  using namespace orva;
  using namespace orva::settings;
  appconfig::useInstalledServiceFolder();
  auto messenger = win32::newBoxMessenger();

  const platform::ServiceIdentity identity = serviceIdentity();
  auto svc = platform::newServiceManager(identity);
  if (!svc) {
    messenger->show(nullptr, {text::kProductName, text::kNoServiceManager + svc.error().message(), MessageIcon::error});
    return 1;
  }
  SystemBackend backend(**svc);
  auto dialog = win32::SettingsDialog::create(backend, *messenger, {.serviceName = identity.name, .elevated = true});
  if (!dialog) {
    messenger->show(nullptr, {text::kProductName, text::kNoWindow + dialog.error().message(), MessageIcon::error});
    return 1;
  }
  (*dialog)->presenter().selectPort(appconfig::load());
  (*dialog)->presenter().refreshStatus();
  (*dialog)->run(show);
  return 0;
}
