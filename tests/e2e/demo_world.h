// What the end-to-end tests share: the sandbox's demo user, logging it in, the account's state
// and the events the sink received.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/harness.h"

namespace mx::test {

// The demo world's own user, Nguyễn Minh Anh (mxsandbox --seed demo).
inline const std::string kDemoCookies = "c_user=100001; xs=demo-xs-100001; datr=demo-datr-sandbox";

// The events of one type the sink received so far, in order.
inline std::vector<nlohmann::json> eventsOfType(const EventSink& sink, std::string_view type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : sink.events()) {
    auto j = nlohmann::json::parse(e.body, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

// Waits until the account's state is st.
inline bool stateBecomes(const BridgeProcess& b, const std::string& acc, const std::string& st) {
  return eventually([&] { return b.call("GET", "/status?acc=" + acc).json()["state"] == st; });
}

// Logs the demo user in as account "demo" and waits until it is connected.
inline ::testing::AssertionResult loginDemo(const BridgeProcess& b) {
  auto in = b.call("POST", "/login?acc=demo", nlohmann::json{{"cookies", kDemoCookies}}.dump());
  if (in.status != 200) return ::testing::AssertionFailure() << "login: " << in.body;
  if (!stateBecomes(b, "demo", "connected"))
    return ::testing::AssertionFailure() << "not connected";
  return ::testing::AssertionSuccess();
}

}  // namespace mx::test
