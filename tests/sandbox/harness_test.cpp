// The end-to-end harness starts and stops the two programs cleanly.
#include "tests/support/harness.h"

#include <gtest/gtest.h>

namespace mx::test {
namespace {

// Runs the sandbox and bridge programs as child processes and judges them by their HTTP answers,
// standard error and exit codes. Each test starts its own processes. A bridge is built on a
// running sandbox and an event sink, so both are declared before it and outlive it.
TEST(Harness, SandboxStartsSeededAndStopsCleanly) {
  SandboxProcess sb("demo");
  ASSERT_TRUE(sb.ok()) << sb.process().stderrText();
  auto world = sb.control("GET", "/control/world").json();
  ASSERT_FALSE(world.is_discarded());
  EXPECT_EQ(world["users"][0]["id"], 100001);
  EXPECT_NE(sb.process().stderrText().find("c_user=100001"), std::string::npos);
  EXPECT_EQ(stopProcess(sb.process()), 0);
  EXPECT_TRUE(sb.process().waitForStderr("mxsandbox stopped", std::chrono::seconds(5)));
}

TEST(Harness, SandboxRefusesABadCommandLine) {
  // The port is not a number, so the program must exit with 2 and print its usage.
  ChildProcess p(MX_SANDBOX_BIN, {"--port", "nope"}, {});
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 2);
  EXPECT_TRUE(p.waitForStderr("usage", std::chrono::seconds(5)));
}

TEST(Harness, BridgeStartsBesideTheSandboxAndStopsCleanly) {
  SandboxProcess sb("demo");
  ASSERT_TRUE(sb.ok());
  EventSink sink;
  BridgeProcess bridge(sb, sink);
  ASSERT_TRUE(bridge.ok()) << "mxbridge did not answer GET /status; stderr:\n"
                           << bridge.process().stderrText();
  EXPECT_EQ(bridge.call("GET", "/status").status, 200);
  EXPECT_EQ(stopProcess(bridge.process()), 0) << bridge.process().stderrText();
}

}  // namespace
}  // namespace mx::test
