// docs/openapi.yaml against the service: its paths and methods are the route table's, and what
// the end-to-end tests recorded (MX_API_RECORD_DIR) matches its schemas. The checks run
// tests/docs/check_openapi.py with Debian's Python, python3-yaml and python3-jsonschema.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/child_process.h"
#include "host/api.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

constexpr int kNothingRecorded = 77;

struct Check {
  std::optional<int> code;
  std::string output;
};

Check runCheck(const std::string& mode, const std::string& arg) {
  ChildProcess check(
      "/usr/bin/python3",
      {MX_SOURCE_DIR "/tests/docs/check_openapi.py", MX_SOURCE_DIR "/docs/openapi.yaml", mode, arg},
      {{"PYTHONDONTWRITEBYTECODE", "1"}});
  Check c;
  c.code = check.wait(std::chrono::minutes(2));
  c.output = check.stderrText();
  return c;
}

TEST(OpenApi, DescribesExactlyTheRouteTable) {
  nlohmann::json routes = nlohmann::json::array();
  for (const Route& r : routeTable()) {
    routes.push_back({{"method", std::string(r.method)}, {"path", std::string(r.path)}});
  }
  test::TempDir dir;
  std::ofstream(dir.path() / "routes.json") << routes.dump();
  Check c = runCheck("--routes", (dir.path() / "routes.json").string());
  EXPECT_EQ(c.code, 0) << c.output;
}

// Runs after the end-to-end tests (a ctest fixture orders them).
TEST(OpenApi, RecordedAnswersAndEventsMatchTheSchemas) {
  Check c = runCheck("--record", MX_API_RECORD_DIR);
  if (c.code == kNothingRecorded) GTEST_SKIP() << c.output;
  EXPECT_EQ(c.code, 0) << c.output;
  std::cout << c.output;  // what was checked and what the run did not exercise
}

}  // namespace
}  // namespace mx
