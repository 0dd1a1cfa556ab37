// The built mxbridge binary stopped by signals, which only POSIX systems can send it.
#include <gtest/gtest.h>

#include "base/net.h"
#include "tests/e2e/process_fixture.h"

namespace mx::test {
namespace {

using namespace std::chrono_literals;

TEST(ProcessSignals, LoadsAccountsPrunesMediaAndStopsOnEachSignal) {
  const struct {
    const char* name;
    StopFn stop;
  } cases[] = {
      {"SIGTERM", [](ChildProcess& p) { p.requestStop(); }},  // the stop request on POSIX
      {"SIGINT", [](ChildProcess& p) { ASSERT_TRUE(p.interrupt()); }},
  };
  for (const auto& c : cases) expectLoadsAccountsAndStops(c.name, c.stop, false);
}

TEST(ProcessSignals, StopDuringLoadingEndsItEarly) {
  TempDir data;
  expectStopDuringLoadingEndsItEarly(data, "SIGTERM", [](ChildProcess& p) { p.requestStop(); });
}

// An end of input that was not a stop request leaves the signals working.
TEST(ProcessSignals, TheTermSignalStopsItAfterAnIgnoredEndOfInput) {
  TempDir dir;
  int port = freeLoopbackPort();
  auto env = baseEnv(dir, port);
  env["EXIT_ON_STDIN_EOF"] = "true";
  ChildProcess p(MX_BRIDGE_BIN, {}, env);
  ASSERT_TRUE(waitUntilServing(port));
  p.closeStdin();
  ASSERT_FALSE(p.wait(300ms).has_value());
  p.requestStop();
  EXPECT_EQ(p.wait(20s), 0) << p.stderrText();
}

}  // namespace
}  // namespace mx::test
