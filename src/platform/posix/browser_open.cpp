#include "platform/browser.h"
#include "platform/process.h"

namespace orva::platform {

// The desktop's own choice of browser; the desktop decides whether it opens a window or a tab.
Status openBrowser(const std::string& url) { return startDetached("xdg-open", {url}); }

}  // namespace orva::platform
