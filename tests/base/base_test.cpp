#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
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

TEST(Context, DeadlineEndsSleepAndRunsCallbacks) {
  auto ctx = Context::withTimeout(Context::background(), 50ms);
  std::atomic<bool> called{false};
  ctx->onDone([&] { called = true; });
  EXPECT_FALSE(ctx->sleep(10s));
  EXPECT_TRUE(is(ctx->err(), ErrKind::kDeadline));
  for (int i = 0; i < 200 && !called; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(called);
}

TEST(Context, ChildTakesTheEarlierDeadline) {
  auto parent = Context::withTimeout(Context::background(), 30ms);
  auto child = Context::withTimeout(parent, 1h);
  EXPECT_EQ(child->deadline(), parent->deadline());
}

TEST(Context, DroppedMiddleContextStillPassesTheEndOn) {
  auto run = Context::background();
  auto leaf = Context::withCancel(Context::withTimeout(run, 1h));  // the middle one is a temporary
  run->cancel();
  EXPECT_TRUE(leaf->done());

  auto expiring = Context::withCancel(Context::withTimeout(Context::background(), 20ms));
  EXPECT_FALSE(expiring->sleep(10s));
  EXPECT_TRUE(is(expiring->err(), ErrKind::kDeadline));
}

TEST(Context, CancelWakesSleeperInOtherThread) {
  auto ctx = Context::background();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_FALSE(ctx->sleep(1h));
  t.join();
  EXPECT_TRUE(Context::background()->sleep(1ms));
}

TEST(Signal, FiresOnceAndWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.wait(Context::background(), 10ms));
  std::thread t([&] { s.fire(); });
  EXPECT_TRUE(s.wait(Context::background(), 10s));
  t.join();
  s.fire();  // harmless
  EXPECT_TRUE(s.fired());
  Signal other;
  auto ctx = Context::background();
  ctx->cancel();
  EXPECT_FALSE(other.wait(ctx, 10s));  // returns at once for an ended context
}

TEST(TaskGroup, JoinAllWaitsForEveryTask) {
  TaskGroup g;
  std::atomic<int> n{0};
  for (int i = 0; i < 5; ++i)
    g.spawn([&] {
      std::this_thread::sleep_for(5ms);
      ++n;
    });
  g.joinAll();
  EXPECT_EQ(n, 5);
  EXPECT_EQ(g.running(), 0u);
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

TEST(AtomicFile, WritesOwnerOnlyAndKeepsNewestSnapshot) {
  test::TempDir dir;
  AtomicFile f(dir.path() / "x.json");
  ASSERT_TRUE(f.write("new", 2).ok());
  ASSERT_TRUE(f.write("old", 1).ok());  // an older snapshot arriving late is skipped
  EXPECT_EQ(readFile(f.path()).value(), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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

TEST(Fs, MakeDirsCreatesParentsOwnerOnly) {
  test::TempDir dir;
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(makeDirs(deep).ok());
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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

TEST(Logger, ConsoleLineFormatAndLevels) {
  std::ostringstream os;
  auto sink =
      std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(os));
  sink->set_pattern("%Y-%m-%d %H:%M:%S %v", spdlog::pattern_time_type::local);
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
