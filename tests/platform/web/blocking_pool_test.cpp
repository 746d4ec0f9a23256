#include "platform/web/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace mailgauge::web::detail {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolTest, BeyondItsThreadsATaskWaitsBoundedlyThenIsRefused) {
  // One thread, two places in the queue, a short wait: while the thread is held,
  // the queued tasks are refused at their deadline and a third at once, so none
  // runs beside the held one (without the bound, each would get a thread).
  BlockingPool pool(PoolLimits{1, 2, 100ms});
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  pool.Submit([&](bool run) {
    EXPECT_TRUE(run);
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  std::vector<std::promise<bool>> outcomes(3);
  for (auto& o : outcomes) {
    pool.Submit([&](bool run) { o.set_value(run); });
  }
  for (auto& o : outcomes) EXPECT_FALSE(o.get_future().get());
  release.set_value();
  std::promise<bool> later;
  pool.Submit([&](bool run) { later.set_value(run); });
  EXPECT_TRUE(later.get_future().get()) << "a free thread runs the next task";
}

}  // namespace
}  // namespace mailgauge::web::detail
