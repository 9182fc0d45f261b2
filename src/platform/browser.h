// Opening a web page for the operator: in an application window of an installed browser where the
// platform offers one, else in the default browser.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orva::platform {

using EnvLookup = std::function<std::string(const std::string& name)>;

// Candidate browser programs of a Windows machine, in the order they are tried (at most six).
std::vector<std::string> windowsAppBrowsers(const EnvLookup& env);

// Opens the URL; the error says why no program could be started.
Status openBrowser(const std::string& url);

}  // namespace orva::platform
