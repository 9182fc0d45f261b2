// The worklist's DICOM server loop: one association per connection, C-ECHO answered here, each
// C-FIND handed to a FindHandler (the business side, one method) whose matches go back as pending
// answers followed by the final status, or status 0xA700 when it cannot answer. Owns the limit of
// concurrent associations (requests beyond it get an A-ASSOCIATE-RJ). Owns no listener (the caller's
// listen loop brings the connections) and no worklist logic.
//
// Thread-safety:
//  1. serve() runs on many connection tasks at once; the handler is called from all of them, so it
//     must be safe to call concurrently.
//  2. A Server must outlive every serve() call on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "bridge/worklist/dicom.h"
#include "net/tcp.h"

namespace orva::bridge::dicom {

inline constexpr size_t kMaxAssociations = 16;

struct FindRequest {
  ContextPtr ctx;                   // ends when the server's task ends
  std::string calling;              // the modality's AE title, trimmed; may be empty
  std::vector<DcmElem> identifier;  // the query keys, parsed
  bool explicitVR = false;          // the VR mode answer data sets must use
};

// The answers of one C-FIND, written to the peer as they are given. Each returns false once the
// association has failed; the handler should then stop.
class FindReply {
 public:
  // A pending answer (status 0xFF00) carrying this data set.
  virtual bool pending(std::string_view dataSet) = 0;
  // The final success (status 0x0000). The server sends it when the handler returns without.
  virtual bool success() = 0;

 protected:
  ~FindReply() = default;
};

class FindHandler {
 public:
  virtual ~FindHandler() = default;
  // Answers one C-FIND through reply. An error means it cannot be answered: the server logs it and
  // sends status 0xA700 instead of the final success.
  virtual Status find(const FindRequest& request, FindReply& reply) = 0;
  // Bookkeeping after a C-ECHO from this AE title was answered.
  virtual void echoed(std::string_view calling) = 0;
};

class Server {
 public:
  // log receives one line per failed association or unanswerable query (no tag); may be empty.
  Server(FindHandler& handler, std::string aeTitle, std::function<void(std::string_view)> log,
         size_t maxAssociations = kMaxAssociations);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves one connection: the association, then C-ECHO and C-FIND until the peer releases or
  // aborts, an error, or a command we do not serve. Closes conn before returning.
  void serve(const ContextPtr& ctx, net::TcpConn& conn) EXCLUDES(mu_);
  // The same over any port; peer names the connection in the log.
  void serve(const ContextPtr& ctx, std::shared_ptr<PDUPort> port, std::string_view peer) EXCLUDES(mu_);

 private:
  bool admit() EXCLUDES(mu_);
  void leave() EXCLUDES(mu_);
  void converse(const ContextPtr& ctx, DcmAssoc& assoc);
  void log(std::string_view line) const;

  // Constant after construction.
  FindHandler& handler_;
  const std::string aeTitle_;
  const std::function<void(std::string_view)> log_;
  const size_t maxAssociations_;

  mutable Mutex mu_;
  size_t open_ GUARDED_BY(mu_) = 0;  // associations accepted and not yet ended
};

}  // namespace orva::bridge::dicom
