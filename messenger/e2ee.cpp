// The end-to-end encrypted side's sends and downloads. No E2EE client exists in this build, so
// these answer what a host sees whenever that side is down; the client plugs in at waClient.
#include "messenger/e2ee.h"

#include <chrono>

#include "account/account.h"
#include "messenger/media_in.h"
#include "store/store.h"

namespace mx::messenger {
namespace {

using namespace std::chrono_literals;

// How long a send waits for the E2EE side to come up.
constexpr std::chrono::milliseconds kWaReadyWait = 30s;
constexpr std::string_view kNoWaClient =
    "chưa kết nối được phần mã hoá của Messenger, thử lại sau ít phút";

// The client for a send: the current one, else the one present once the run's E2EE side says it
// is ready, waiting at most kWaReadyWait.
Result<std::shared_ptr<WAClient>> waitForWaClient(Account& a, const ContextPtr& ctx) {
  if (auto c = waClient(a)) return c;
  // A stopped account has no E2EE side coming up: nothing to wait for.
  if (auto ready = a.e2eeReady(); ready && ready->wait(ctx, kWaReadyWait)) {
    if (auto c = waClient(a)) return c;
  }
  return Error(std::string(kNoWaClient));
}

}  // namespace

std::shared_ptr<WAClient> waClient(Account&) { return nullptr; }

Result<Msg> sendWA(Account& a, const ContextPtr& ctx, const Thread&, const std::string&,
                   const std::string&) {
  auto c = waitForWaClient(a, ctx);
  if (!c) return c.error();
  return Error(std::string(kNoWaClient));  // no E2EE client can exist in this build
}

Result<Msg> sendMediaWA(Account& a, const ContextPtr& ctx, const Thread&, const std::string&,
                        const MediaIn&) {
  auto c = waitForWaClient(a, ctx);
  if (!c) return c.error();
  return Error(std::string(kNoWaClient));
}

Result<std::string> downloadWA(Account& a, const ContextPtr&, const WAMedia&) {
  if (!waClient(a)) return Error("chưa kết nối E2EE");
  return Error("chưa kết nối E2EE");
}

}  // namespace mx::messenger
