// A stand-in for the cloud clinic platform's REST API, for tests and demos. It serves every
// endpoint the bridge's cloud client uses, in the platform's JSON envelope, on a loopback port,
// from in-memory data (a fixture), checks the account keys and access tokens the way the platform
// does, records every request it receives, and can be told to misbehave (HTTP 429/500, refusals,
// answers that are not JSON, slow or oversized answers). Thread-safe; owns nothing outside itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace orva::cloudstandin {

// The customer of a queue; every check of the queue is answered with these fields.
struct Customer {
  std::string id, prefix, firstName, lastName, firstNameEn, lastNameEn, gender, birthdate;
};

struct Check {
  int id = 0;
  int typeID = 2;  // 2 laboratory, 3 X-ray
  std::string code, name, value, unit, method, flag;
  int directionID = 0;
  std::string directionDetail, specimenCode, defaultDirection, upload, xrayTextDetail, datetime, modality;
};

struct Queue {
  int id = 0;
  std::string code;    // leading part of every tube barcode of the queue
  std::string status;  // "pending", "partial", "complete"; recomputed when results are saved
  std::string date;    // YYYY-MM-DD ("today" in a fixture file: the local date when loaded)
  Customer customer;
  int labAnalystID = 0, labInspectorID = 0, xrayAnalystID = 0, xrayInspectorID = 0;
  std::vector<Check> checks;

  int done() const;  // checks with a value
};

struct StaffRow {
  int id = 0;
  std::string name;
};

struct CatalogEntry {
  std::string code, name, unit;
  int typeID = 2;
  int categoryID = 0;
  bool active = true;
};

struct Keys {
  std::string publicKey, privateKey;
  std::string oauthBearer;  // when set, the bearer a login must carry instead of the public key
};

struct Fixture {
  Keys keys;
  std::vector<Queue> queues;
  std::vector<StaffRow> medtechUsers, allUsers;
  std::vector<CatalogEntry> catalog;
};

// The JSON form is in tools/cloud/fixture.json.
Result<Fixture> parseFixture(std::string_view json);
Result<Fixture> loadFixture(const std::string& path);

// One way of misbehaving, applied to the next `times` requests whose path starts with `path`.
struct Fault {
  enum class Kind {
    httpStatus,  // the HTTP status with a plain-text body, no envelope
    refusal,     // HTTP 200, status false with the message
    notJSON,     // HTTP 200 with an HTML page
    slow,        // the normal answer, after delay (or when the server closes)
    huge,        // HTTP 200 with a valid envelope larger than 16 MiB
    answer,      // the status and body exactly as given
  };
  Kind kind = Kind::httpStatus;
  std::string path;  // "" matches every request
  int status = 0;
  std::string text;  // refusal: the message; answer: the body
  std::chrono::milliseconds delay{0};
  int times = 1;  // 0 or less: until clearFaults()

  static Fault http(int status, std::string path = "");
  static Fault refusal(std::string message, std::string path = "");
  static Fault notJSON(std::string path = "");
  static Fault slow(std::chrono::milliseconds delay, std::string path = "");
  static Fault huge(std::string path = "");
  static Fault answer(int status, std::string body, std::string path = "");
  Fault& repeat(int n) {
    times = n;
    return *this;
  }
};

// A request as it arrived (recorded before it is answered).
struct RecordedRequest {
  std::string method, path, query;
  net::Headers headers;
  std::string body;

  std::string header(std::string_view name) const;
};

class CloudStandIn {
 public:
  explicit CloudStandIn(Fixture data = {});
  ~CloudStandIn();  // stops
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  // Listens on 127.0.0.1 (port 0 picks a free one) and serves on a task of its own.
  Status start(int port = 0);
  // Closes at once; requests being answered are dropped. Safe to repeat.
  void stop();
  // "http://127.0.0.1:PORT", the base URL to give the client.
  std::string url() const;
  int port() const;

  void setKeys(std::string publicKey, std::string privateKey, std::string oauthBearer = "");
  // Every token issued so far is refused from now on with "Token expired".
  void expireToken();
  // The most recently issued access token ("" before the first login).
  std::string lastToken() const;

  void injectFault(Fault f);
  void clearFaults();

  std::vector<RecordedRequest> requests() const;
  // Only those whose path starts with pathPrefix.
  std::vector<RecordedRequest> requests(std::string_view pathPrefix) const;
  void clearRequests();
  // Called (on the server's task) with each request as it arrives.
  void onRequest(std::function<void(const RecordedRequest&)> fn);
  // The most requests that were being answered at the same moment.
  int maxConcurrent() const;

  void setData(Fixture data);  // keys included
  void addQueue(Queue q);
  std::vector<Queue> queues() const;
  std::optional<Queue> queue(int id) const;
  void setStaff(std::vector<StaffRow> medtechUsers, std::vector<StaffRow> allUsers);
  void setCatalog(std::vector<CatalogEntry> entries);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace orva::cloudstandin
