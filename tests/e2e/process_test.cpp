// The built mxbridge binary: start-up, fatal exits, account loading, shutdown paths.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/harness.h"
#include "tests/support/raw_connection.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::map<std::string, std::string> baseEnv(const TempDir& dir, int port) {
  return {{"INTERNAL_KEY", "k"},
          {"DATA_DIR", (dir.path() / "data").string()},
          {"MESSENGER_PORT", std::to_string(port)},
          {"MX_SERVICE_URL", "http://127.0.0.1:1"}};
}

// GET with the key; the parsed answer or null when the server didn't answer.
json get(int port, const std::string& path) {
  HttpAnswer a = httpCall(port, "GET", path, {}, {{"X-Internal-Key", "k"}});
  return a.status ? a.json() : json();
}

bool waitUntilServing(int port) {
  return eventually([&] { return !get(port, "/all").is_null(); });
}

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
  int port = freePort();
  ChildProcess first(MX_BRIDGE_BIN, {}, baseEnv(dir, port));
  ASSERT_TRUE(waitUntilServing(port));
  ChildProcess second(MX_BRIDGE_BIN, {}, baseEnv(dir, port));
  EXPECT_EQ(second.wait(20s), 1);
  std::string err = second.stderrText();
  EXPECT_NE(err.find("FTL Không mở được cổng"), std::string::npos) << err;
  EXPECT_NE(err.find("addr=127.0.0.1:" + std::to_string(port)), std::string::npos) << err;
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(20s), 0);
}

TEST(Process, LoadsAccountsPrunesMediaAndStopsOnEachSignal) {
  struct Case {
    const char* name;
    std::function<void(ChildProcess&)> stop;
    bool exitOnEof;
  };
  const Case cases[] = {
      {"SIGTERM", [](ChildProcess& p) { p.signal(SIGTERM); }, false},
      {"SIGINT", [](ChildProcess& p) { p.signal(SIGINT); }, false},
      {"stdin EOF", [](ChildProcess& p) { p.closeStdin(); }, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto acc = dir.path() / "data" / "acc";
    fs::create_directories(acc / "nick_1" / "media");
    fs::create_directories(acc / "bad-name");
    auto stale = acc / "nick_1" / "media" / "old.jpg";
    std::ofstream(stale) << "x";
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    std::ofstream(acc / "nick_1" / "store.json") << "not json";

    int port = freePort();
    auto env = baseEnv(dir, port);
    if (c.exitOnEof) env["EXIT_ON_STDIN_EOF"] = "1";
    ChildProcess p(MX_BRIDGE_BIN, {}, env);
    ASSERT_TRUE(waitUntilServing(port)) << c.name << p.stderrText();
    EXPECT_EQ(get(port, "/all"),
              json({{"nick_1", {{"state", "logged_out"}, {"name", ""}, {"error", nullptr}}}}))
        << c.name;
    EXPECT_FALSE(fs::exists(stale)) << c.name;
    EXPECT_TRUE(p.waitForStderr("INF Messenger bridge đang chạy", 5s)) << c.name;
    EXPECT_NE(p.stderrText().find("version=0.6.0"), std::string::npos);

    c.stop(p);
    EXPECT_EQ(p.wait(20s), 0) << c.name << p.stderrText();
    EXPECT_NE(p.stderrText().find("INF Đang tắt…"), std::string::npos) << c.name;
  }
}

TEST(Process, ShutdownIsNotHeldUpByOpenConnections) {
  const std::pair<const char*, std::string> cases[] = {
      {"idle keep-alive", "GET /all HTTP/1.1\r\nHost: x\r\nX-Internal-Key: k\r\n\r\n"},
      {"headers never finished", "GET /all HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    TempDir dir;
    int port = freePort();
    ChildProcess p(MX_BRIDGE_BIN, {}, baseEnv(dir, port));
    ASSERT_TRUE(waitUntilServing(port)) << name;
    RawConnection conn(port, bytes);
    ASSERT_TRUE(conn.connected()) << name;
    std::this_thread::sleep_for(200ms);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30s), 0) << name << p.stderrText();
  }
}

TEST(Process, StdinEofWithoutTheSettingKeepsRunning) {
  TempDir dir;
  int port = freePort();
  auto env = baseEnv(dir, port);
  env["EXIT_ON_STDIN_EOF"] = "true";
  ChildProcess p(MX_BRIDGE_BIN, {}, env);
  ASSERT_TRUE(waitUntilServing(port));
  p.closeStdin();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(p.wait(0ms).has_value());
  EXPECT_FALSE(get(port, "/all").is_null());
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0);
}

TEST(Process, StatusEventsReachTheEventUrl) {
  TempDir dir;
  EventSink sink;
  fs::create_directories(dir.path() / "data" / "acc" / "n1");
  int port = freePort();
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
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0);
}

}  // namespace
}  // namespace mx::test
