// The end-to-end encrypted side's sends and downloads, through the account's E2EE client.
#include "messenger/e2ee.h"

#include <chrono>

#include "account/account.h"
#include "base/clock.h"
#include "clients/e2ee.h"
#include "messenger/media_in.h"
#include "messenger/read_marks.h"
#include "messenger/secure_out.h"
#include "messenger/send_rules.h"
#include "store/store.h"

namespace mx::messenger {
namespace {

using namespace std::chrono_literals;

// How long a send waits for the E2EE side to come up.
constexpr std::chrono::milliseconds kWaReadyWait = 30s;
constexpr std::string_view kNoWaClient =
    "chưa kết nối được phần mã hoá của Messenger, thử lại sau ít phút";

// The client for a send: the current one when connected, else the one present once the run's
// E2EE side says it is ready, waiting at most kWaReadyWait. A client that exists but is down
// after the wait is used: the send then fails with its own error.
Result<std::shared_ptr<WAClient>> waitForWaClient(Account& a, const ContextPtr& ctx) {
  if (auto c = a.waClient(); c && c->isConnected()) return c;
  // A stopped account has no E2EE side coming up: nothing to wait for.
  if (auto ready = a.e2eeReady()) (void)ready->wait(ctx, kWaReadyWait);
  if (auto c = a.waClient()) return c;
  return Error(std::string(kNoWaClient));
}

// m completed as sent under msgId at the server's time serverMs.
Msg sentRecord(Msg m, const std::string& msgId, int64_t serverMs) {
  m.setId(msgId);
  m.Out = true;
  m.E2EE = true;
  m.Date = serverMs / 1000;
  return m;
}

}  // namespace

std::shared_ptr<WAClient> waClient(Account& a) { return a.waClient(); }

Result<Msg> sendWA(Account& a, const ContextPtr& ctx, const Thread& t, const std::string& text,
                   const std::string& msgId) {
  auto c = waitForWaClient(a, ctx);
  if (!c) return c.error();
  WAConsumerMessage message{WAContent{WAText{text}}};
  auto sent = (*c)->sendMessage(ctx, waChatAddress(t.TID, t.Group), message, msgId);
  if (!sent) return sent.error();
  Msg m;
  m.setText(text);
  return sentRecord(std::move(m), msgId, *sent);
}

Result<Msg> sendMediaWA(Account& a, const ContextPtr& ctx, const Thread& t,
                        const std::string& msgId, const MediaIn& media) {
  auto c = waitForWaClient(a, ctx);
  if (!c) return c.error();
  const std::string type(secureMediaType(media));
  auto up = (*c)->upload(ctx, media.Data, type);
  if (!up) return Error::wrap("Tải tệp lên Messenger thất bại: ", up.error());
  std::optional<WAUpload> preview;
  if (media.IsVideo && !media.Thumb.empty()) {
    // A video goes out without its preview rather than not at all.
    if (auto p = (*c)->upload(ctx, media.Thumb, kWAImageKeys)) preview = std::move(*p);
  }
  const int64_t now = a.host().clock().unixSeconds();
  const std::string sentMime = mime(media);
  const std::string name = fileName(media);
  const WAConsumerMessage message = secureMediaMessage(media, sentMime, name, *up, preview, now);
  auto sent = (*c)->sendMessage(ctx, waChatAddress(t.TID, t.Group), message, msgId);
  if (!sent) return Error::wrap("Gửi tệp Messenger thất bại: ", sent.error());

  Msg m = sentMediaMsg(media, name);
  if (!media.IsFile) {
    const WAMedia ref{type, sentMime, encodeIntegral(integralOf(*up, now))};
    m.setMedia(&ref);
  }
  return sentRecord(std::move(m), msgId, *sent);
}

Result<std::string> downloadWA(Account& a, const ContextPtr& ctx, const WAMedia& ref) {
  auto c = a.waClient();
  if (!c) return Error("chưa kết nối E2EE");
  auto integral = decodeIntegral(ref.Integral);
  if (!integral) return integral.error();
  return c->download(ctx, *integral, ref.Type);
}

}  // namespace mx::messenger
