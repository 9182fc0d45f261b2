/*
 * Tests how the updater fetches a signed manifest, against a local TLS server that records the
 * requests it gets. The fixture points the options at that server and its test key; each test then
 * serves a manifest and signature, or something broken in their place, and calls fetchManifest()
 * or checkOnce(). Exact error texts show which stage refused, and the recorded requests show how
 * far the updater went before it stopped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "updater/internal.h"
#include "updater/tls_server.h"

namespace orva::updater {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Reply;

// Inside this namespace a plain testing:: means the program's own helpers, so GoogleTest's names
// need the leading ::. The members declared at the end of the class are built before the
// constructor body runs, which is why it can already use server and key.
class FetchTest : public ::testing::Test {
 protected:
  FetchTest() {
    // Copied into an object that can be changed, because client points to a const HTTPClient and
    // caFile has to be set first.
    auto c = std::make_shared<HTTPClient>(*newHTTPClient());
    c->caFile = server.caFile();
    client = c;
    o.currentVersion = "1.7.5";
    o.manifestURL = server.url("/latest.json");
    o.publicKeys = {key.publicKey};
    o.httpClient = client;
  }

  // The suffix is added after signing, so it changes the length of the signature file but not what
  // was signed.
  void publish(const std::string& manifest, const std::string& sigSuffix = "\n") {
    server.serve("/latest.json", manifest);
    server.serve("/latest.json.sig", key.sign(manifest) + sigSuffix);
  }

  // Each of /{prefix}N answers with a relative redirect to /{prefix}N-1; /{prefix}1 goes to target.
  void redirectChain(const std::string& prefix, int hops, const std::string& target) {
    for (int i = 1; i <= hops; ++i) {
      std::string next = i == 1 ? target : "/" + prefix + std::to_string(i - 1);
      // next is captured by value: the handler runs later, when this turn of the loop is over.
      server.route("/" + prefix + std::to_string(i), [next] { return Reply{302, "", next}; });
    }
  }

  testing::TlsServer server;
  testing::SigningKey key;
  std::shared_ptr<const HTTPClient> client;
  Options o;
  // Newer than the currentVersion of 1.7.5, but with no files to install.
  const std::string manifest = R"({"version":"1.8.0","files":{}})";
};

TEST_F(FetchTest, FetchesAndVerifiesWithItsHeaders) {
  publish(manifest);
  auto got = fetchManifest(Context::background(), o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->manifest.version, "1.8.0");
  EXPECT_EQ(got->userAgent, std::string("RUDORuduReader/1.7.5 (") + kPlatform + ")");
  // Compares pointers: the result must carry the very client from the options, not a copy.
  EXPECT_EQ(got->client, client);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/latest.json");
  EXPECT_EQ(seen[1].path, "/latest.json.sig");
  for (const auto& s : seen) {
    EXPECT_EQ(s.userAgent, got->userAgent);
    EXPECT_EQ(s.cacheControl, "no-cache");
  }
}

// Checks both sides of each limit: 65536 bytes of manifest pass and 65537 fail, 1024 bytes of
// signature pass and 1025 fail.
TEST_F(FetchTest, SizeLimits) {
  // Padding with white space keeps the document valid JSON and its signature exact.
  auto padded = [&](std::size_t size) { return manifest + std::string(size - manifest.size(), ' '); };
  struct Case {
    std::string manifest;
    std::string sigSuffix;
    std::string error;  // empty: accepted
  };
  // Signed here only for its length: 1024 - sig.size() spaces after the signature fill the file to
  // exactly 1024 bytes.
  const std::string sig = key.sign(manifest);
  const Case cases[] = {
      {padded(65536), "\n", ""},
      {padded(65537), "\n", "fetch manifest: response too large"},
      {manifest, std::string(1024 - sig.size(), ' '), ""},
      {manifest, std::string(1025 - sig.size(), ' '), "fetch signature: response too large"},
  };
  for (const auto& c : cases) {
    server.serve("/latest.json", c.manifest);
    // Signs the padded text, so that an oversized manifest has a matching signature and only its
    // size can be the reason for refusal.
    server.serve("/latest.json.sig", key.sign(c.manifest) + c.sigSuffix);
    auto got = fetchManifest(Context::background(), o);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(FetchTest, RefusedBeforeAnyRequest) {
  publish(manifest);
  struct Case {
    std::function<void(Options&)> change;
    std::string error;
  };
  const std::string httpURL = server.httpURL("/latest.json");
  // The second URL has the right scheme but no host and gets the same message as a wrong scheme.
  // An empty URL or an empty key list counts as missing configuration instead.
  const Case cases[] = {
      {[&](Options& x) { x.manifestURL = httpURL; }, "URL must be https: \"" + httpURL + "\""},
      {[](Options& x) { x.manifestURL = "https:///latest.json"; }, "URL must be https: \"https:///latest.json\""},
      {[](Options& x) { x.manifestURL = "ftp://h/latest.json"; }, "URL must be https: \"ftp://h/latest.json\""},
      {[](Options& x) { x.manifestURL = ""; }, "updater is not configured (no public key / manifest URL)"},
      {[](Options& x) { x.publicKeys.clear(); }, "updater is not configured (no public key / manifest URL)"},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so one broken option does not carry over into the next case.
    Options x = o;
    c.change(x);
    auto got = fetchManifest(Context::background(), x);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(server.requests().empty());
  // The scheme is compared without regard to case.
  EXPECT_TRUE(requireHTTPS("HTTPS://example.org/x"));
}

TEST_F(FetchTest, FourRedirectsPassFiveFail) {
  publish(manifest);
  redirectChain("a", 4, "/latest.json");
  redirectChain("b", 5, "/latest.json");
  // redirectChain() covers only the numbered paths, so the signature address beside /a4 needs a
  // redirect of its own. /b5 needs none, as its manifest fetch already fails.
  server.route("/a4.sig", [] { return Reply{301, "", "/latest.json.sig"}; });

  o.manifestURL = server.url("/a4");
  auto got = fetchManifest(Context::background(), o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->manifest.version, "1.8.0");

  // The server's list still holds the requests of the first fetch, so only the difference counts:
  // /b5, /b4, /b3, /b2 and /b1.
  auto before = server.requests().size();
  o.manifestURL = server.url("/b5");
  got = fetchManifest(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("fetch manifest: "));
  EXPECT_THAT(got.error().message(), EndsWith(": too many redirects"));
  EXPECT_EQ(server.requests().size() - before, 5u);  // the fifth redirect is never requested
}

TEST_F(FetchTest, RedirectToHttpRefused) {
  publish(manifest);
  std::string target = server.httpURL("/latest.json");
  server.route("/moved", [target] { return Reply{307, "", target}; });
  o.manifestURL = server.url("/moved");
  auto got = fetchManifest(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("fetch manifest: "));
  EXPECT_THAT(got.error().message(), EndsWith(": redirect to non-https URL refused"));
  EXPECT_THAT(got.error().message(), HasSubstr(target));
  // The one request is /moved itself; after the refusal no signature was asked for.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Walks through the stages in order: the manifest's status, the signature's status, then the
// verification. Each step repairs what stopped the one before, so the next error can show.
TEST_F(FetchTest, StatusErrors) {
  server.route("/latest.json", [] { return Reply{500, "boom", ""}; });
  auto got = fetchManifest(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "fetch manifest: HTTP 500");

  server.serve("/latest.json", manifest);  // no .sig: the ordinary 404
  got = fetchManifest(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "fetch signature: HTTP 404");

  // A genuine signature by the right key, but over a text one space longer, so only the comparison
  // with the served manifest can fail.
  server.serve("/latest.json.sig", key.sign(manifest + " "));
  got = fetchManifest(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "manifest signature: verification failed");
}

TEST_F(FetchTest, UntrustedCertificateFails) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows trusts the test certificate through the root store, for every client";
#endif
  publish(manifest);
  // Replaces the fixture's client, the one with caFile set; everything served is valid, so the
  // certificate is the only obstacle.
  o.httpClient = newHTTPClient();  // the system's authorities do not know the test certificate
  auto got = fetchManifest(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("fetch manifest: Get \"" + o.manifestURL + "\": "));
}

TEST_F(FetchTest, CanceledContextStopsTheRequest) {
  publish(manifest);
  auto ctx = Context::withCancel(Context::background());
  // Cancelled before the fetch begins, so the outcome does not depend on timing.
  ctx->cancel();
  auto got = fetchManifest(ctx, o);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::canceled)) << got.error().message();
}

TEST_F(FetchTest, CheckOnceHonoursTheMarkerFileUnlessManual) {
  publish(manifest);
  testing::TempDir dir;
  o.disableFile = dir.file("no-auto-update");
  // Creates an empty file; its presence alone has to hold back the automatic check.
  std::ofstream(o.disableFile).close();
  o.dir = dir.file("update");

  auto got = checkOnce(Context::background(), o);
  // Two layers: got says whether the check ran without error, *got is its answer. Being held back
  // is a success with the answer false.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_TRUE(server.requests().empty());

  o.manual = true;  // the manifest names 1.8.0 but offers no installer: a request, no install
  got = checkOnce(Context::background(), o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  // The marker file is still there, so manual alone made the difference. The count was zero
  // before, and the two requests are the manifest and its signature.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Nothing is published here, so a request would end in an HTTP error; the version message and the
// empty request list show that the version is checked first.
TEST_F(FetchTest, CheckOnceRefusesABadCurrentVersion) {
  o.currentVersion = "dev";
  auto got = checkOnce(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "current version \"dev\": invalid version");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orva::updater
