// Work put off by a timer: it runs once, whichever of its time, an early run and its context's
// end comes first, and no thread waits for it meanwhile.
#include "base/delayed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

TEST(Delayed, RunsOnceWhicheverComesFirst) {
  enum class First { kTime, kRunNow, kContextEnd, kEndedBeforeArming };
  struct Case {
    const char* name;
    First first;
    std::vector<bool> want;  // the runs, each with its "early" argument
  } cases[] = {
      {"its time", First::kTime, {false}},
      {"an early run", First::kRunNow, {true}},
      {"the context's end", First::kContextEnd, {}},
      {"a context that had ended", First::kEndedBeforeArming, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock clock;
    auto ctx = Context::withCancel(Context::background(clock));
    if (c.first == First::kEndedBeforeArming) ctx->cancel();
    std::vector<bool> runs;
    auto held = std::make_shared<int>(0);  // what the function holds
    std::weak_ptr<int> heldWeak = held;
    auto d = Delayed::arm(ctx, 1h,
                          [&runs, held = std::move(held)](bool early) { runs.push_back(early); });
    switch (c.first) {
      case First::kTime:
        clock.advance(1h - 1ms);
        EXPECT_TRUE(runs.empty()) << "ran before its time";
        clock.advance(1ms);
        break;
      case First::kRunNow:
        d->runNow();
        break;
      case First::kContextEnd:
        ctx->cancel();
        break;
      case First::kEndedBeforeArming:
        break;
    }
    EXPECT_TRUE(heldWeak.expired()) << "what it held outlived its run or its end";
    EXPECT_EQ(clock.waiting(), 0u) << "its timer is still armed";
    // Nothing that comes second runs it again.
    d->runNow();
    clock.advance(2h);
    ctx->cancel();
    EXPECT_EQ(runs, c.want);
  }
}

// spawnAfter's wait is a timer, not a sleeping thread; a wait of zero spawns at once, and the
// context's end drops what waits.
TEST(TaskGroup, SpawnAfterHoldsNoThreadWhileItWaits) {
  test::ManualClock clock;
  auto ctx = Context::withCancel(Context::background(clock));
  TaskGroup g;
  std::atomic<int> ran{0};
  g.spawnAfter(ctx, 5s, [&] { ++ran; });
  g.spawnAfter(ctx, 0ms, [&] { ++ran; });
  g.joinAll();
  EXPECT_EQ(ran, 1) << "a wait of zero waits for the clock";
  EXPECT_EQ(g.running(), 0u);
  EXPECT_EQ(clock.waiting(), 1u);
  clock.advance(5s);
  g.joinAll();
  EXPECT_EQ(ran, 2);

  g.spawnAfter(ctx, 5s, [&] { ++ran; });
  ctx->cancel();
  EXPECT_EQ(clock.waiting(), 0u);
  clock.advance(1h);
  g.spawnAfter(ctx, 0ms, [&] { ++ran; });
  g.joinAll();
  EXPECT_EQ(ran, 2) << "ran after its context ended";
}

TEST(Signal, OnFireRunsOnceWhenFiredOrAtOnceWhenItHas) {
  Signal s;
  std::vector<std::string> ran;
  s.onFire([&] { ran.push_back("before"); });
  EXPECT_TRUE(ran.empty());
  s.fire();
  EXPECT_EQ(ran, std::vector<std::string>{"before"});
  s.fire();
  s.onFire([&] { ran.push_back("after"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace mx
