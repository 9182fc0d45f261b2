#include "base/error.h"

#include <gtest/gtest.h>

namespace orva {

TEST(ErrorTest, WrapKeepsTextAndKindThroughTheChain) {
  Error inner("token expired", ErrorKind::api);
  Error outer = Error::wrap("save results", Error::wrap("call", inner));
  EXPECT_EQ(outer.message(), "save results: call: token expired");
  EXPECT_TRUE(outer.is(ErrorKind::api));
  EXPECT_FALSE(outer.is(ErrorKind::timeout));
  EXPECT_EQ(fmt::format("{}", outer), "save results: call: token expired");
}

TEST(ErrorTest, SystemErrorNamesOperationAndPath) {
  EXPECT_EQ(systemError("open", "/x", ENOENT).message(), "open /x: No such file or directory");
#if !defined(_WIN32)
  // The Windows C library has no text for the socket numbers; Winsock's own codes are named there.
  EXPECT_EQ(systemError("listen", "", EADDRINUSE).message(), "listen: Address already in use");
#endif
}

}  // namespace orva
