// The console's routes for the trusted web origins of the card reader: the service owns them,
// since config.json is the service's, and registers them through the console's guard.
//   GET  /bridge/api/card/origins         {"allowed":[{origin,builtin}],"refused":[{origin,last,count}]}
//   POST /bridge/api/card/origins/allow   {"origin":"https://..."} → {status,message}
//   POST /bridge/api/card/origins/remove  {"origin":"https://..."} → {status,message}
// Thread-safety: the handlers may run at once; ReaderOrigins serialises the changes.
#pragma once

#include "bridge/console/frame.h"
#include "service/reader_origins.h"

namespace orva::service {

// origins must outlive the route table's use.
void registerOriginRoutes(bridge::console::Routes& routes, ReaderOrigins& origins);

}  // namespace orva::service
