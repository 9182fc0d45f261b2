#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "updater/tls_server.h"
#include "updater/updater.h"

namespace orva::updater {
namespace {

using testing::SigningKey;

TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> parts;  // empty: invalid
  };
  const Case cases[] = {
      {"1.7.5", {1, 7, 5}},
      {" 2.0\n", {2, 0}},
      {"1.07", {1, 7}},
      {"000000.999999.1.0", {0, 999999, 1, 0}},
      {"3", {3}},
      {"v1.2", {}},
      {"1..2", {}},
      {"1.2.3.4.5", {}},
      {"1234567", {}},
      {"", {}},
      {"   ", {}},
      {"1.2-beta", {}},
      {"1.2.", {}},
      {"+1.2", {}},
      {"1. 2", {}},
      {"١.2", {}},  // a digit of another script is not an ASCII digit
  };
  for (const auto& c : cases) {
    auto v = parseVersion(c.text);
    if (c.parts.empty()) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), "invalid version") << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->parts, c.parts) << c.text;
    }
  }
  EXPECT_EQ(parseVersion("01.007.0")->text(), "1.7.0");
}

TEST(IsNewer, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.7.5", "1.7.5.0", false}, {"1.7.5.0", "1.7.5", false}, {"1.10", "1.9", true},
      {"1.9", "1.10", false},      {"2", "1.99.99.99", true},   {"1.7.6", "1.7.5", true},
      {"1.7.5", "1.7.5", false},   {"1.8", "x", false},         {"x", "1.8", false},
      {"1.7.5.1", "1.7.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

class VerifyManifestTest : public ::testing::Test {
 protected:
  SigningKey key;
  const std::string manifest =
      R"({"version":"1.8.0","files":{"windows":{"url":"https://h/w.exe","sha256":"AB","size":5},)"
      R"("linux":{"url":"https://h/l","sha256":"cd","size":7}},"extra":1})";
};

TEST_F(VerifyManifestTest, AcceptsSignatureWithLineBreakAndDecodesAfterwards) {
  auto m = verifyManifest(manifest, key.sign(manifest) + "\r\n", {key.publicKey});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.8.0");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files.at("windows").url, "https://h/w.exe");
  EXPECT_EQ(m->files.at("linux").size, 7);
}

TEST_F(VerifyManifestTest, MalformedSignatures) {
  std::string sig = *base64Decode(key.sign(manifest));
  for (const std::string& text : {base64Encode(sig.substr(0, 63)), base64Encode(sig + "x"), std::string("not base64!"),
                                  std::string(""), key.sign(manifest).substr(1)}) {
    auto m = verifyManifest(manifest, text, {key.publicKey});
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message(), "manifest signature: malformed") << text;
  }
}

TEST_F(VerifyManifestTest, OneChangedByteOrOtherKeyFails) {
  SigningKey other;
  std::string sig = key.sign(manifest);
  std::string spaced = manifest + " ";
  std::string flipped = manifest;
  flipped[10] ^= 1;
  for (const auto& [bytes, keys] : {std::pair{spaced, std::vector{key.publicKey}},
                                    std::pair{flipped, std::vector{key.publicKey}},
                                    std::pair{manifest, std::vector{other.publicKey}},
                                    std::pair{manifest, std::vector<std::string>{}}}) {
    auto m = verifyManifest(bytes, sig, keys);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "manifest signature: verification failed");
  }
}

TEST_F(VerifyManifestTest, SkipsKeysOfOtherLengths) {
  SigningKey other;
  std::string shortKey = key.publicKey.substr(0, 31);
  auto m = verifyManifest(manifest, key.sign(manifest), {shortKey, other.publicKey, key.publicKey + "x", key.publicKey});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.8.0");
}

TEST_F(VerifyManifestTest, SignedButUndecodableManifest) {
  for (const std::string& bytes : {std::string("{\"version\":1}"), std::string("[1,2"),
                                   std::string(R"({"version":"1","files":{"linux":{"size":"5"}}})")}) {
    auto m = verifyManifest(bytes, key.sign(bytes), {key.publicKey});
    ASSERT_FALSE(m) << bytes;
    EXPECT_THAT(m.error().message(), ::testing::StartsWith("manifest: ")) << bytes;
    EXPECT_NE(m.error().cause(), nullptr);
  }
}

TEST(DecodePublicKeys, KeepsOnly32ByteEntries) {
  SigningKey a, b;
  std::string list = " " + base64Encode(a.publicKey) + " ;" + base64Encode(a.publicKey.substr(0, 31)) +
                     ";not-base64;;" + base64Encode(b.publicKey);
  EXPECT_EQ(decodePublicKeys(list), (std::vector{a.publicKey, b.publicKey}));
  EXPECT_TRUE(decodePublicKeys("").empty());
}

}  // namespace
}  // namespace orva::updater
