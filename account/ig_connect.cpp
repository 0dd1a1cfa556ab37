// The connect step of a run in Instagram mode, and the events of its client: from then on the
// client reconnects by itself and its events set the account's state.
#include <exception>

#include "account/account.h"
#include "account/classify.h"
#include "account/ig_preload.h"
#include "base/delayed.h"
#include "base/fold.h"
#include "base/overload.h"
#include "store/store.h"

namespace mx {

namespace {

using namespace std::chrono_literals;

// The service asked for a fresh snapshot: the account restarts after this pause.
constexpr std::chrono::milliseconds kResnapshotRestart = 3s;

}  // namespace

// Hands out a shared copy taken under mu_, so a caller can go on using the client after a stop or
// a new run has replaced igc_. It is null until igConnect has stored a client.
std::shared_ptr<InstagramClient> Account::igClient() const {
  MutexLock l(mu_);
  return igc_;
}

int64_t Account::igMe() const {
  MutexLock l(mu_);
  return igFBID_;
}

// Gets a client with its inbox loaded, from a login's preload or by its own load, publishes it in
// igc_, and only then connects. Success means the connection was begun: the connected state is set
// later, by the IGConnected event.
Outcome Account::igConnect(const ContextPtr& ctx, uint64_t userGen) {
  std::shared_ptr<IGPreload> pre;
  CookieTable cookies;
  {
    MutexLock l(mu_);
    // The exchange empties igPre_, so a login's client serves one connect only. A later attempt
    // finds null here and builds a client from the session's cookies.
    pre = std::exchange(igPre_, nullptr);
    cookies = sess_.Cookies.value_or(CookieTable{});
  }
  std::shared_ptr<InstagramClient> cli;
  std::optional<IGThreadPage> mailbox;
  if (pre) {
    cli = pre->cli;
    mailbox = std::move(pre->mailbox);
  } else {
    cli = newIGClient(cookies);
    if (!cli) return Error("no Instagram client in this build");
    auto inbox = cli->loadInbox(ctx);
    if (!inbox) return inbox.error();
    const IGViewer& v = inbox->viewer;
    MutexLock l(mu_);
    // The inbox load ran without the lock, so the run may have been replaced since; its viewer
    // must not be written over the newer session. Blank names and empty picture addresses leave
    // the stored values as they were.
    if (ctx_ == ctx) {
      if (!isBlank(v.fullName)) {
        sess_.Name = v.fullName;
      } else if (!isBlank(v.userName)) {
        sess_.Name = v.userName;
      }
      if (!v.hdPictureUrl.empty()) {
        sess_.Avatar = v.hdPictureUrl;
      } else if (!v.pictureUrl.empty()) {
        sess_.Avatar = v.pictureUrl;
      }
    }
    mailbox = std::move(inbox->mailbox);
  }

  // The handler knows its client only by address: it compares, and never keeps it alive.
  const InstagramClient* self = cli.get();
  // Set before the client is published and connected, so no event of the connection is missed. An
  // event arriving before igc_ holds this client, or after another took its place, is refused by
  // the address comparison.
  cli->setEventHandler([this, ctx, self, userGen](const IGEvent& ev) -> Outcome {
    // This copy keeps the client alive while the event is handled, even if a stop clears igc_
    // meanwhile.
    auto current = igClient();
    if (current.get() != self) return Error("client cũ");
    return std::visit(Overload{
                          [&](const IGConnected&) -> Outcome {
                            onIGConnected(ctx, userGen);
                            return {};
                          },
                          [&](const IGDisconnected& d) { return onIGDisconnected(ctx, d.error); },
                          [&](const IGAuthError& a) -> Outcome {
                            onIGAuthError(ctx, a.error);
                            return {};
                          },
                          [&](const IGLiveUpdate& u) -> Outcome {
                            // One update's fault must not end the connection or lose the next
                            // updates.
                            try {
                              igDelta(ctx, current, u.update);
                            } catch (const std::exception& e) {
                              log_.error("Lỗi xử lý sự kiện Instagram", {{"fault", e.what()}});
                            } catch (...) {
                              log_.error("Lỗi xử lý sự kiện Instagram", {{"fault", "unknown"}});
                            }
                            return {};
                          },
                          [&](const IGResnapshot&) -> Outcome {
                            log_.info("Instagram yêu cầu tải lại từ đầu, khởi động lại");
                            // The run's number is read now, when the event arrives, and not when
                            // the task gets its turn: by then a newer run could be in place, and
                            // the restart would carry that run's number.
                            runTasks_.spawn([this, gen = runGen_.load()] {
                              restartLater(gen, kResnapshotRestart);
                            });
                            return {};
                          },
                      },
                      ev);
  });

  bool current = false;
  {
    MutexLock l(mu_);
    // A run replaced or stopped meanwhile must not leave its client behind.
    if (ctx_ == ctx) {
      igc_ = cli;
      // Stored under the same lock as the client, so igMe() has this account's own id before the
      // mailbox below is applied with it.
      igFBID_ = cli->ownMessagingId();
      current = true;
    }
  }
  if (!current) {
    RunParts dropped;
    dropped.ig = cli;
    endRun(std::move(dropped));
    return Error("run ended", ErrKind::kCancelled);
  }

  // The mailbox goes into the store before the connection starts, so live updates find its chats
  // there. With userGen given, igApplyThreads drops the page if the store has passed to another
  // user.
  if (mailbox) igApplyThreads(mailbox->threads, userGen);
  cli->connect(ctx);
  // Paging goes on from where the first page ended, and waits for the ready signal that
  // onIGConnected fires.
  if (mailbox && mailbox->hasNext && !mailbox->endCursor.empty()) {
    igSyncWhenReady(ctx, cli, mailbox->endCursor, userGen);
  }

  if (auto renewed = cli->cookies()) {
    CookieTable copy = cleanCookies(*renewed);
    auto has = [&](const char* name) {
      auto it = copy.find(name);
      return it != copy.end() && !it->second.empty();
    };
    // The client's cookies replace the stored ones only as a whole and only with both login
    // cookies filled: a table with ds_user_id but an empty sessionid is ignored, and the session
    // keeps its old one.
    if (has("sessionid") && has("ds_user_id")) {
      MutexLock l(mu_);
      if (ctx_ == ctx) sess_.Cookies = std::move(copy);
    }
  }
  saveSession();
  return {};
}

// Runs at every IGConnected event, reconnections included. The signal goes first and releases the
// work waiting for the connection, such as the thread list's further pages.
void Account::onIGConnected(const ContextPtr& run, uint64_t userGen) {
  {
    MutexLock l(mu_);
    if (ready_ && ctx_ == run) ready_->fire();
  }
  setRunState(run, state::kConnected, "", "");
  catchUp(run, userGen);
  historySync(run);
}

Outcome Account::onIGDisconnected(const ContextPtr& run, const Error& err) {
  if (is(err, ErrKind::kUnauthorized) || is(err, ErrKind::kNoMessagingId)) {
    log_.warn("Instagram từ chối phiên", {{"err", err.text()}});
    setRunState(run, state::kExpired, "Phiên Instagram đã hết hạn, hãy đăng nhập lại", "");
    return Error("unauthorized", ErrKind::kUnauthorized);
  }
  // A stream refused for what only the user can mend (an expired session, a checkpoint) was told
  // as an authentication error too: reconnecting would set "connecting" over its state and meet
  // the same refusal again, for ever.
  if (ErrClass c = classifyErr(err, b_.mode()); c.state != state::kError) {
    log_.warn("Instagram từ chối kết nối", {{"err", err.text()}, {"state", c.state}});
    setRunState(run, c.state, c.msg, c.openURL);
    return Error(err.text(), ErrKind::kUnauthorized);
  }
  setRunState(run, state::kConnecting, "Mất kết nối, đang nối lại", "");
  return {};
}

void Account::onIGAuthError(const ContextPtr& run, const Error& err) {
  ErrClass c = classifyErr(err, b_.mode());
  // An error that classifyErr can't place more exactly than kError leaves the account's state
  // untouched; only a recognised one is shown, with its message and the page to open.
  if (c.state == state::kError) return;
  log_.warn("Instagram yêu cầu xác minh", {{"err", err.text()}, {"state", c.state}});
  setRunState(run, c.state, c.msg, c.openURL);
}

}  // namespace mx
