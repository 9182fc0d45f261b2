// The frame's own routes: the page, fonts, logo and icon, and the state, config and test calls.
#include "bridge/console/console.h"

namespace orva::bridge::console {

void Console::registerFrame(Routes& routes) { (void)routes; }

}  // namespace orva::bridge::console
