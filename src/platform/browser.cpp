/*
 * Joins the folders that the caller's lookup reports with fixed program paths, without checking
 * that any candidate exists.
 */
#include "platform/browser.h"

namespace orva::platform {

std::vector<std::string> windowsAppBrowsers(const EnvLookup& env) {
  static const char* const kBrowsers[] = {R"(Microsoft\Edge\Application\msedge.exe)",
                                          R"(Google\Chrome\Application\chrome.exe)"};
  static const char* const kBases[] = {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"};
  std::vector<std::string> out;
  for (const char* browser : kBrowsers) {
    // Edge is listed under every known base before Chrome; with only ProgramFiles set, the result
    // is two paths.
    for (const char* base : kBases) {
      std::string dir = env(base);
      if (dir.empty()) continue;
      if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
      out.push_back(dir + browser);
    }
  }
  return out;
}

}  // namespace orva::platform
