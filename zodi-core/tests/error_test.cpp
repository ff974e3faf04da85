/*
 * Checks that each error kind prints as its own prefix and the detail, that I/O errors built from
 * an errno or from a message keep the OS code and the text, and that VORN_TRY returns the first
 * failing result early from both ZResult and ZStatus functions.
 */
#include "zodi-core/src/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

using zodi_core::IoError;
using zodi_core::ZodiError;
using zodi_core::ZResult;

// The prefix is joined to the detail as given: an empty detail keeps the trailing space, and a
// detail that carries its own prefix is left alone.
TEST(ZodiError, KindPrefixes) {
  EXPECT_EQ(ZodiError::Parse("x").to_string(), "parse error: x");
  EXPECT_EQ(ZodiError::Unsupported("a").to_string(), "unsupported: a");
  EXPECT_EQ(ZodiError::Mismatch("").to_string(), "mismatch: ");
  EXPECT_EQ(ZodiError::InvalidSelection("expected ')'").to_string(), "invalid selection: expected ')'");
  EXPECT_EQ(ZodiError::Invalid("TNG writer is closed").to_string(), "invalid: TNG writer is closed");
  EXPECT_EQ(ZodiError::Parse("xtc error: bad: x").to_string(), "parse error: xtc error: bad: x");
}

TEST(ZodiError, IoFromOsAndMessage) {
  EXPECT_EQ(ZodiError::Io(IoError::from_errno(ENOENT)).to_string(),
            "io error: No such file or directory (os error 2)");
  EXPECT_EQ(ZodiError::Io(IoError::from_message("failed to open TRR for read: a.trr")).to_string(),
            "io error: failed to open TRR for read: a.trr");
  EXPECT_EQ(ZodiError::Io(IoError::from_errno(ENOENT)).io_error().os_code, ENOENT);
}

namespace {
ZResult<int> half(int v) {
  // An odd v gives a nonzero remainder, which is the failure path, so half(3) fails with "odd 3".
  if (v % 2) return zodi_core::Err(ZodiError::Parse("odd " + std::to_string(v)));
  return v / 2;
}
ZResult<int> quarter(int v) {
  // VORN_TRY yields the value on success and otherwise returns the error from quarter at once; for
  // quarter(6), half(6) gives 3 and then half(3) fails.
  int h = VORN_TRY(half(v));
  return VORN_TRY(half(h));
}
zodi_core::ZStatus check_even(int v) {
  // Used as a statement, the unwrapped value is dropped and only the early return matters.
  VORN_TRY(half(v));
  return {};
}
}  // namespace

TEST(Result, TryPropagatesFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "parse error: odd 3");
  EXPECT_TRUE(check_even(2).ok());
  // detail() is the bare message, without the kind prefix that to_string adds.
  EXPECT_EQ(check_even(3).error().detail(), "odd 3");
}
