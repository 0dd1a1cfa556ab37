// Login: pasted browser cookies become the account's session once a client has proved them.
#include <string>

#include "account/account.h"
#include "account/classify.h"
#include "base/fold.h"
#include "base/fs.h"
#include "store/store.h"

namespace mx {

namespace {

// The whole login, from the first inbox load to the hand-over, in either mode.
constexpr std::chrono::seconds kLoginLimit{90};

// The web variants a Messenger login tries, in order: the Messenger site, then the Facebook site.
constexpr std::string_view kPlatforms[] = {"", "facebook"};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The user id a cookie names; 0 when it names none.
int64_t cookieUserId(const CookieTable& cookies, std::string_view name) {
  auto it = cookies.find(std::string(name));
  if (it == cookies.end()) return 0;
  return decimalOrZero(it->second);
}

// The answer to a login of a user another account holds.
Error duplicateUser(const Mode& mode) {
  return Error("Nick " + std::string(mode.serviceWord()) + " này đã được thêm vào Tolvane rồi");
}

// The message for a login whose last attempt failed with err.
std::string failureMessage(const Error& err, const Mode& mode) {
  ErrClass c = classifyErr(err, mode);
  if (c.state != state::kError) return c.msg;
  if (isHttpStatus(err, 400) || isHttpStatus(err, 401)) {
    return "Cookie không đúng hoặc đã hết hạn. Hãy lấy cookie mới khi đang đăng nhập Facebook "
           "hoặc Messenger";
  }
  return "Không kết nối được Messenger: " + err.text();
}

}  // namespace

void Account::emptyStoreForNewUser() {
  // Nothing of the previous user may remain, on disk either: the emptied store is written
  // before the new session, so a crash in between can't show the old chats to the new user.
  {
    MutexLock l(store().mu);
    store().clearForNewUser();
  }
  if (auto saved = store().Flush(); !saved) {
    // The old file must not outlive the change of user: without it the store reads as empty.
    Outcome removed = removeFile(store().path());
    log_.error("Lưu kho tin nhắn trống cho nick mới thất bại",
               {{"file", pathToUtf8(store().path())},
                {"err", saved.error().text()},
                {"removed", removed.ok()}});
  }
}

Outcome Account::Login(const ContextPtr& ctx, const CookieTable& cookies, MessengerUser* who) {
  const Mode& mode = b_.mode();
  auto missing = makeCookies(cookies, "", mode.instagram).missing();
  if (!missing.empty()) {
    std::string msg = "Cookie thiếu " + joined(missing);
    msg += mode.instagram
               ? ". Hãy lấy lại cookie khi đang đăng nhập " + std::string(mode.webDomain())
               : std::string(". Hãy lấy lại cookie khi đang đăng nhập Facebook/Messenger");
    return Error(msg);
  }

  if (int64_t uid = cookieUserId(cookies, mode.instagram ? "ds_user_id" : "c_user"); uid != 0) {
    // A quick answer; the hand-over asks again as it claims the user.
    if (b_.findByUID(uid, this)) {
      return duplicateUser(mode);
    }
  }

  ContextPtr limited = Context::withTimeout(ctx, kLoginLimit);
  // The limit ends with the login, however it ends, rather than 90 s later.
  struct EndLimit {
    ContextPtr c;
    ~EndLimit() { c->cancel(); }
  } endLimit{limited};
  if (mode.instagram) return igLogin(limited, cookies, who);
  auto& factory = b_.clients().messenger;
  if (!factory) return Error("Không kết nối được Messenger: no Messenger client in this build");

  std::shared_ptr<MessengerClient> cli;
  Result<InboxPage> page = Error("no attempt");
  std::string_view platform;
  for (std::string_view p : kPlatforms) {
    platform = p;
    cli = factory->create(makeCookies(cookies, p, false), clientLog());
    page = cli->loadInbox(limited);
    if (page) break;
    log_.info("Đăng nhập thất bại", {{"platform", p}, {"err", page.error().text()}});
    if (classifyErr(page.error(), mode).state == state::kCheckpoint || limited->done()) break;
  }
  if (!page) return Error(failureMessage(page.error(), mode));

  // The hand-over: nothing about the account changed until here.
  MutexLock run(runMu_);
  // A purge while the inbox loaded: the account is no longer in the table and its directory is
  // gone, so starting it would answer success for an account that doesn't exist.
  if (life_->done()) return Error("Không tìm thấy nick Messenger");
  const int64_t newUID = page->user.id;
  bool otherUser = false;
  RunParts old;
  // One user, one account: no other account may hold the user, and the check and the claim are
  // one step, so of two logins of one user racing each other only one gets here.
  bool claimed = b_.claimUser(newUID, *this, [&]() NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(mu_);
    // The run ends inside the claim: a connection under way must not write the previous
    // session's cookies over these.
    old = takeRunLocked();
    otherUser = sess_.UID != newUID;
    sess_.Cookies = cleanCookies(cookies);  // a cookie with a control character counts as absent
    sess_.Platform = std::string(platform);
    if (otherUser) sess_.WADeviceID = 0;
    sess_.UID = newUID;
    sess_.Name = page->user.name;
    sess_.Avatar = page->user.avatarUrl;
    if (who) *who = {sess_.UID, sess_.Name, sess_.Avatar};
  });
  if (!claimed) {
    return duplicateUser(mode);
  }
  endRun(std::move(old));
  if (otherUser) {
    resetE2EEStore();
    emptyStoreForNewUser();
  }
  saveSession();
  log_.info("Đăng nhập thành công", {{"uid", newUID}, {"platform", platform}});
  startLocked(std::move(cli), std::make_shared<const SyncTable>(std::move(page->table)));
  return {};
}

}  // namespace mx
