#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrapKeepsCauseAndKind) {
  Error cause("command timed out", ErrorKind::kTimeout);
  Error e = Error::Wrap(cause, "manager: failed to turn off controller {} ({})", "c1", 3);
  EXPECT_EQ(e.Text(), "manager: failed to turn off controller c1 (3): command timed out");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "command timed out");
  EXPECT_TRUE(IsTimeout(e));
  EXPECT_FALSE(IsNotFound(e));
  EXPECT_EQ(e.kind(), ErrorKind::kUnknown);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("store: device {} not found", "d1");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Text(), "store: device d1 not found");
}

// A package's own kind, declared outside base, as the devices layer does.
inline constexpr ErrorKind::Id kPackageKindId{"package"};
inline constexpr ErrorKind kPackageKind{kPackageKindId};
// Same name, different identity: kinds are never told apart by their names.
inline constexpr ErrorKind::Id kLookalikeId{"package"};
inline constexpr ErrorKind kLookalike{kLookalikeId};

TEST(Error, KindDeclaredOutsideBaseIsFoundAlongTheChainByIdentity) {
  Error e = Error::Wrap(Error("inner", kPackageKind), "outer");
  EXPECT_TRUE(e.Is(kPackageKind));
  EXPECT_FALSE(e.Is(kLookalike));
  EXPECT_EQ(e.Cause()->kind(), kPackageKind);
  EXPECT_NE(kPackageKind, ErrorKind::kTimeout);
}

}  // namespace
}  // namespace base
