/*
 * Runs a DICOM association from its request to its end. A place under the association limit is
 * taken while the request is being answered and given back when the conversation stops. Messages
 * are then received one at a time: a C-ECHO is answered directly, while a C-FIND identifier is
 * parsed and passed to the handler, which answers through a reply object bound to that message.
 * Answers collect in the association's queue, so a C-FIND must reach its final status, which
 * flushes them, before the loop receives again. The count of open associations is shared by the
 * connections and changes only under the mutex.
 */
#include "bridge/worklist/dicom_server.h"

#include <fmt/format.h>

#include <optional>

namespace orva::bridge::dicom {
namespace {

// "%v" of an optional error: its text, or "<nil>" for none.
std::string errText(const Error* e) { return e ? e->message() : "<nil>"; }

// The answers of one C-FIND on an association.
class AssocReply final : public FindReply {
 public:
  AssocReply(DcmAssoc& assoc, uint8_t ctxID, uint16_t messageID)
      : assoc_(assoc), ctxID_(ctxID), messageID_(messageID) {}

  // Pending answers are queued and go out in batches; the final status flushes them.
  bool pending(std::string_view dataSet) override {
    if (broken_ || finished_) return false;
    // The command set must precede its data set. If queueing the command fails, the data set is
    // not queued and the failure sticks for this reply.
    broken_ = !respond(kDataSetPresent, kStatusPending) || !assoc_.queue(ctxID_, false, dataSet);
    return !broken_;
  }
  bool success() override { return finish(kStatusSuccess); }
  bool finish(uint16_t status) {
    // A second final status is not sent. The server can therefore call success() after a handler
    // that already did, and gets true unless the association broke.
    if (broken_ || finished_) return !broken_;
    finished_ = true;
    broken_ = !respond(kNoDataSet, status) || !assoc_.flush();
    return !broken_;
  }
  bool broken() const { return broken_; }
  bool finished() const { return finished_; }

 private:
  bool respond(uint16_t dataSetType, uint16_t status) {
    return static_cast<bool>(assoc_.queue(
        ctxID_, true, buildCommand(kModalityWorklistFindUID, kCFindRSP, messageID_, dataSetType, status)));
  }

  DcmAssoc& assoc_;
  const uint8_t ctxID_;
  const uint16_t messageID_;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace

Server::Server(FindHandler& handler, std::string aeTitle, std::function<void(std::string_view)> log,
               size_t maxAssociations)
    : handler_(handler), aeTitle_(std::move(aeTitle)), log_(std::move(log)), maxAssociations_(maxAssociations) {}

void Server::log(std::string_view line) const {
  if (log_) log_(line);
}

bool Server::admit() {
  MutexLock lock(mu_);
  // Test and increment share one lock, so two requests cannot both take the last place.
  if (open_ >= maxAssociations_) return false;
  ++open_;
  return true;
}

void Server::leave() {
  MutexLock lock(mu_);
  --open_;
}

void Server::serve(const ContextPtr& ctx, net::TcpConn& conn) {
  // A modality's DICOM stack may send a message in several small writes and, with Nagle on, hold
  // back the later ones until the first is acknowledged.
  conn.ackAtOnce();
  serve(ctx, std::make_shared<ConnPort>(conn), conn.remoteAddr());
  conn.close();
}

void Server::serve(const ContextPtr& ctx, std::shared_ptr<PDUPort> port, std::string_view peer) {
  // Gives the association's place back however the conversation ends.
  struct Slot {
    Server* server = nullptr;
    ~Slot() {
      if (server) server->leave();
    }
  } slot;
  auto assoc = acceptAssociation(std::move(port), aeTitle_, [&] {
    if (!admit()) return false;
    // Set only once admitted, so a refused request gives back no place, while an association that
    // fails after admission still does.
    slot.server = this;
    return true;
  });
  if (!assoc) {
    log(fmt::format("{}: association: {}", peer, assoc.error()));
    return;
  }
  converse(ctx, *assoc);
}

void Server::converse(const ContextPtr& ctx, DcmAssoc& assoc) {
  for (;;) {
    auto msg = assoc.receive();
    if (!msg) return;
    auto pc = assoc.contexts.find(msg->ctxID);
    if (pc == assoc.contexts.end()) return;
    const bool explicitVR = pc->second.explicitVR;
    // A missing command field becomes 0, which matches neither command below and so ends the
    // association.
    const uint16_t field = elemUint16(msg->command, kTagCommandField).value_or(0);
    const uint16_t messageID = elemUint16(msg->command, kTagMessageID).value_or(0);

    if (field == kCEchoRQ) {
      if (!assoc.send(msg->ctxID, true, buildCommand(kVerificationUID, kCEchoRSP, messageID, kNoDataSet, kStatusSuccess))) {
        return;
      }
      handler_.echoed(assoc.calling);
      continue;
    }
    if (field != kCFindRQ || pc->second.abstract != kModalityWorklistFindUID) return;

    AssocReply reply(assoc, msg->ctxID, messageID);
    auto identifier = parseElems(msg->dataset, explicitVR);
    if (!identifier) {
      log(fmt::format("{}: C-FIND failed: {} {}", assoc.calling, errText(&identifier.error()), errText(nullptr)));
      if (!reply.finish(kStatusUnableToProcess)) return;
      continue;
    }
    const FindRequest request{ctx, assoc.calling, std::move(identifier->elems), explicitVR};
    const Status found = handler_.find(request, reply);
    // Checked before the handler's result: on a broken association no status could be delivered,
    // not even a failure.
    if (reply.broken()) return;
    if (!found) {
      log(fmt::format("{}: C-FIND failed: {} {}", assoc.calling, errText(nullptr), errText(&found.error())));
      if (!reply.finish(kStatusUnableToProcess)) return;
      continue;
    }
    if (!reply.success()) return;
  }
}

}  // namespace orva::bridge::dicom
