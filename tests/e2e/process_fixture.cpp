#include "tests/e2e/process_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/net.h"
#include "store/store.h"
#include "tests/support/eventually.h"
#include "tests/support/harness.h"
#include "tests/support/manual_scheduler.h"

namespace mx::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// INTERNAL_KEY must equal the X-Internal-Key header that get sends. The service address is
// loopback port 1, so the bridge is kept away from any real service.
std::map<std::string, std::string> baseEnv(const TempDir& dir, int port) {
  return {{"INTERNAL_KEY", "k"},
          {"DATA_DIR", (dir.path() / "data").string()},
          {"MESSENGER_PORT", std::to_string(port)},
          {"MX_SERVICE_URL", "http://127.0.0.1:1"},
          {"EXIT_ON_STDIN_EOF", "1"}};
}

json get(int port, const std::string& path) {
  HttpAnswer a = httpCall(port, "GET", path, {}, {{"X-Internal-Key", "k"}});
  // A status of 0 means no HTTP answer came and becomes null, which waitUntilServing reads as "not
  // up yet".
  return a.status ? a.json() : json();
}

bool waitUntilServing(int port) {
  return eventually([&] { return !get(port, "/all").is_null(); });
}

void expectLoadsAccountsAndStops(const char* name, const StopFn& stop, bool exitOnEof) {
  TempDir dir;
  auto acc = dir.path() / "data" / "acc";
  fs::create_directories(acc / "nick_1" / "media");
  // Not a valid account name, so the /all answer below must list nick_1 alone.
  fs::create_directories(acc / "bad-name");
  auto stale = acc / "nick_1" / "media" / "old.jpg";
  std::ofstream(stale) << "x";
  // Set after the file is written, as writing would renew the time. At 8 days old, the file must
  // be gone once the bridge serves.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  // A store that can't be parsed must not stop the start: the account is still listed, logged out
  // and without a name.
  std::ofstream(acc / "nick_1" / "store.json") << "not json";

  int port = freeLoopbackPort();
  auto env = baseEnv(dir, port);
  if (!exitOnEof) env.erase("EXIT_ON_STDIN_EOF");
  ChildProcess p(MX_BRIDGE_BIN, {}, env);
  ASSERT_TRUE(waitUntilServing(port)) << name << p.stderrText();
  EXPECT_EQ(get(port, "/all"),
            json({{"nick_1", {{"state", "logged_out"}, {"name", ""}, {"error", nullptr}}}}))
      << name;
  EXPECT_FALSE(fs::exists(stale)) << name;
  EXPECT_TRUE(p.waitForStderr("INF Messenger bridge đang chạy", 5s)) << name;
  EXPECT_NE(p.stderrText().find("version=0.6.0"), std::string::npos);

  stop(p);
  EXPECT_EQ(p.wait(20s), 0) << name << p.stderrText();
  EXPECT_NE(p.stderrText().find("INF Đang tắt…"), std::string::npos) << name;
}

// Fills one store with 200 chats of 300 messages, 60,000 in all, whose padding alone is 4.8 MB,
// and gives it to every account. Hard links avoid writing it again and keep the data after the
// seed directory is removed, but the accounts share one file, and acc must be on the same file
// system.
void writeFullStores(const fs::path& acc, int accounts) {
  TempDir seed;
  ManualScheduler timers;
  auto st = OpenStore(seed.path(), timers);
  {
    MutexLock l(st->mu);
    for (int t = 0; t < 200; ++t) {
      Thread& th = st->thread(std::to_string(100000 + t));
      th.Name = "Người bạn " + std::to_string(t);
      for (int m = 0; m < 300; ++m) {
        Msg msg;
        msg.setId("mid." + std::to_string(t) + "." + std::to_string(m));
        msg.Date = 1'700'000'000 + m;
        msg.setSender("100042");
        msg.setText("Tin nhắn thử số " + std::to_string(m) + std::string(80, 'x'));
        st->addMsg(th, std::move(msg));
      }
    }
    st->markDirty();
  }
  ASSERT_TRUE(st->Flush().ok());
  for (int i = 0; i < accounts; ++i) {
    auto dir = acc / ("nick_" + std::to_string(i));
    fs::create_directories(dir);
    fs::create_hard_link(seed.path() / "store.json", dir / "store.json");
  }
}

void expectStopDuringLoadingEndsItEarly(const TempDir& data, const char* name, const StopFn& stop) {
  // A loader checks for the stop only before it takes its next store: with no more accounts
  // than loaders, each takes its one store at once and the stop can't end anything early.
  const int accounts = static_cast<int>(std::max(12u, 4 * std::thread::hardware_concurrency()));
  writeFullStores(data.path() / "data" / "acc", accounts);
  int port = freeLoopbackPort();
  auto env = baseEnv(data, port);
  env["LOG_LEVEL"] = "debug";
  ChildProcess p(MX_BRIDGE_BIN, {}, env);
  ASSERT_TRUE(p.waitForStderr("Nạp tài khoản total=" + std::to_string(accounts), 20s))
      << name << p.stderrText();
  stop(p);
  EXPECT_EQ(p.wait(60s), 0) << name << p.stderrText();
  std::string err = p.stderrText();
  // The stop ends the making of the accounts or, once the port is open, the reading of their
  // stores in the background.
  EXPECT_TRUE(err.find("INF Dừng nạp tài khoản loaded=") != std::string::npos ||
              err.find("INF Dừng đọc kho tin nhắn read=") != std::string::npos)
      << name << err;
  EXPECT_NE(err.find("INF Đang tắt…"), std::string::npos) << name << err;
}

}  // namespace mx::test
