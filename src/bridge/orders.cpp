// Placeholder until the push loop lands.
#include "bridge/bridge.h"
namespace orva::bridge {
void Bridge::pushLoop(const ContextPtr& ctx) { ctx->wait(); }
}  // namespace orva::bridge
