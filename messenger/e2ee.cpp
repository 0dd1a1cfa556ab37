// The end-to-end encrypted side's sends and downloads. No E2EE client exists in this build, so
// these answer what a host sees whenever that side is down; the client plugs in at waClient.
#include <chrono>

#include "account/account.h"
#include "messenger/media_in.h"
#include "store/store.h"

namespace mx {
namespace {

using namespace std::chrono_literals;

// How long a send waits for the E2EE side to come up.
constexpr std::chrono::milliseconds kWaReadyWait = 30s;
constexpr std::string_view kNoWaClient =
    "chưa kết nối được phần mã hoá của Messenger, thử lại sau ít phút";

}  // namespace

std::shared_ptr<WAClient> Account::waClient() const { return nullptr; }

Result<std::shared_ptr<WAClient>> Account::waitForWaClient(const ContextPtr& ctx) {
  if (auto c = waClient()) return c;
  std::shared_ptr<Signal> ready;
  {
    MutexLock l(mu_);
    ready = waReady_;
  }
  // A stopped account has no E2EE side coming up: nothing to wait for.
  if (ready && ready->wait(ctx, kWaReadyWait)) {
    if (auto c = waClient()) return c;
  }
  return Error(std::string(kNoWaClient));
}

Result<Msg> Account::sendWA(const ContextPtr& ctx, const Thread&, const std::string&,
                            const std::string&) {
  auto c = waitForWaClient(ctx);
  if (!c) return c.error();
  return Error(std::string(kNoWaClient));  // no E2EE client can exist in this build
}

Result<Msg> Account::sendMediaWA(const ContextPtr& ctx, const Thread&, const std::string&,
                                 const MediaIn&) {
  auto c = waitForWaClient(ctx);
  if (!c) return c.error();
  return Error(std::string(kNoWaClient));
}

Result<std::string> Account::downloadWA(const ContextPtr&, const WAMedia&) {
  if (!waClient()) return Error("chưa kết nối E2EE");
  return Error("chưa kết nối E2EE");
}

}  // namespace mx
