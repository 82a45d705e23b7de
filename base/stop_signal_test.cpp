/*
 * Checks that renewing a requested signal gives fresh tokens while older ones keep their request,
 * and that a combined token follows either of its sources.
 */
#include "base/stop_signal.h"

#include <gtest/gtest.h>

#include <stop_token>

namespace base {
namespace {

TEST(StopSignal, ARequestReachesTheTokensOfItsRunOnly) {
  StopSignal signal;
  const std::stop_token before = signal.Token();
  signal.Renew();  // not requested: the same run
  signal.Request();
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(signal.Token().stop_requested());
  signal.Renew();
  EXPECT_FALSE(signal.Requested());
  EXPECT_FALSE(signal.Token().stop_requested());
  EXPECT_TRUE(before.stop_requested());
}

TEST(EitherStop, StopsWithWhicheverComesFirst) {
  for (int which : {0, 1}) {
    std::stop_source a, b;
    EitherStop either(a.get_token(), b.get_token());
    EXPECT_FALSE(either.Token().stop_requested());
    (which == 0 ? a : b).request_stop();
    EXPECT_TRUE(either.Token().stop_requested());
  }
  // Default tokens have no stop state, so no request can ever reach them and the combined token
  // stays unstopped too.
  EitherStop none(std::stop_token{}, std::stop_token{});
  EXPECT_FALSE(none.Token().stop_requested());
}

}  // namespace
}  // namespace base
