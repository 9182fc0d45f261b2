#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace orva {
namespace {

// Published test vectors, including the two-block message whose padding spills into a new block.
TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexLower(sha256(c.bytes)), c.hex) << c.bytes.size() << " bytes";
  }
}

// A download arrives in pieces of any size; the digest must not depend on where they are cut.
TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
  const std::string whole = sha256(data);
  for (std::size_t cut : {0, 1, 55, 56, 63, 64, 65, 299, 300}) {
    Sha256 h;
    h.update(std::string_view(data).substr(0, cut));
    h.update(std::string_view(data).substr(cut));
    EXPECT_EQ(h.finish(), whole) << "cut at " << cut;
  }
  // finish() starts over: the next digest covers only what follows.
  Sha256 h;
  h.update("junk");
  (void)h.finish();
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

}  // namespace
}  // namespace orva
