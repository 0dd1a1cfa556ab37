// ChildProcess with the built programs: arguments reach a program unchanged (on Windows they
// are quoted into one command line), and each way of ending one gives its own exit code.
#include "base/child_process.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/net.h"
#include "tests/e2e/process_fixture.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ArgumentsReachTheProgramUnchanged) {
  // mxsandbox names the address it could not listen on, which shows the argument it got.
  const std::string hosts[] = {
      "",
      "two words",
      "a \"quoted\" word",
      "trailing backslash\\",
      "backslashes\\\\ and \\\"quote\\",
      "tab\tinside",
      "Tiếng Việt 漢字",
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    ChildProcess p(MX_SANDBOX_BIN, {"--host", host, "--port", "0"}, {});
    EXPECT_EQ(p.wait(20s), 1) << p.stderrText();
    EXPECT_NE(p.stderrText().find("cannot listen on " + host + ":0: "), std::string::npos)
        << p.stderrText();
  }
}

TEST(ChildProcess, EachWayOfEndingGivesItsExitCode) {
  const struct {
    const char* name;
    std::function<void(ChildProcess&)> end;
    int code;
  } cases[] = {
      {"stop request", [](ChildProcess& p) { p.requestStop(); }, 0},
      {"kill", [](ChildProcess& p) { p.kill(); }, ChildProcess::kKilledExitCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int port = freeLoopbackPort();
    ChildProcess p(MX_BRIDGE_BIN, {}, baseEnv(dir, port));
    ASSERT_TRUE(waitUntilServing(port)) << p.stderrText();
    EXPECT_FALSE(p.wait(0ms).has_value());
    c.end(p);
    EXPECT_EQ(p.wait(20s), c.code) << p.stderrText();
    EXPECT_EQ(p.wait(0ms), c.code);  // the code stays once known
  }
}

}  // namespace
}  // namespace mx::test
