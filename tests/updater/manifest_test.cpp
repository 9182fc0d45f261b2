/*
 * Checks the parts of the updater that need no server: reading and comparing versions, verifying a
 * signed manifest and decoding the list of public keys. The test signer is itself compared with
 * published vectors, because the manifest tests rely on its signatures. Those tests sign a text,
 * alter the text, the signature or the keys, and tell by the error message which stage refused it:
 * the signature's form, its verification, or the JSON decoding that comes last.
 */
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
  // Valid is one to four parts of one to six ASCII digits each, with white space allowed only
  // around the whole. Leading zeros don't change a part's value, so 1.07 gives 1 and 7.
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
  // The text is rebuilt from the parsed numbers: 01.007.0 becomes 1, 7, 0 and then 1.7.0, with the
  // last zero kept.
  EXPECT_EQ(parseVersion("01.007.0")->text(), "1.7.0");
}

TEST(IsNewer, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts compare as numbers, so 1.10 is newer than 1.9 although it sorts lower as text. Missing
  // parts count as zero. A version that can't be parsed, on either side, gives false, so it never
  // leads to an update.
  const Case cases[] = {
      {"1.7.5", "1.7.5.0", false}, {"1.7.5.0", "1.7.5", false}, {"1.10", "1.9", true},
      {"1.9", "1.10", false},      {"2", "1.99.99.99", true},   {"1.7.6", "1.7.5", true},
      {"1.7.5", "1.7.5", false},   {"1.8", "x", false},         {"x", "1.8", false},
      {"1.7.5.1", "1.7.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The tests' signer against RFC 8032 (7.1, TEST 1 and TEST 2): key and signature bytes exact.
TEST(SigningKey, MatchesTheRfcVectors) {
  // All four are in hex. The first message is empty and the second is the single byte 0x72.
  struct Case {
    std::string seed, publicKey, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    // The decoded seed must have 32 bytes, or the constructor throws.
    SigningKey k(*hexDecode(c.seed));
    EXPECT_EQ(k.publicKey, *hexDecode(c.publicKey)) << c.seed;
    EXPECT_EQ(k.signRaw(*hexDecode(c.message)), *hexDecode(c.signature)) << c.seed;
  }
}

class VerifyManifestTest : public ::testing::Test {
 protected:
  SigningKey key;
  // The two literals join into one string, and these exact bytes are what gets signed. The unknown
  // field extra must not make decoding fail.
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
  // The signatures have 63 bytes, 65 bytes, characters outside base64, nothing at all, and a
  // length base64 can't have, as the first character is cut off.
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
  // Turns the colon after the version key into a semicolon. The text is then no longer JSON, yet
  // the error is still the signature's, which shows that nothing is decoded before verification.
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
  // Keys of 31 and 33 bytes are passed over, and a well-formed key that doesn't match doesn't end
  // the search: the fourth one verifies.
  auto m = verifyManifest(manifest, key.sign(manifest), {shortKey, other.publicKey, key.publicKey + "x", key.publicKey});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "1.8.0");
}

TEST_F(VerifyManifestTest, SignedButUndecodableManifest) {
  // A number as version, a cut-off array and a string as size, each correctly signed, so only the
  // decoder can object.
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
  // Blanks around an entry are dropped. The 31-byte key, the entry that isn't base64 and the empty
  // one are left out without an error, and the order of the rest is kept.
  std::string list = " " + base64Encode(a.publicKey) + " ;" + base64Encode(a.publicKey.substr(0, 31)) +
                     ";not-base64;;" + base64Encode(b.publicKey);
  EXPECT_EQ(decodePublicKeys(list), (std::vector{a.publicKey, b.publicKey}));
  EXPECT_TRUE(decodePublicKeys("").empty());
}

}  // namespace
}  // namespace orva::updater
