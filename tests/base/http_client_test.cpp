// The HTTP client's refusal of requests that can't be written as they were meant, against a
// loopback server that records every request it gets.
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/event_sink.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

HttpRequest post(const test::EventSink& sink, std::string name, std::string value) {
  HttpRequest req;
  req.method = "POST";
  req.url = sink.url();
  req.body = "{}";
  req.timeout = 10s;
  req.headers.emplace_back(std::move(name), std::move(value));
  return req;
}

// CR or LF in a header would end its line and start a header of the caller's choosing; NUL
// would cut it short. Such a request is refused before anything is sent.
TEST(HttpClient, HeadersThatWouldSplitTheirLineAreRefusedUnsent) {
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"Cookie", "xs=1\r\nX: y"}, {"Cookie", "xs=1\nX: y"},
      {"Cookie", "xs=1\rX: y"},   {"Cookie", std::string("xs=1\0X: y", 9)},
      {"X-A\r\nX", "y"},          {std::string("X-A\0", 4), "y"},
  };
  test::EventSink sink;
  HttpClient http;
  for (const auto& c : cases) {
    auto r = http.send(Context::background(), post(sink, c.name, c.value));
    ASSERT_FALSE(r.ok()) << c.name << ": " << c.value;
    EXPECT_EQ(r.error().kind(), ErrKind::kInvalidRequest) << r.error().text();
    EXPECT_EQ(r.error().text().find("xs=1"), std::string::npos) << "a value is never quoted";

    auto s = http.stream(Context::background(), post(sink, c.name, c.value),
                         [](std::string_view) { return true; });
    ASSERT_FALSE(s.ok()) << c.name << ": " << c.value;
    EXPECT_EQ(s.error().kind(), ErrKind::kInvalidRequest) << s.error().text();
  }
  // Blanks and tabs are ordinary header text; the server is reachable and counts requests.
  auto ok = http.send(Context::background(), post(sink, "Cookie", "xs=1; \tdatr=2"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(sink.events().size(), 1u) << "only the clean request reached the server";
}

}  // namespace
}  // namespace mx
