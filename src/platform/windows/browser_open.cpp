#include <windows.h>
#include <shellapi.h>

#include "platform/browser.h"
#include "platform/process.h"
#include "base/windows/utf16.h"
#include "platform/windows/win_text.h"

namespace orva::platform {

// An application window of Edge or Chrome when one is installed; otherwise the system's default
// browser, through the shell's handler for the URL.
Status openBrowser(const std::string& url) {
  for (const std::string& exe : windowsAppBrowsers(win::env)) {
    const DWORD attrs = ::GetFileAttributesW(utf8ToWide(exe).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    return startDetached(exe, {"--app=" + url, "--window-size=1240,820"});
  }
  // Values up to 32 are errors (the old WinExec codes); GetLastError holds the reason.
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", utf8ToWide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (rc <= 32) return fail(windowsError("open", url, ::GetLastError()));
  return {};
}

}  // namespace orva::platform
