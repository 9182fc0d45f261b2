// Placeholder until the worklist lands.
#include "bridge/bridge.h"
namespace orva::bridge {
void Bridge::runMWL(const ContextPtr& ctx, const XrayConfig&) { ctx->wait(); }
}  // namespace orva::bridge
