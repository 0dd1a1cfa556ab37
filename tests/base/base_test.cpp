#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pages_ahead.h"
#include "base/tasks.h"
#include "tests/support/captured_log.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  auto root = Context::background();
  auto child = Context::withCancel(root);
  auto grandchild = Context::withCancel(child);
  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(root->done());
  EXPECT_TRUE(is(grandchild->err(), ErrKind::kCancelled));
}

// The real clock's timer thread ends a deadline context, wakes its sleeper and runs callbacks.
TEST(Context, RealClockDeadlineEndsSleepAndRunsCallbacks) {
  auto ctx = Context::withTimeout(Context::background(), 20ms);
  Signal called;
  ctx->onDone([&] { called.fire(); });
  EXPECT_FALSE(ctx->sleep(10s));
  EXPECT_TRUE(is(ctx->err(), ErrKind::kDeadline));
  EXPECT_TRUE(called.wait(Context::background(), 10s));
}

// Deadlines follow the clock of the root context: nothing ends before the clock gets there.
TEST(Context, DeadlinesFollowTheRootsClock) {
  test::ManualClock clock;
  auto root = Context::background(clock);
  auto login = Context::withTimeout(root, 90s);
  auto step = Context::withTimeout(login, 1h);                      // takes the earlier deadline
  auto leaf = Context::withCancel(Context::withTimeout(root, 5s));  // the middle one is dropped
  bool called = false;
  login->onDone([&] { called = true; });
  EXPECT_EQ(step->deadline(), login->deadline());
  EXPECT_EQ(&leaf->clock(), &clock);

  clock.advance(5s - 1ms);
  EXPECT_FALSE(leaf->done());
  clock.advance(1ms);
  EXPECT_TRUE(leaf->done());
  EXPECT_TRUE(is(leaf->err(), ErrKind::kDeadline));

  clock.advance(85s - 1ms);
  EXPECT_FALSE(login->done());
  EXPECT_FALSE(called);
  clock.advance(1ms);
  EXPECT_TRUE(called);  // run by the clock's timer, on this thread
  EXPECT_TRUE(step->done());
  EXPECT_TRUE(is(step->err(), ErrKind::kDeadline));
  EXPECT_FALSE(root->done());
}

// A sleeper under the fake clock wakes exactly when the clock reaches its time, when its
// context's deadline passes, or when the context is cancelled.
TEST(Context, SleepWakesWithTheFakeClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds sleep, deadline;  // deadline 0: none
    bool cancel;
    std::chrono::milliseconds before;  // advanced first: not yet enough
    std::chrono::milliseconds rest;    // then this much more wakes it
    bool result;
  } cases[] = {
      {"back-off pause", 5s, 0ms, false, 5s - 1ms, 1ms, true},
      {"hours-long wait", 6h, 0ms, false, 6h - 1ms, 1ms, true},
      {"deadline first", 1h, 90s, false, 90s - 1ms, 1ms, false},
      {"cancelled", 1h, 0ms, true, 30min, 0ms, false},
  };
  for (const auto& c : cases) {
    test::ManualClock clock;
    auto root = Context::background(clock);
    auto ctx = c.deadline.count() ? Context::withTimeout(root, c.deadline) : root;
    std::atomic<bool> returned{false};
    bool result = !c.result;
    std::thread sleeper([&] {
      result = ctx->sleep(c.sleep);
      returned = true;
    });
    ASSERT_TRUE(clock.awaitWaiters(1)) << c.name;
    clock.advance(c.before);
    EXPECT_FALSE(returned) << c.name;  // sleep cannot return before its time
    if (c.cancel) ctx->cancel();
    clock.advance(c.rest);
    sleeper.join();
    EXPECT_EQ(result, c.result) << c.name;
  }
}

TEST(Context, CancelWakesSleeperInOtherThread) {
  test::ManualClock clock;
  auto ctx = Context::background(clock);
  std::thread t([&] {
    clock.awaitWaiters(1);
    ctx->cancel();
  });
  EXPECT_FALSE(ctx->sleep(1h));
  t.join();
  EXPECT_TRUE(Context::background()->sleep(0ms));
}

TEST(Signal, FiresOnceAndWakesWaiters) {
  Signal s;
  std::thread t([&] { s.fire(); });
  EXPECT_TRUE(s.wait(Context::background(), 10s));
  t.join();
  s.fire();  // harmless
  EXPECT_TRUE(s.fired());
  EXPECT_TRUE(s.wait(nullptr, 0ms));
  Signal other;
  auto ctx = Context::background();
  ctx->cancel();
  EXPECT_FALSE(other.wait(ctx, 10s));  // returns at once for an ended context
}

// Signal waits take their time-out and their end from the context's clock.
TEST(Signal, WaitEndsWithTheFakeClock) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout, deadline;  // deadline 0: none
    bool fire;                                    // fired instead of advancing the clock
    bool want;
  } cases[] = {
      {"time-out", 90s, 0ms, false, false},
      {"context deadline first", 1h, 5s, false, false},
      {"fired while waiting", 90s, 0ms, true, true},
  };
  for (const auto& c : cases) {
    test::ManualClock clock;
    auto root = Context::background(clock);
    auto ctx = c.deadline.count() ? Context::withTimeout(root, c.deadline) : root;
    Signal s;
    bool got = !c.want;
    std::thread waiter([&] { got = s.wait(ctx, c.timeout); });
    ASSERT_TRUE(clock.awaitWaiters(1)) << c.name;
    if (c.fire) {
      s.fire();
    } else {
      clock.advance(std::min(c.timeout, c.deadline.count() ? c.deadline : c.timeout) - 1ms);
      EXPECT_FALSE(s.fired());
      clock.advance(1ms);
    }
    waiter.join();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The fake clock's timers run in time order (arming order for equal times), each seeing its own
// time; a dropped handle wins over a timer that has come due; a timer armed from a timer runs in
// the same advance when it is due by then.
TEST(ManualClock, TimersFireInOrderAndCancelWins) {
  test::ManualClock clock;
  const SteadyTime t0 = clock.steadyNow();
  const int64_t wall0 = clock.unixMillis();
  std::vector<std::pair<std::string, std::chrono::milliseconds>> ran;
  auto record = [&](std::string name) {
    return [&, name] {
      ran.emplace_back(
          name, std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - t0));
    };
  };
  auto c = clock.at(t0 + 3s, record("c"));
  auto a = clock.at(t0 + 1s, [&] {
    record("a")();
    clock.after(500ms, record("a+500ms"));
  });
  auto b = clock.at(t0 + 2s, record("b"));
  auto b2 = clock.at(t0 + 2s, record("b2"));
  auto dropped = clock.at(t0 + 1500ms, record("dropped"));
  auto late = clock.at(t0 + 10s, record("late"));
  clock.after(2500ms, record("after"));
  dropped.reset();
  EXPECT_EQ(clock.pendingTimers(), 6u);

  clock.advance(5s);
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> want = {
      {"a", 1000ms},  {"a+500ms", 1500ms}, {"b", 2000ms},
      {"b2", 2000ms}, {"after", 2500ms},   {"c", 3000ms}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.steadyNow() - t0, 5s);
  EXPECT_EQ(clock.unixMillis() - wall0, 5000);  // wall time moves with it
  EXPECT_EQ(clock.pendingTimers(), 1u);
  late.reset();
  clock.advance(1h);
  EXPECT_EQ(ran.size(), want.size());
}

TEST(TaskGroup, JoinAllWaitsForEveryTask) {
  TaskGroup g;
  std::atomic<int> n{0};
  Signal go;
  for (int i = 0; i < 5; ++i) {
    g.spawn([&] {
      go.wait(Context::background(), 10s);
      ++n;
    });
  }
  EXPECT_EQ(g.running(), 5u);
  go.fire();
  g.joinAll();
  EXPECT_EQ(n, 5);
  EXPECT_EQ(g.running(), 0u);
}

// Routes the process logger to a test's log while it lives.
class ProcessLogScope {
 public:
  explicit ProcessLogScope(const Logger& l) : before_(processLogger()) { setProcessLogger(l); }
  ~ProcessLogScope() { setProcessLogger(before_); }

 private:
  Logger before_;
};

// An exception out of a task must neither end the process nor keep the group from joining; the
// other tasks and later jobs run as usual.
TEST(TaskGroup, AThrowingTaskEndsAloneAndIsLogged) {
  test::CapturedLog log;
  ProcessLogScope scope(log.logger());
  {
    TaskGroup g;
    std::atomic<int> n{0};
    g.spawn([] { throw std::runtime_error("bad kind 302"); });
    g.spawn([] { throw 7; });  // not a std::exception
    g.spawn([&] { ++n; });
    g.joinAll();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(g.running(), 0u);
    g.spawn([&] { ++n; });  // the group still takes tasks
    g.joinAll();
    EXPECT_EQ(n, 2);
  }
  EXPECT_EQ(log.count({"ERR", "bad kind 302"}), 1u) << log.text();
  EXPECT_EQ(log.count({"ERR", "unknown"}), 1u) << log.text();

  WorkerPool pool(1);
  Signal thrown;
  pool.run([&] {
    thrown.fire();
    throw std::runtime_error("job failed");
  });
  ASSERT_TRUE(thrown.wait(Context::background(), 10s));
  // The job's thread survives it and waits for the next job.
  ASSERT_TRUE(test::eventually([&] { return pool.idle() == 1; }));
  Signal done;
  pool.run([&] { done.fire(); });
  ASSERT_TRUE(done.wait(Context::background(), 10s));
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(log.count({"ERR", "job failed"}), 1u) << log.text();
}

TEST(WorkerPool, NoJobWaitsBehindAnotherAndFinishedThreadsAreReused) {
  auto pool = std::make_unique<WorkerPool>(2);
  // Five jobs that each wait for the last one: they can only all end if none was queued.
  Signal last;
  std::atomic<int> ended{0};
  for (int i = 0; i < 5; ++i) {
    pool->run([&] {
      last.wait(Context::background(), 10s);
      ++ended;
    });
  }
  pool->run([&] { last.fire(); });
  ASSERT_TRUE(test::eventually([&] { return ended == 5; }));
  // Two threads stay for later jobs; the others end.
  ASSERT_TRUE(test::eventually([&] { return pool->threads() == 2 && pool->idle() == 2; }));
  for (int i = 0; i < 20; ++i) {
    Signal done;
    pool->run([&] { done.fire(); });
    ASSERT_TRUE(done.wait(Context::background(), 10s));
    ASSERT_TRUE(test::eventually([&] { return pool->idle() == 2; }));
  }
  EXPECT_EQ(pool->threads(), 2u) << "a job that finds an idle thread starts none";
}

TEST(Error, WrapKeepsKindAndPrefixesText) {
  Error inner("unexpected status code 401", ErrKind::kUnauthorized, 401);
  Error outer = Error::wrap("Đăng ký thiết bị thất bại: ", Error::wrap("register: ", inner));
  EXPECT_EQ(outer.text(), "Đăng ký thiết bị thất bại: register: unexpected status code 401");
  ASSERT_TRUE(is(outer, ErrKind::kUnauthorized));
  EXPECT_EQ(find(outer, ErrKind::kUnauthorized)->code(), 401);
  EXPECT_FALSE(is(outer, ErrKind::kCheckpoint));
}

TEST(Json, DumpSortsKeysAndEscapesMarkup) {
  nlohmann::json j = {{"b", "<a href='x'>&</a>"}, {"a", 1}, {"B", true}, {"_", nullptr}};
  EXPECT_EQ(dumpJSON(j),
            R"({"B":true,"_":null,"a":1,"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  std::string bad = "ok\xff\xfe";
  nlohmann::json j = {{"t", bad}};
  std::string out;
  EXPECT_NO_THROW(out = dumpJSON(j));
  EXPECT_EQ(out, "{\"t\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  std::string w;
  JsonWriter::appendString(w, std::string("a\xc3") + "b");  // truncated two-byte sequence
  EXPECT_EQ(w,
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, WriterKeepsKeyOrderAndEscapes) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("z");
  w.string("tab\there \"q\" \\ <&> Tiếng Việt \x01");
  w.key("a");
  w.beginArray();
  w.integer(-9007199254740993);
  w.boolean(false);
  w.null();
  w.endArray();
  w.key("o");
  w.beginObject();
  w.endObject();
  w.endObject();
  EXPECT_EQ(out, R"({"z":"tab\there \"q\" \\ \u003c\u0026\u003e Tiếng Việt \u0001",)"
                 R"("a":[-9007199254740993,false,null],"o":{}})");
  EXPECT_TRUE(nlohmann::json::accept(out));
}

// The owner-only modes are checked in fs_posix_test.cpp.
TEST(AtomicFile, KeepsNewestSnapshot) {
  test::TempDir dir;
  AtomicFile f(dir.path() / "x.json");
  ASSERT_TRUE(f.write("new", 2).ok());
  ASSERT_TRUE(f.write("old", 1).ok());  // an older snapshot arriving late is skipped
  EXPECT_EQ(readFile(f.path()).value(), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json.tmp"));
}

TEST(AtomicFile, ConcurrentWritersNeverTearTheFile) {
  test::TempDir dir;
  AtomicFile f(dir.path() / "s.json");
  std::atomic<uint64_t> seq{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string body(10000 + t * 10 + i, char('a' + t));
        (void)f.write(body, ++seq);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::string got = readFile(f.path()).value();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "mixed writers";
}

TEST(Fs, MakeDirsCreatesParents) {
  test::TempDir dir;
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep).ok());
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(makeDirs(deep).ok());
}

TEST(Base64, StandardPaddedRoundTripAndRejects) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    std::string enc, dec;
    base64Encode(c.bytes, enc);
    EXPECT_EQ(enc, c.text);
    ASSERT_TRUE(base64Decode(c.text, dec)) << c.text;
    EXPECT_EQ(dec, c.bytes);
  }
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zm-v", "Zm9v\n", " Zg="}) {
    std::string dec;
    EXPECT_FALSE(base64Decode(bad, dec)) << bad;
  }
}

// The encoder takes the bulk of an input sixteen bytes at a time and the rest through OpenSSL:
// every length around those steps, every start within a group and every 6-bit index in every
// place, against a plain encoder.
TEST(Base64, EncodingMatchesAPlainEncoderAtEveryLengthAndOffset) {
  auto plain = [](std::string_view in) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t v = static_cast<uint8_t>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
      out += kAlphabet[v >> 18];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
  };
  // Bytes whose groups of three run through every index in each of the four places.
  std::string bytes;
  for (uint32_t i = 0; i < 64 * 4; ++i) {
    const uint32_t x = i % 64, v = x << 18 | ((x + 21) % 64) << 12 | ((x + 42) % 64) << 6 | x;
    const uint32_t w = (i / 64) % 2 ? ~v & 0xffffff : v;
    bytes += static_cast<char>(w >> 16);
    bytes += static_cast<char>(w >> 8);
    bytes += static_cast<char>(w);
  }
  for (size_t start = 0; start < 3; ++start) {
    for (size_t n = 0; start + n <= 100; ++n) {
      const std::string_view in = std::string_view(bytes).substr(start, n);
      EXPECT_EQ(base64Of(in), plain(in)) << start << "+" << n;
    }
    const std::string_view all = std::string_view(bytes).substr(start);
    EXPECT_EQ(base64Of(all), plain(all)) << start;
  }
}

// Pieces cut at every offset mod 3, empty pieces among them, and inputs longer than one of the
// encoder's blocks: the text is the one-piece encoding whatever the cuts, and decodes back.
TEST(Base64, AppenderMatchesTheWholeEncodingHoweverTheBytesAreCut) {
  std::string bytes(200'000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
  struct Case {
    const char* name;
    size_t size;               // the input, a prefix of bytes
    std::vector<size_t> cuts;  // piece lengths, repeated until the input is used up
  };
  const Case cases[] = {
      {"nothing", 0, {1}},
      {"one byte", 1, {1}},
      {"two bytes one at a time", 2, {1}},
      {"one byte each", 10, {1}},
      {"two bytes each", 11, {2}},
      {"three bytes each", 12, {3}},
      {"four bytes each", 13, {4}},
      {"empty pieces between", 14, {1, 0, 2, 0, 0, 3}},
      {"ends mod 3 = 1 and 2 in turn", 1000, {7, 5}},
      {"one piece", bytes.size(), {bytes.size()}},
      {"blocks and a remainder", bytes.size(), {3 * 16 * 1024 + 1, 2}},
      {"large pieces off the groups", bytes.size(), {65'537, 1, 40'000}},
  };
  for (const auto& c : cases) {
    const std::string_view in(bytes.data(), c.size);
    std::string out = "head:";  // appended to, not replaced
    Base64Appender enc(out);
    enc.add({});
    for (size_t at = 0, i = 0; at < in.size(); ++i) {
      const size_t n = std::min(c.cuts[i % c.cuts.size()], in.size() - at);
      enc.add(in.substr(at, n));
      at += n;
    }
    enc.add({});
    enc.finish();
    EXPECT_EQ(out, "head:" + base64Of(in)) << c.name;
    std::string back;
    ASSERT_TRUE(base64Decode(std::string_view(out).substr(5), back)) << c.name;
    EXPECT_EQ(back, in) << c.name;
  }
  // Every split of a short input into three pieces.
  const std::string_view shortIn(bytes.data(), 8);
  for (size_t a = 0; a <= shortIn.size(); ++a) {
    for (size_t b = a; b <= shortIn.size(); ++b) {
      std::string out;
      Base64Appender enc(out);
      enc.add(shortIn.substr(0, a));
      enc.add(shortIn.substr(a, b - a));
      enc.add(shortIn.substr(b));
      enc.finish();
      EXPECT_EQ(out, base64Of(shortIn)) << a << "," << b;
    }
  }
}

// Faulting in pages ahead of a writer must never write: what was there before it started and what
// is written while it runs both stay, in a buffer that fresh memory backs and in one the heap's.
TEST(PagesAhead, LeavesWhatTheBuffersHoldWhileTheyAreFilled) {
  auto byteAt = [](size_t i, size_t salt) { return static_cast<char>((i * 7 + salt) % 251 + 1); };
  std::vector<std::string> buffers(2);
  buffers[0].reserve(12 << 20);
  buffers[1].reserve(300'000);
  for (size_t b = 0; b < buffers.size(); ++b) {
    for (size_t i = 0; i < buffers[b].capacity() / 2; ++i) buffers[b] += byteAt(i, b);
  }
  {
    PagesAhead ahead(
        {{buffers[0].data(), buffers[0].capacity()}, {buffers[1].data(), buffers[1].capacity()}});
    for (size_t b = 0; b < buffers.size(); ++b) {
      for (size_t i = buffers[b].size(); i < buffers[b].capacity(); ++i) buffers[b] += byteAt(i, b);
    }
  }
  for (size_t b = 0; b < buffers.size(); ++b) {
    size_t wrong = 0;
    for (size_t i = 0; i < buffers[b].size(); ++i) wrong += buffers[b][i] != byteAt(i, b);
    EXPECT_EQ(wrong, 0u) << "buffer " << b;
  }
}

TEST(Logger, ConsoleLineFormatAndLevels) {
  std::ostringstream os;
  auto sink =
      std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(os));
  useLineFormat(*sink);
  Logger log(LogLevel::kInfo, sink);
  log.debug("hidden");
  log.with("acc", "a1").info("Đổi trạng thái", {{"state", "connected"}, {"msg", ""}, {"n", 3}});
  std::string line = os.str();
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INF Đổi trạng thái acc=a1 )"
                       R"(state=connected msg="" n=3\n)")))
      << line;
}

TEST(Logger, LevelNames) {
  const std::pair<const char*, LogLevel> cases[] = {
      {"trace", LogLevel::kTrace}, {"debug", LogLevel::kDebug}, {"warn", LogLevel::kWarn},
      {"error", LogLevel::kError}, {"fatal", LogLevel::kFatal}, {"disabled", LogLevel::kDisabled},
      {"", LogLevel::kInfo},       {"DEBUG", LogLevel::kInfo},  {"verbose", LogLevel::kInfo},
  };
  for (auto [name, want] : cases) EXPECT_EQ(parseLogLevel(name), want) << name;
}

}  // namespace
}  // namespace mx
