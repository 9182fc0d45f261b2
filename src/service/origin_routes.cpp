/*
 * Serves the console's list of web origins and the two changes to it. The listing copies the
 * allowed and refused entries of ReaderOrigins into row structs, whose jsonFields overloads name
 * the JSON keys, and writes them as one object. Both changes parse the same one-field body, pass
 * its text to ReaderOrigins and answer with the outcome and a Thai sentence. No state is kept
 * here, so each request sees what ReaderOrigins holds then.
 */
#include "service/origin_routes.h"

namespace orva::service {
namespace {

namespace console = bridge::console;

struct AllowedRow {
  std::string origin;
  bool builtIn = false;
};
// Found through the row type's own namespace, so it must stay beside the struct; the key is
// "builtin", all lower case, unlike the member.
constexpr auto jsonFields(jsonx::Tag<AllowedRow>) {
  return jsonx::fields(jsonx::field("origin", &AllowedRow::origin), jsonx::field("builtin", &AllowedRow::builtIn));
}

struct RefusedRow {
  std::string origin;
  std::string last;  // local time of the latest refusal, "YYYY-MM-DD HH:MM:SS"
  int count = 0;
};
constexpr auto jsonFields(jsonx::Tag<RefusedRow>) {
  return jsonx::fields(jsonx::field("origin", &RefusedRow::origin), jsonx::field("last", &RefusedRow::last),
                       jsonx::field("count", &RefusedRow::count));
}

struct OriginsView {
  std::vector<AllowedRow> allowed;
  std::vector<RefusedRow> refused;
};
constexpr auto jsonFields(jsonx::Tag<OriginsView>) {
  return jsonx::fields(jsonx::field("allowed", &OriginsView::allowed), jsonx::field("refused", &OriginsView::refused));
}

struct OriginBody {
  std::string origin;
};
constexpr auto jsonFields(jsonx::Tag<OriginBody>) { return jsonx::fields(jsonx::field("origin", &OriginBody::origin)); }

}  // namespace

void registerOriginRoutes(console::Routes& routes, ReaderOrigins& origins) {
  routes.api("card/origins", console::Access::read, [&origins](const net::Request&, net::Response& res) {
    OriginsView view;
    for (auto& a : origins.allowed()) view.allowed.push_back({std::move(a.origin), a.builtIn});
    for (auto& r : origins.refused()) view.refused.push_back({std::move(r.origin), localDateTime(r.last), r.count});
    console::writeJSON(res, view);
  });
  routes.api("card/origins/allow", console::Access::write, [&origins](const net::Request& req, net::Response& res) {
    OriginBody body;
    if (!console::readJSON(req, body)) return console::replyBadBody(res);
    // Used for the message only: allow gets the text as sent, and text that normalOrigin rejects
    // is quoted unchanged.
    auto normal = normalOrigin(body.origin);
    console::reply(res, origins.allow(body.origin),
                   fmt::format("อนุญาตให้ {} อ่านบัตรประชาชนแล้ว", normal.value_or(body.origin)));
  });
  routes.api("card/origins/remove", console::Access::write, [&origins](const net::Request& req, net::Response& res) {
    OriginBody body;
    if (!console::readJSON(req, body)) return console::replyBadBody(res);
    auto normal = normalOrigin(body.origin);
    // The sentence is built before the outcome is known, so reply gets both.
    console::reply(res, origins.remove(body.origin),
                   fmt::format("ยกเลิกการอนุญาต {} แล้ว", normal.value_or(body.origin)));
  });
}

}  // namespace orva::service
