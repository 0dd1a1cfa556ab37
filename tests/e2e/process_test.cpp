// The built mxbridge binary: start-up, fatal exits, account loading, shutdown paths (the stop
// request and the end of standard input; the signals are in process_posix_test.cpp).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/process_fixture.h"
#include "tests/support/harness.h"
#include "tests/support/raw_connection.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(Process, VersionOnlyAsFirstArgument) {
  TempDir dir;
  {
    ChildProcess p(MX_BRIDGE_BIN, {"--version"}, {});
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(p.stderrText(), "0.6.0\n");
  }
  // Elsewhere, or spelt differently, it is ignored: the start goes on and, without a key, stops.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-version"}, std::vector<std::string>{"x", "--version"}}) {
    ChildProcess p(MX_BRIDGE_BIN, args, {{"DATA_DIR", (dir.path() / "d").string()}});
    EXPECT_EQ(p.wait(10s), 1);
    EXPECT_NE(p.stderrText().find("FTL Thiếu INTERNAL_KEY"), std::string::npos) << p.stderrText();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
}

TEST(Process, PortInUseIsFatal) {
  TempDir dir;
  int port = freeLoopbackPort();
  ChildProcess first(MX_BRIDGE_BIN, {}, baseEnv(dir, port));
  ASSERT_TRUE(waitUntilServing(port));
  ChildProcess second(MX_BRIDGE_BIN, {}, baseEnv(dir, port));
  EXPECT_EQ(second.wait(20s), 1);
  std::string err = second.stderrText();
  EXPECT_NE(err.find("FTL Không mở được cổng"), std::string::npos) << err;
  EXPECT_NE(err.find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  first.requestStop();
  EXPECT_EQ(first.wait(20s), 0);
}

TEST(Process, LoadsAccountsPrunesMediaAndStopsAtTheEndOfInput) {
  expectLoadsAccountsAndStops(
      "stdin EOF", [](ChildProcess& p) { p.closeStdin(); }, true);
}

TEST(Process, StopDuringLoadingEndsItEarly) {
  TempDir data;
  expectStopDuringLoadingEndsItEarly(data, "stdin EOF", [](ChildProcess& p) { p.closeStdin(); });
}

// The port opens before the stores are read: a chat list asked for at once, for the accounts
// whose stores come last, still lists every chat.
TEST(Process, ChatListsAreWholeFromTheFirstAnswer) {
  TempDir data;
  writeFullStores(data.path() / "data" / "acc", 12);
  int port = freeLoopbackPort();
  ChildProcess p(MX_BRIDGE_BIN, {}, baseEnv(data, port));
  ASSERT_TRUE(waitUntilServing(port)) << p.stderrText();
  for (int i = 11; i >= 0; --i) {
    auto a = httpCall(port, "GET", "/dialogs?acc=nick_" + std::to_string(i), {},
                      {{"X-Internal-Key", "k"}});
    ASSERT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.json().size(), 200u) << i;
  }
  p.requestStop();
  EXPECT_EQ(p.wait(30s), 0) << p.stderrText();
}

TEST(Process, ShutdownIsNotHeldUpByOpenConnections) {
  const std::pair<const char*, std::string> cases[] = {
      {"idle keep-alive", "GET /all HTTP/1.1\r\nHost: x\r\nX-Internal-Key: k\r\n\r\n"},
      {"headers never finished", "GET /all HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    TempDir dir;
    int port = freeLoopbackPort();
    ChildProcess p(MX_BRIDGE_BIN, {}, baseEnv(dir, port));
    ASSERT_TRUE(waitUntilServing(port)) << name;
    RawConnection conn(port, bytes);
    ASSERT_TRUE(conn.connected()) << name;
    std::this_thread::sleep_for(200ms);
    p.requestStop();
    EXPECT_EQ(p.wait(30s), 0) << name << p.stderrText();
  }
}

TEST(Process, StdinEofWithoutTheSettingKeepsRunning) {
  TempDir dir;
  int port = freeLoopbackPort();
  auto env = baseEnv(dir, port);
  env["EXIT_ON_STDIN_EOF"] = "true";
  ChildProcess p(MX_BRIDGE_BIN, {}, env);
  ASSERT_TRUE(waitUntilServing(port));
  p.closeStdin();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.wait(0ms).has_value());
  EXPECT_FALSE(get(port, "/all").is_null());
  // Here the end of input was the only stop request Windows has; the signals still work on
  // POSIX (process_posix_test.cpp).
  p.kill();
}

TEST(Process, StatusEventsReachTheEventUrl) {
  TempDir dir;
  EventSink sink;
  fs::create_directories(dir.path() / "data" / "acc" / "n1");
  int port = freeLoopbackPort();
  auto env = baseEnv(dir, port);
  env["EVENT_URL"] = sink.url();
  ChildProcess p(MX_BRIDGE_BIN, {}, env);
  ASSERT_TRUE(waitUntilServing(port));
  EXPECT_EQ(httpCall(port, "POST", "/pause?acc=n1", "", {{"X-Internal-Key", "k"}}).status, 200);
  ASSERT_TRUE(sink.waitFor(1, 10s));
  auto ev = sink.events()[0];
  EXPECT_EQ(ev.body, R"({"acc":"n1","state":"paused","type":"messenger_status"})");
  EXPECT_EQ(ev.headers["X-Internal-Key"], "k");
  EXPECT_EQ(ev.headers["X-Secret"], "k");
  p.requestStop();
  EXPECT_EQ(p.wait(20s), 0);
}

}  // namespace
}  // namespace mx::test
