/*
 * Checks that fixed-error identities and the errno survive every kind of wrapping, that
 * operating-system texts come out lower-cased, and that Fail turns into a failed Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

const ErrorCode kErrA{"fixed a"};
const ErrorCode kErrB{"fixed b"};

TEST(ErrorTest, IdentitySurvivesWrapping) {
  Error e = Error(kErrA).Wrap("reading").Wrap("request");
  EXPECT_EQ(e.message(), "request: reading: fixed a");
  EXPECT_TRUE(e.Is(kErrA));
  EXPECT_FALSE(e.Is(kErrB));

  // Wrapf puts the fixed text before the whole Os message, and the result answers both to kErrB
  // and to ENOENT.
  Error both = Error::Wrapf(kErrB, Error::Os("open", "/x/y", ENOENT));
  EXPECT_EQ(both.message(), "fixed b: open /x/y: no such file or directory");
  EXPECT_TRUE(both.Is(kErrB));
  EXPECT_TRUE(both.IsNotExist());
  // WithCause replaces the text but keeps the codes.
  EXPECT_TRUE(Error::WithCause("other text", both).Is(kErrB));
}

TEST(ErrorTest, OsTextsAreLowerCase) {
  EXPECT_EQ(Error::Os("open", "/a", EACCES).message(), "open /a: permission denied");
  EXPECT_EQ(Error::Os("mkdir", "/a", EEXIST).message(), "mkdir /a: file exists");
  EXPECT_EQ(Error::Sys("flock", EWOULDBLOCK).message(), "flock: resource temporarily unavailable");
}

TEST(ErrorTest, ResultCarriesError) {
  auto f = []() -> Result<int> { return Fail(kErrA); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrA));
  EXPECT_EQ(r.error().message(), "fixed a");
}

}  // namespace
}  // namespace vesk
