/*
 * Checks how errors are described: a kind, then a text, with the system's error number only when
 * the error comes straight from errno.
 */
#include "core/sys_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tvcr {
namespace {

TEST(SysError, DescribesKindTextAndNumber) {
  // The texts and the number 98 are those of Linux.
  EXPECT_EQ(SysError::from_errno(ENOENT).describe(),
            "not found: No such file or directory (os error 2)");
  EXPECT_EQ(SysError::from_errno(EADDRINUSE).describe(),
            "address in use: Address already in use (os error 98)");
  EXPECT_EQ(SysError::with_payload(ErrorKind::AlreadyExists, "too many temporary files exist")
                .describe(),
            "entity already exists: too many temporary files exist");
  // Wrapping keeps the code readable through code(), but the custom text replaces the system's
  // text and number.
  const auto wrapped = SysError::wrapped(EACCES, "denied at path \"/x\"");
  EXPECT_EQ(wrapped.kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(wrapped.code(), EACCES);
  EXPECT_EQ(wrapped.describe(), "permission denied: denied at path \"/x\"");
}

}  // namespace
}  // namespace tvcr
