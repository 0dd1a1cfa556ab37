// One logged-in nick: its directory, session, chat store, clients and connection state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/mode.h"
#include "account/session.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/tasks.h"
#include "clients/factories.h"
#include "clients/messenger.h"

namespace mx {

class Account;
class Clock;
class InstagramClient;
class MessengerClient;
class Msg;
class Store;
class WAClient;
class WADevice;
class WAStore;
struct WAMessageEvent;
struct WAMessageInfo;
struct WAReceiptEvent;
struct WAUndecryptableEvent;
class Scheduler;
struct ChatGap;
struct IGPreload;
struct IGThread;
struct IGUpdate;
struct SyncTable;
struct ViewCtx;

// What an account needs from the service that owns it (the Bridge).
class AccountHost {
 public:
  virtual ~AccountHost() = default;
  virtual const Mode& mode() const = 0;
  virtual const Logger& logger() const = 0;
  virtual std::filesystem::path accountDir(const std::string& id) const = 0;
  // Queues an event for the host application; never blocks.
  virtual void emit(const nlohmann::json& event) = 0;
  virtual Scheduler& scheduler() = 0;
  // The platform clients' factories the service was started with.
  virtual const ClientFactories& clients() const = 0;
  // The clock every run of every account waits on.
  virtual Clock& clock() = 0;
  // The first account other than `except` with a complete session holding that user id; none
  // when there is none.
  virtual std::shared_ptr<Account> findByUID(int64_t uid,
                                             const Account* except = nullptr) const = 0;

  // Unless another account holds the user (findByUID), runs commit, which gives self the user,
  // and returns true. Claims are serialised, so of two accounts claiming one user only one
  // succeeds. commit may take the account's locks; it must not claim again.
  bool claimUser(int64_t uid, const Account& self, const std::function<void()>& commit)
      EXCLUDES(claimMu_);

 private:
  Mutex claimMu_;
};

// Account states as stored; "expired" and "checkpoint" are shown as "error" outside.
namespace state {
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kLoggedOut = "logged_out";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kCheckpoint = "checkpoint";
}  // namespace state

// The state as the status record and the status event show it.
std::string_view shownState(std::string_view state);

// Owned by shared_ptr only (newAccount): timers that may outlive it hold a weak_from_this().
class Account : public std::enable_shared_from_this<Account> {
 public:
  // Creates the directory (0700), opens the store and loads session.json; state "paused".
  // Null, with an error logged, when the directory can't be created.
  static std::shared_ptr<Account> newAccount(AccountHost& host, const std::string& id);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::string ID;
  const std::filesystem::path dir;

  // --- State and status ---
  // The only way the state changes; logs and posts a status event when state or message
  // changed.
  void setState(std::string_view st, std::string msg, std::string openURL) EXCLUDES(mu_);
  // setState on behalf of a run: nothing happens once that run was stopped or replaced, so a
  // late failure can't overwrite what a pause, logout or newer run set.
  void setRunState(const ContextPtr& run, std::string_view st, std::string msg, std::string openURL)
      EXCLUDES(mu_);
  // Direct assignment at start-up and account creation: no event, no log line.
  void setStateQuietly(std::string_view st) EXCLUDES(mu_);
  std::string state() const EXCLUDES(mu_);
  // The status record the API shows.
  nlohmann::json Status() const EXCLUDES(mu_);
  // The same record as JSON text (dumpJSON's form), written without building a JSON value:
  // the status route answers it on the I/O thread for every poll.
  std::string StatusText() const EXCLUDES(mu_);

  // --- Session ---
  bool HasSession() const EXCLUDES(mu_);
  int64_t uid() const EXCLUDES(mu_);
  Session session() const EXCLUDES(mu_);
  // Writes session.json (0600, atomically); failures are ignored.
  void saveSession() EXCLUDES(mu_);

  // --- Login (account/login.cpp) ---
  // Proves pasted cookies with a new client and, on success, makes them the session and starts
  // a run on that client. A failure's text is the message for the user; it changes nothing.
  // On success *who (when given) is the user this login made the account's: another login
  // may have replaced it by the time the caller looks at the session.
  Outcome Login(const ContextPtr& ctx, const CookieTable& cookies, MessengerUser* who = nullptr)
      EXCLUDES(runMu_, mu_);

  // --- Run lifecycle ---
  // Starts a run from the saved session, or sets "logged_out" when there is none.
  void Start() EXCLUDES(runMu_, mu_);
  // Replaces any run under way by a new one, which uses cli and first (both optional) for its
  // first connection attempt.
  void startWith(std::shared_ptr<MessengerClient> cli = nullptr,
                 std::shared_ptr<const SyncTable> first = nullptr) EXCLUDES(runMu_, mu_);
  // Ends the run, drops the clients and saves the store; the state stays.
  void Stop() EXCLUDES(runMu_, mu_);
  // Stop, then "paused".
  void Pause() EXCLUDES(runMu_, mu_);
  // Starts the account when it has a session and no run; returns whether it has a session.
  bool Resume() EXCLUDES(runMu_, mu_);
  // Stop, then forget the cookies and show "logged_out", keeping the chats and who the account
  // was. Nothing once the account was retired.
  void Logout() EXCLUDES(runMu_, mu_);
  // The first half of a purge: stops the account for good (no login, start or restart can run
  // it again) and forgets its cookies. False, changing nothing, when it was retired already or,
  // with unlessLoggedIn, when it has a session (decided under the lock a login's hand-over
  // takes: a failed first login keeps an account another login has meanwhile given a session).
  bool retire(bool unlessLoggedIn) EXCLUDES(runMu_, mu_);
  // The second half, once the account is out of the service's table: waits for the run tasks
  // still ending, so none writes into the directory while or after it is deleted, closes the
  // store and the E2EE store for good and deletes the directory. Called from request tasks only
  // (a run task would join itself).
  void removeFiles() EXCLUDES(runMu_, mu_);
  bool stopped() const EXCLUDES(mu_);
  // The live Messenger client of the current run, or null.
  std::shared_ptr<MessengerClient> client() const EXCLUDES(mu_);

  // --- Instagram mode (account/ig_*.cpp) ---
  // The Instagram client of the current run, or null.
  std::shared_ptr<InstagramClient> igClient() const EXCLUDES(mu_);
  // The own messaging id (how the messaging side names this account's user); 0 when unknown.
  int64_t igMe() const EXCLUDES(mu_);
  // Makes sure the chat's details are in the store, fetching them with cli when the chat lacks
  // its long id or name. True when they are there now; after a failed fetch, whether the store
  // had the chat at all. A chat whose fetch failed is not asked for again within a minute.
  bool igEnsureThread(const ContextPtr& ctx, InstagramClient& cli, const std::string& threadId)
      EXCLUDES(mu_);

  // --- Older messages (account/catchup.cpp) ---
  // Fetches one page of messages older than the oldest stored in the chat; true when the chat
  // holds more messages afterwards.
  bool fetchOlder(const ContextPtr& ctx, const std::string& threadId) EXCLUDES(mu_);

  // --- Chat names (account/name_lookup.cpp) ---
  // Looks the person behind a one-to-one chat up; true when the chat's name or picture changed
  // and "chat_rename" was sent.
  bool askName(const std::string& threadId) EXCLUDES(mu_);

  // --- For the platform sides (messenger/) ---
  // A side's operations are functions over the account (messenger/send.h, chat_actions.h,
  // media.h); these are what they reach it through.
  AccountHost& host() const { return b_; }
  // Ends when the account is purged or destroyed.
  const ContextPtr& life() const { return life_; }
  // Runs fn on a task of the account's own, which outlives the caller and which the account's
  // end cancels (through life()) and waits for. False, running nothing, once the account was
  // purged.
  bool spawnTask(std::function<void()> fn);
  // Tasks of the account running now (not those put off by a timer).
  size_t runningTasks() const { return runTasks_.running(); }
  // The current run's signal that its end-to-end encrypted side is up; null when stopped.
  std::shared_ptr<Signal> e2eeReady() const EXCLUDES(mu_);
  // The current run's E2EE client (connected or not), or null.
  std::shared_ptr<WAClient> waClient() const EXCLUDES(mu_);
  // Marks every copy of the message in the chat unsent and sends "msg_unsent" when one changed.
  // With sender given, only a message of that sender (a user id) is withdrawn.
  void markUnsent(const std::string& threadId, const std::string& msgId,
                  std::optional<std::string> sender = std::nullopt) EXCLUDES(mu_);

  // --- Store ---
  // The account's store, read from its file on first use. The start-up reads every store in
  // the background (Bridge::loadStores); whoever needs one before that reads it, and any other
  // caller meanwhile waits for that read, so nobody sees a store that isn't all there.
  Store& store() const EXCLUDES(storeMu_) {
    if (Store* s = loadedStore()) return *s;
    return loadStore();
  }
  // The store if it was read already, else null (it then holds nothing unsaved).
  Store* loadedStore() const { return loaded_.load(std::memory_order_acquire); }
  // What the chat records need to know about this account: mode, id, own name and user id.
  // Takes the Account lock briefly.
  ViewCtx viewCtx(int64_t* ownUID = nullptr) const EXCLUDES(mu_);

  const Logger& log() const { return log_; }

 private:
  friend class NameLearner;  // account/name_lookup.cpp
  friend class NamesTest;
  Account(AccountHost& host, std::string id, std::filesystem::path dir, Logger log);

  void changeState(const ContextPtr* run, std::string_view st, std::string msg, std::string openURL)
      EXCLUDES(mu_);
  // Run lifecycle pieces, called with runMu_ held.
  void startLocked(std::shared_ptr<MessengerClient> cli, std::shared_ptr<const SyncTable> first)
      REQUIRES(runMu_) EXCLUDES(mu_);
  void stopLocked() REQUIRES(runMu_) EXCLUDES(mu_);
  // The current run's context and client, taken out of the account (both null when stopped).
  // Taking them counts as a stop for restartLater.
  struct RunParts {
    ContextPtr ctx;
    std::shared_ptr<MessengerClient> cli;
    std::shared_ptr<WAClient> wa;
    std::shared_ptr<InstagramClient> ig;
  };
  RunParts takeRunLocked() REQUIRES(runMu_, mu_);
  // Ends a run taken out: cancels its context, then silences and disconnects its clients.
  static void endRun(RunParts run);
  // Silences a client and ends its connection (nothing for null). The handler goes first, so
  // that no event of the old client reaches the account once this returns.
  static void dropClient(const std::shared_ptr<MessengerClient>& cli);

  // --- The connection loop (account/connection.cpp) ---
  // One run: attempts with back-off until one connects, the run ends, or the failure is one
  // that retrying can't mend. Each attempt runs on a task of its own; the back-off between
  // them is a timer.
  // userGen: the store's userGen when the run started; what the run fetches is applied only
  // while it holds.
  void run(ContextPtr ctx, std::shared_ptr<MessengerClient> cli,
           std::shared_ptr<const SyncTable> first, uint64_t userGen) EXCLUDES(mu_);
  // What a run's attempts carry from one to the next: the failures so far and the jitter's
  // generator.
  struct Attempts;
  void attempt(const ContextPtr& ctx, std::shared_ptr<MessengerClient> cli,
               std::shared_ptr<const SyncTable> first, uint64_t userGen,
               std::shared_ptr<Attempts> so) EXCLUDES(mu_);
  Outcome connectOnce(const ContextPtr& ctx, std::shared_ptr<MessengerClient> cli,
                      std::shared_ptr<const SyncTable> first, uint64_t userGen) EXCLUDES(mu_);
  // The handler installed on the run's client; runCtx is the run it belongs to.
  void onMeta(const ContextPtr& runCtx, uint64_t userGen, const ContextPtr& evCtx,
              const MetaEvent& ev) EXCLUDES(mu_);
  // Once the run's first connected event comes (ready fires), within a minute of this call,
  // starts the thread top-up on a task; no thread waits for it meanwhile.
  void topUpWhenReady(const ContextPtr& ctx, const std::shared_ptr<Signal>& ready,
                      uint64_t userGen);
  // Tops up the thread list with a few pages of older threads, then fixes the chat names.
  void syncLoop(const ContextPtr& ctx, uint64_t userGen) EXCLUDES(mu_);
  // After a permanent error: stop, wait (a timer), and start again, unless the account was
  // started or stopped by anything else since the error (gen: runGen_ when it came).
  void restartLater(uint64_t gen, std::chrono::milliseconds wait) EXCLUDES(runMu_, mu_);
  // Applies a sync table to the store and emits what it announces. With userGen given, a
  // table fetched for an earlier user of the store is dropped; with added given, a quiet
  // table's new message ids are appended to it.
  void applyTable(const SyncTable& table, bool quiet,
                  std::optional<uint64_t> userGen = std::nullopt,
                  std::vector<std::string>* added = nullptr) EXCLUDES(mu_);
  // The store's userGen now.
  uint64_t storeUserGen() const;
  // Applies a connection's first table (the inbox as it stands) quietly, then announces the
  // messages it brought to chats the store already held, as a catch-up does; a chat whose page
  // doesn't reach what it held is paged back with cli on a task of the run `run`
  // (account/catchup.cpp).
  void applyFirstTable(const SyncTable& table, const ContextPtr& run,
                       const std::shared_ptr<MessengerClient>& cli, uint64_t userGen) EXCLUDES(mu_);
  // Pages a chat back from its newest page (not applied yet) until it meets what the chat held,
  // applies the pages as one and announces what is new to it; budget counts the pages still
  // allowed. The caller has noted the gap open; it is closed here unless the paging stopped
  // short of the chat's own bounds. Returns the messages announced.
  size_t closeGapAndAnnounce(const ContextPtr& ctx, MessengerClient& cli, ChatGap gap, int& budget,
                             uint64_t userGen) EXCLUDES(mu_);
  // A logger for a new platform client.
  Logger clientLog() const { return log_.with("component", "messenger"); }

  // --- Work that follows a connection ---
  // Catch-up after a (re)connection (account/catchup.cpp); starts its own task and returns.
  // One that comes within two minutes of the last is put off until then; with now set it runs
  // at once (the live stream lost its place).
  void catchUp(const ContextPtr& ctx, uint64_t userGen, bool now = false);
  // Background fill of recent chats with older messages (account/history.cpp); arms its first
  // step and returns. Each step fetches one page on a task and arms the next after its pause.
  void historySync(const ContextPtr& ctx);
  struct Backfill;
  void backfillStep(const ContextPtr& ctx, std::shared_ptr<Backfill> b);
  // Chat names (account/name_lookup.cpp). fixNames fills names from the contacts on the
  // caller's task and asks for the rest one by one, each on a task of its own after a timer;
  // learnName starts its own lookups and returns.
  void fixNames(const ContextPtr& ctx);
  void askNamesSpaced(const ContextPtr& ctx, std::shared_ptr<const std::vector<std::string>> tids,
                      size_t next);
  void learnName(const std::string& threadId);
  void learnNames(const std::vector<std::string>& threadIds) {
    for (const auto& id : threadIds) learnName(id);
  }
  // Empties the store for another user and writes it at once (account/login.cpp).
  void emptyStoreForNewUser() EXCLUDES(mu_);
  // --- Instagram mode: login, connection and events (account/ig_login.cpp, ig_connect.cpp) ---
  // The Instagram half of Login; ctx carries the login's time limit already.
  Outcome igLogin(const ContextPtr& ctx, const CookieTable& cookies, MessengerUser* who)
      EXCLUDES(runMu_, mu_);
  std::shared_ptr<InstagramClient> newIGClient(const CookieTable& cookies) const;
  // The connect step of a run in Instagram mode: the login's client or a fresh one, its
  // mailbox applied, its live connection started, the thread list paged once connected.
  Outcome igConnect(const ContextPtr& ctx, uint64_t userGen) EXCLUDES(mu_);
  // The handlers of the events of cli, the client of run `run`.
  void onIGConnected(const ContextPtr& run, uint64_t userGen) EXCLUDES(mu_);
  Outcome onIGDisconnected(const ContextPtr& run, const Error& err) EXCLUDES(mu_);
  void onIGAuthError(const ContextPtr& run, const Error& err) EXCLUDES(mu_);
  // --- Instagram mode: threads and updates (account/ig_sync.cpp, ig_updates.cpp) ---
  // Applies thread records (a mailbox page) to the store; with userGen given, only while the
  // store still belongs to the user the records were fetched for.
  void igApplyThreads(const std::vector<std::optional<IGThread>>& threads,
                      std::optional<uint64_t> userGen = std::nullopt) EXCLUDES(mu_);
  // Pages the thread list from cursor once the run is connected: one page per task, a timer
  // between them; `pages` counts the pages fetched so far.
  void igSyncWhenReady(const ContextPtr& ctx, const std::shared_ptr<InstagramClient>& cli,
                       std::string cursor, uint64_t userGen) EXCLUDES(mu_);
  void igSyncPage(const ContextPtr& ctx, const std::shared_ptr<InstagramClient>& cli,
                  std::string cursor, int pages, uint64_t userGen) EXCLUDES(mu_);
  // The Instagram form of a catch-up's work (catchUp spaces and settles it): the recently
  // active chats fetched again, one per task with a timer between them, and what is new in
  // them announced.
  void igCatchUpChats(const ContextPtr& ctx, uint64_t userGen) EXCLUDES(mu_);
  struct IGCatchUp;
  void igCatchUpStep(const ContextPtr& ctx, std::shared_ptr<IGCatchUp> c) EXCLUDES(mu_);
  // Fetches a chat's details again (after it was renamed).
  void igRefreshThread(const ContextPtr& ctx, const std::shared_ptr<InstagramClient>& cli,
                       const std::string& threadId) EXCLUDES(mu_);
  bool igFetchOlder(const ContextPtr& ctx, const std::string& threadId) EXCLUDES(mu_);
  // One live update of cli's connection.
  void igDelta(const ContextPtr& run, const std::shared_ptr<InstagramClient>& cli,
               const IGUpdate& up) EXCLUDES(mu_);
  // Sets (or, with an empty text, removes) one user's reaction and sends "msg_react".
  void igSetReact(const std::string& threadId, const std::string& msgId, int64_t user,
                  const std::string& text) EXCLUDES(mu_);

  // --- The end-to-end encrypted side (account/e2ee.cpp) ---
  // Once the run's Messenger connection is up, connects the E2EE side with attempts on tasks of
  // their own and a timer between them (Messenger mode only).
  void startE2EE(const ContextPtr& ctx) EXCLUDES(mu_);
  // One attempt of a run's E2EE connection (n from 0); a failed one arms the next.
  void e2eeAttempt(const ContextPtr& ctx, int n) EXCLUDES(dbMu_, mu_);
  Outcome connectE2EE(const ContextPtr& ctx) EXCLUDES(dbMu_, mu_);
  // The key store, opened on first use and kept across runs. A damaged file is moved aside and
  // a new one opened, so the next connection registers a new device.
  Result<std::shared_ptr<WAStore>> openDB() EXCLUDES(dbMu_, mu_);
  // Closes the key store and forgets the device (also before a purge deletes the directory).
  void closeDB() EXCLUDES(dbMu_, mu_);
  // closeDB, then deletes e2ee.db and its side files (for a new user, or a device the service
  // no longer knows).
  void resetE2EEStore() EXCLUDES(dbMu_, mu_);
  // The handler of the E2EE client of the run runCtx (a variant of WAEvent's kinds).
  void onWAConnected(const ContextPtr& runCtx) EXCLUDES(mu_);
  void onWALoggedOut(const ContextPtr& runCtx) EXCLUDES(mu_);
  // The service removed the device: the client goes, the key store is deleted, and the run (if
  // it still is the account's) registers a new device.
  void recoverLoggedOutDevice(const ContextPtr& runCtx) EXCLUDES(dbMu_, mu_);

  // --- Secure messages as they arrive (account/secure_in.cpp) ---
  void onSecureMessage(const WAMessageEvent& ev) EXCLUDES(mu_);
  void onUndecryptable(const WAUndecryptableEvent& ev) EXCLUDES(mu_);
  void onSecureReceipt(const WAReceiptEvent& ev) EXCLUDES(mu_);
  // Stores a secure message m (id and content set) that info describes, and announces it when
  // it is new.
  void storeSecure(const WAMessageInfo& info, Msg m) EXCLUDES(mu_);

  Store& loadStore() const EXCLUDES(storeMu_);

  // Constant after construction.
  AccountHost& b_;
  const Logger log_;
  // Held while the store is read; st_ never changes once set. Reading it on first use doesn't
  // change what the account is, so a const account may do it.
  mutable Mutex storeMu_;
  mutable std::shared_ptr<Store> st_ GUARDED_BY(storeMu_);
  mutable std::atomic<Store*> loaded_{nullptr};  // st_ once it is set
  std::unique_ptr<class AtomicFile> sessionFile_;
  // Ends when the account is purged or destroyed: the restart's wait follows it, and a login
  // that finds it ended doesn't hand over.
  const ContextPtr life_;

  // Serialises whole starts, stops, logouts and login hand-overs, so two of them never
  // interleave. Taken before mu_ and the store's lock; never taken by the client's handler.
  Mutex runMu_;
  // Counts starts and stops; a restart goes ahead only if nothing else started or stopped the
  // account since the error. Changed under runMu_; read without it by the client's handler.
  std::atomic<uint64_t> runGen_{0};

  // Guards the key store. Opening it may wait up to 10 s for a busy file: mu_ is not held
  // meanwhile, so status reads never wait for it. Taken before mu_.
  Mutex dbMu_;
  std::shared_ptr<WAStore> waDB_ GUARDED_BY(dbMu_);

  mutable Mutex mu_;
  Session sess_ GUARDED_BY(mu_);
  std::shared_ptr<MessengerClient> cli_ GUARDED_BY(mu_);
  std::string state_ GUARDED_BY(mu_);
  std::string errMsg_ GUARDED_BY(mu_);
  std::string openURL_ GUARDED_BY(mu_);
  ContextPtr ctx_ GUARDED_BY(mu_);  // the current run; null when stopped
  std::shared_ptr<Signal> ready_ GUARDED_BY(mu_);
  std::shared_ptr<Signal> waReady_ GUARDED_BY(mu_);
  std::shared_ptr<WAClient> wa_ GUARDED_BY(mu_);     // the run's E2EE client, if any
  std::shared_ptr<WADevice> waDev_ GUARDED_BY(mu_);  // its device, once known
  bool waRecovering_ GUARDED_BY(mu_) = false;        // a logged-out device is being replaced
  uint64_t sessionSeq_ GUARDED_BY(mu_) = 0;
  // Instagram mode: the run's client and own messaging id, the client and mailbox a login
  // proved (for the run it starts), and when each chat's details last failed to load.
  std::shared_ptr<InstagramClient> igc_ GUARDED_BY(mu_);
  int64_t igFBID_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<IGPreload> igPre_ GUARDED_BY(mu_);
  std::map<std::string, SteadyTime, std::less<>> igFailedAt_ GUARDED_BY(mu_);
  // The context of a catch-up put off by the spacing, while it waits to run: one waits as long
  // as it is set and not ended.
  std::weak_ptr<Context> deferredCatchUp_ GUARDED_BY(mu_);

  // Tasks of every run; joined when the account is destroyed, which also ends their contexts.
  // So these tasks may use the Account itself, and a task never holds a shared_ptr<Account>:
  // holding the last reference, it would join itself. Tasks put off by spawnAfter follow life_
  // or a run's context (or one of its children), which the destructor ends before the join.
  TaskGroup runTasks_;
};

}  // namespace mx
