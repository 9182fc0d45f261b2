/*
 * Checks ed25519Verify from three sides: published vectors must pass, altered inputs must be
 * refused, and outside Windows the verdicts must match OpenSSL's on fresh keys. Keys, signatures
 * and messages are std::string objects holding raw bytes, so zero bytes count like any others. The
 * bad inputs are derived from good ones by helpers that return changed copies, which leaves the
 * original ready for the next case.
 */
#include "base/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

#ifndef _WIN32
#include <openssl/evp.h>

#include <memory>
#include <random>
#endif

namespace orva {
namespace {

// Bad hex records a failure and yields an empty string instead of stopping the test, so the
// remaining vectors are still built.
std::string unhex(std::string_view text) {
  auto bytes = hexDecode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or("");
}

// The three strings hold decoded bytes, not hex; name only labels failure messages.
struct Vector {
  const char* name;
  std::string key, message, signature;
};

// The test vectors of RFC 8032, section 7.1 (TEST 1, 2, 3 and the 1023-byte "TEST 1024").
std::vector<Vector> rfcVectors() {
  return {
      {"TEST 1", unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), "",
       unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
      {"TEST 2", unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), unhex("72"),
       unhex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
      {"TEST 3", unhex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), unhex("af82"),
       unhex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
      {"TEST 1024", unhex("278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"),
       unhex(
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
       "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
       "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
       "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
       "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
       "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
       "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
       "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
       "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
       "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
       "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
       "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
       "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
       "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
       "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
       "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
       "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
       "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
       "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
       "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
       "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
       "c60c905c15fc910840b94c00a0b9d0"),
       unhex("0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03")},
  };
}

// Bits count from the lowest bit of byte 0: bit 10 is in byte 10 / 8 = 1 under the mask 1 << 2 =
// 0x04. The bit must be below size * 8, so an empty string has no valid argument.
std::string flipBit(std::string bytes, std::size_t bit) {
  bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
  return bytes;
}

// S + L: the same point equation holds, so only the range check on S refuses it.
std::string withScalarPlusOrder(std::string signature) {
  // L, the order of the base point, lowest byte first like S in the signature. The last byte,
  // 0x10, stands for 2^252.
  static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  unsigned carry = 0;
  // S fills bytes 32 to 63, and R before it stays as it is. In TEST 1 the first step adds 0x5f +
  // 0xed = 0x14c, which stores 0x4c and carries 1; the next adds 0xb8 + 0xd3 + 1 = 0x18c, which
  // stores 0x8c and carries 1. With S below L the sum stays under 2^254, so no carry is left after
  // the last byte.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(signature[32 + i]) + order[i] + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

TEST(Ed25519Test, RfcVectorsVerify) {
  for (const auto& v : rfcVectors()) {
    // Tells a damaged key constant apart from a verifier that refuses a good key.
    ASSERT_EQ(v.key.size(), kEd25519PublicKeySize) << v.name;
    EXPECT_TRUE(ed25519Verify(v.key, v.signature, v.message)) << v.name;
  }
  // Relies on the long vector being fourth in the list. A row lost from its hex literal would show
  // up here.
  EXPECT_EQ(rfcVectors()[3].message.size(), 1023u);
}

// Every single-bit change of the signature or the key, and of the message (every bit of the short
// ones, a spread of bits of the long one), or a byte more or less, is refused.
TEST(Ed25519Test, AnyChangedBitIsRefused) {
  for (const auto& v : rfcVectors()) {
    for (std::size_t bit = 0; bit < v.signature.size() * 8; ++bit) {
      EXPECT_FALSE(ed25519Verify(v.key, flipBit(v.signature, bit), v.message)) << v.name << " signature bit " << bit;
    }
    for (std::size_t bit = 0; bit < v.key.size() * 8; ++bit) {
      EXPECT_FALSE(ed25519Verify(flipBit(v.key, bit), v.signature, v.message)) << v.name << " key bit " << bit;
    }
    // 61 shares no factor with 8, so the spread reaches all eight positions within a byte. The
    // 1023-byte message has 8184 bits, which gives 135 checks, the last at bit 8174. An empty
    // message gives none.
    const std::size_t step = v.message.size() > 16 ? 61 : 1;
    for (std::size_t bit = 0; bit < v.message.size() * 8; bit += step) {
      EXPECT_FALSE(ed25519Verify(v.key, v.signature, flipBit(v.message, bit))) << v.name << " message bit " << bit;
    }
    // The appended zero byte must count as part of the message, not pass as padding.
    EXPECT_FALSE(ed25519Verify(v.key, v.signature, v.message + '\0')) << v.name;
    if (!v.message.empty()) {
      EXPECT_FALSE(ed25519Verify(v.key, v.signature, v.message.substr(0, v.message.size() - 1))) << v.name;
    }
  }
}

TEST(Ed25519Test, WrongSizesAndUnreducedScalarsAreRefused) {
  for (const auto& v : rfcVectors()) {
    // One byte short, then one byte long, for the key and then the signature. The long forms still
    // begin with the valid bytes, so a verifier that read only the expected length would accept
    // them.
    EXPECT_FALSE(ed25519Verify(v.key.substr(0, 31), v.signature, v.message)) << v.name;
    EXPECT_FALSE(ed25519Verify(v.key + '\0', v.signature, v.message)) << v.name;
    EXPECT_FALSE(ed25519Verify(v.key, v.signature.substr(0, 63), v.message)) << v.name;
    EXPECT_FALSE(ed25519Verify(v.key, v.signature + '\0', v.message)) << v.name;
    const std::string malleated = withScalarPlusOrder(v.signature);
    // A check of the top three bits alone would catch larger values of S. Keeping those bits clear
    // means the refusal has to come from a full comparison with L. In TEST 1 the top byte becomes
    // 0x0b + 0x10 = 0x1b.
    ASSERT_LT(static_cast<unsigned char>(malleated[63]), 0x20) << v.name << ": S + L must stay below 2^253";
    EXPECT_FALSE(ed25519Verify(v.key, malleated, v.message)) << v.name;
  }
  EXPECT_FALSE(ed25519Verify(std::string(32, '\0'), std::string(64, '\0'), ""));
}

#ifndef _WIN32
// With these deleters the handles are freed even when an ASSERT returns from the test early.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The reference verdict. A key that OpenSSL will not load counts as a refusal, just like a
// signature that does not match, so the comparison is a plain yes or no.
bool opensslVerify(const std::string& key, const std::string& signature, const std::string& message) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                        key.size()));
  if (!pkey) return false;
  MdCtx md(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 fixes its own hash. It also takes the message in
  // one call rather than in pieces.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because errors can come back as negative values, which would convert to true.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The same verdicts as OpenSSL on fresh keys and random messages: the signature as made, then
// with one random bit of the signature, the message or the key changed, with S + L, and random bytes.
TEST(Ed25519Test, SameVerdictsAsOpenSSL) {
  // The fixed seed repeats the messages and bit choices on each run. The keys come from OpenSSL's
  // own generator and differ.
  std::mt19937 random(20261215);
  auto randomBytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random() & 0xff);
    return s;
  };
  int accepted = 0;
  for (int round = 0; round < 150; ++round) {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    ASSERT_TRUE(kctx && EVP_PKEY_keygen_init(kctx.get()) == 1 && EVP_PKEY_keygen(kctx.get(), &raw) == 1);
    // Takes ownership of the key that keygen stored in raw.
    Pkey pkey(raw);
    std::string key(32, '\0');
    // Passes the buffer size in and receives the written length; sigLen below works the same way.
    std::size_t keyLen = key.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(key.data()), &keyLen), 1);
    // Lengths run from 0 to 1999, so an empty message can occur.
    const std::string message = randomBytes(random() % 2000);
    std::string signature(64, '\0');
    std::size_t sigLen = signature.size();
    MdCtx md(EVP_MD_CTX_new());
    ASSERT_TRUE(md && EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1);
    ASSERT_EQ(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &sigLen,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);

    struct Trial {
      const char* what;
      std::string key, signature, message;
    };
    // A braced list is evaluated left to right, which keeps the random draws in a fixed order. 512
    // and 256 are the bit counts of a 64-byte signature and a 32-byte key.
    std::vector<Trial> trials = {
        {"as signed", key, signature, message},
        {"signature bit", key, flipBit(signature, random() % 512), message},
        {"key bit", flipBit(key, random() % 256), signature, message},
        {"S + L", key, withScalarPlusOrder(signature), message},
        {"random signature", key, randomBytes(64), message},
        {"random key", randomBytes(32), signature, message},
    };
    // An empty message has no bit to flip, and the remainder by zero would be undefined.
    if (!message.empty()) trials.push_back({"message bit", key, signature, flipBit(message, random() % (message.size() * 8))});
    for (const auto& t : trials) {
      const bool ours = ed25519Verify(t.key, t.signature, t.message);
      EXPECT_EQ(ours, opensslVerify(t.key, t.signature, t.message)) << "round " << round << ": " << t.what;
      accepted += ours ? 1 : 0;
    }
  }
  // One acceptance per round. Without this count, two verifiers that refused everything would
  // agree and pass.
  EXPECT_EQ(accepted, 150);  // exactly the untouched signatures
}
#endif

}  // namespace
}  // namespace orva
