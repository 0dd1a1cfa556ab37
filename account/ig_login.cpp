// Instagram login: pasted cookies are proved by a client's inbox load, and that client and its
// mailbox go to the run the login starts.
#include "account/account.h"
#include "account/classify.h"
#include "account/ig_preload.h"
#include "base/fold.h"
#include "store/store.h"

namespace mx {

namespace {

// Picks the message from the most specific finding down: expired session, another recognised
// state, rate limit, then the status in the text. An unclassified error containing "HTTP status
// 401" thus still blames the cookie and not the connection.
std::string loginFailure(const Error& err, const Mode& mode) {
  const std::string domain(mode.webDomain());
  ErrClass c = classifyErr(err, mode);
  if (c.state == state::kExpired) {
    return "Cookie không đúng hoặc đã hết hạn. Hãy đăng nhập lại " + domain + " rồi lấy cookie mới";
  }
  if (c.state != state::kError) return c.msg;
  if (is(err, ErrKind::kRateLimited)) return "Instagram đang giới hạn, hãy thử lại sau ít phút";
  const std::string& text = err.text();
  if (text.find("HTTP status 400") != std::string::npos ||
      text.find("HTTP status 401") != std::string::npos) {
    return "Cookie không đúng hoặc đã hết hạn. Hãy lấy cookie mới khi đang đăng nhập " + domain;
  }
  return "Không kết nối được Instagram: " + text;
}

}  // namespace

// Returns null when the service was started without an Instagram factory; igLogin and igConnect
// each turn that into an error.
std::shared_ptr<InstagramClient> Account::newIGClient(const CookieTable& cookies) const {
  auto& factory = b_.clients().instagram;
  if (!factory) return nullptr;
  return factory->create(makeCookies(cookies, "", true), log_.with("component", "instagram"),
                         IGClientOptions{});
}

Outcome Account::igLogin(const ContextPtr& ctx, const CookieTable& cookies, MessengerUser* who) {
  const Mode& mode = b_.mode();
  auto cli = newIGClient(cookies);
  if (!cli) return Error("Không kết nối được Instagram: no Instagram client in this build");

  auto inbox = cli->loadInbox(ctx);
  if (!inbox) {
    log_.info("Đăng nhập thất bại", {{"err", inbox.error().text()}});
    return Error(loginFailure(inbox.error(), mode));
  }
  if (cli->ownMessagingId() == 0) {
    return Error("Không đọc được tài khoản Instagram, hãy lấy lại cookie");
  }
  const IGViewer& viewer = inbox->viewer;
  int64_t newUID = decimalOrZero(viewer.userId);
  if (newUID == 0) {
    auto it = cookies.find("ds_user_id");
    if (it != cookies.end()) newUID = decimalOrZero(it->second);
  }

  // The hand-over: nothing about the account changed until here.
  MutexLock run(runMu_);
  // Purged while the inbox loaded: starting it would revive an account that no longer exists.
  if (life_->done()) return Error("Không tìm thấy nick Instagram");
  bool otherUser = false;
  RunParts old;
  bool claimed = b_.claimUser(newUID, *this, [&]() NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(mu_);
    old = takeRunLocked();
    otherUser = sess_.UID != newUID;
    sess_.Cookies = cleanCookies(cookies);
    sess_.Platform.clear();
    sess_.UID = newUID;
    sess_.Name = isBlank(viewer.fullName) ? viewer.userName : viewer.fullName;
    sess_.Avatar = viewer.hdPictureUrl.empty() ? viewer.pictureUrl : viewer.hdPictureUrl;
    igPre_ = std::make_shared<IGPreload>(IGPreload{cli, std::move(inbox->mailbox)});
    if (who) *who = {sess_.UID, sess_.Name, sess_.Avatar};
  });
  if (!claimed) {
    return Error("Nick Instagram này đã được thêm vào Tolvane rồi");
  }
  endRun(std::move(old));
  if (otherUser) emptyStoreForNewUser();
  saveSession();
  log_.info("Đăng nhập thành công", {{"uid", newUID}});
  startLocked(nullptr, nullptr);
  return {};
}

}  // namespace mx
