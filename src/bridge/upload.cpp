// Placeholder until the upload loop lands.
#include "bridge/bridge.h"
namespace orva::bridge {
void Bridge::uploadLoop(const ContextPtr& ctx) { ctx->wait(); }
}  // namespace orva::bridge
