// mxsandbox's HTTP server under connections that stay open.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/raw_connection.h"

namespace mx::test {
namespace {

TEST(SandboxServer, OpenLiveStreamsHoldUpNoOtherRequest) {
  SandboxProcess sb("demo");
  ASSERT_TRUE(sb.ok()) << sb.process().stderrText();
  const std::string cookie = "c_user=100001; xs=demo-xs-100001";
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<RawConnection>(
        sb.port(), "GET /msgr/live HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n"));
    ASSERT_TRUE(streams.back()->connected()) << i;
  }
  EXPECT_TRUE(eventually(
      [&] { return sb.control("GET", "/control/live?user=100001").json()["count"] == 64; }));
  EXPECT_EQ(sb.control("GET", "/control/health").status, 200);
  // A Messenger request runs as a task of its own, and a push reaches 64 streams without
  // waiting for any of them to be read.
  EXPECT_EQ(httpCall(sb.port(), "POST", "/msgr/inbox", "{}", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(sb.control("POST", "/control/messages",
                       {{"thread", 100002}, {"from", 100002}, {"text", "64 lần"}})
                .status,
            200);
  EXPECT_EQ(sb.control("GET", "/control/health").status, 200);
  // Stopping ends the open streams and exits cleanly.
  EXPECT_EQ(stopProcess(sb.process()), 0) << sb.process().stderrText();
}

}  // namespace
}  // namespace mx::test
