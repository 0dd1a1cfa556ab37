// The Messenger client as the service sees it: cookie sets, the sync table records, the tasks
// it runs, the live connection's events and the operations the account, store and actions call.
// The service depends only on this header; the executable picks the implementation (today
// clients/sandbox, which speaks to mxsandbox) and tests inject fakes through the factory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace mx {

// ---------------------------------------------------------------------------------------------
// Cookies

enum class CookiePlatform { kMessenger, kFacebook, kInstagram };

// "messenger", "facebook" or "instagram".
std::string_view cookiePlatformName(CookiePlatform p);

// True when a cookie's name or value holds no control character (no byte below 0x20, no 0x7F):
// such a text could split the Cookie header it goes into.
bool cookieTextClean(std::string_view s);
// The entries of table whose name and value are both clean: what a session keeps.
std::map<std::string, std::string> cleanCookies(const std::map<std::string, std::string>& table);

// The browser cookies of one web variant. A cookie counts only when its value is not empty and
// its name and value are clean (cookieTextClean); any other is treated as absent.
struct CookieSet {
  CookiePlatform platform = CookiePlatform::kMessenger;
  std::map<std::string, std::string> values;

  // Empty when absent or not clean.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return !get(name).empty(); }
  // The cookies a login needs on this platform, in check order:
  // xs, c_user, datr (Messenger, Facebook); sessionid, csrftoken, ds_user_id (Instagram).
  static const std::vector<std::string>& required(CookiePlatform p);
  // The required cookies that are absent or empty, in check order.
  std::vector<std::string> missing() const;
  // "name=value; name=value" for a Cookie header (non-empty, clean cookies only).
  std::string header() const;
};

// Instagram when instagramMode; else Facebook when platform is exactly "facebook"; else
// Messenger. Every entry of the table is copied.
CookieSet makeCookies(const std::map<std::string, std::string>& table, std::string_view platform,
                      bool instagramMode);

// ---------------------------------------------------------------------------------------------
// Sync table rows. Ids are the service's 64-bit integers; message ids are text; times are Unix
// milliseconds. Each vector keeps the rows of its kind in the order the service sent them.

// "verifyHybridThreadExists"
struct HybridThreadRow {
  int64_t threadKey = 0;  // the ordinary thread
  int64_t secureThreadId = 0;
  bool isGroup = false;
};

// "updateThreadAuthorityAndMappingWithOTIDFromJID"
struct ThreadAuthorityRow {
  int64_t secureThreadId = 0;
  int64_t threadKey = 0;
};

// "verifyContactRowExists" and "deleteThenInsertContact"
struct ContactRow {
  int64_t contactId = 0;
  std::string name;
  std::string pictureUrl;
};

// Thread types the store tells apart.
inline constexpr int kThreadTypeIgnored = 6;
bool isOneToOneThreadType(int64_t type);  // 1, 7, 10, 13, 15, 201
bool isSecureThreadType(int64_t type);    // 15, 16

// "deleteThenInsertThread" and "updateOrInsertThread"
struct ThreadRow {
  int64_t threadKey = 0;
  int64_t threadType = 0;
  std::string threadName;
  std::string pictureUrl;
  std::string snippet;
  int64_t lastActivityMs = 0;
  std::string folderName;  // "inbox", "pending", ...
  int64_t readWatermarkMs = 0;
};

// "addParticipantIdToGroupThread"
struct ParticipantRow {
  int64_t threadKey = 0;
  int64_t contactId = 0;
};

// "deleteThread"
struct ThreadDeleteRow {
  int64_t threadKey = 0;
};

// "markThreadRead" and "markThreadReadV2"
struct ReadMarkRow {
  int64_t threadKey = 0;
  int64_t readWatermarkMs = 0;
};

// "insertMessage" and "upsertMessage"
struct MessageRow {
  int64_t threadKey = 0;
  std::string messageId;
  int64_t senderId = 0;
  std::string text;
  int64_t timestampMs = 0;
  std::string replyToId;  // empty when not a reply
  bool isUnsent = false;
  bool isAdminMessage = false;  // a service notice
};

// Blob attachment types as the service numbers them.
enum BlobType : int64_t {
  kBlobFile = 1,
  kBlobImage = 2,
  kBlobAnimatedImage = 3,
  kBlobVideo = 4,
  kBlobAudio = 5,
  kBlobEphemeralImage = 8,
  kBlobEphemeralVideo = 9,
  kBlobVoiceClip = 12,
};

// "insertBlobAttachment"
struct BlobAttachment {
  std::string messageId;
  int64_t attachmentType = 0;  // BlobType
  std::string previewUrl;
  std::string playableUrl;
  std::string fileName;
};

// "insertStickerAttachment"
struct StickerAttachment {
  std::string messageId;
  std::string imageUrl;
  std::string previewUrl;
};

// "insertXmaAttachment": a rich link.
struct XmaAttachment {
  std::string messageId;
  std::string titleText;
  std::string actionUrl;
  std::string previewUrl;
};

// "insertAttachment": a plain attachment.
struct PlainAttachment {
  std::string messageId;
  std::string titleText;
  std::string actionUrl;
};

// A message row with the attachment rows that share its message id, in row order.
struct SyncMessage {
  MessageRow row;
  std::vector<BlobAttachment> blobs;
  std::vector<StickerAttachment> stickers;
  std::vector<XmaAttachment> xmas;
  std::vector<PlainAttachment> attachments;
};

// "insertNewMessageRange"
struct MessageRangeRow {
  int64_t threadKey = 0;
  int64_t minTimestampMs = 0;
  int64_t maxTimestampMs = 0;
  bool hasMoreBefore = false;
};

// The "upsertMessage" rows of one thread that has a message-range row in the same table.
struct HistoryPage {
  int64_t threadKey = 0;
  MessageRangeRow range;
  std::vector<SyncMessage> messages;  // row order
};

// "upsertReaction" (reaction set) and "deleteReaction" (reaction empty)
struct ReactionRow {
  int64_t threadKey = 0;
  std::string messageId;
  int64_t actorId = 0;
  std::string reaction;
};

// "editMessage"
struct EditRow {
  std::string messageId;
  std::string text;
};

// "deleteMessage"
struct MessageDeleteRow {
  int64_t threadKey = 0;
  std::string messageId;
};

// "replaceOptimisticMessage": pairs a send's offline threading id with the server's id.
struct ReplaceOptimisticRow {
  std::string offlineThreadingId;  // decimal
  std::string messageId;
};

// One batch of rows. Rows of kinds the service sends but nothing here uses are dropped;
// "upsertMessage" rows of threads without a message-range row are dropped too.
struct SyncTable {
  std::vector<HybridThreadRow> hybridThreads;           // verifyHybridThreadExists
  std::vector<ThreadAuthorityRow> threadAuthorities;    // updateThreadAuthority...FromJID
  std::vector<ContactRow> contactChecks;                // verifyContactRowExists
  std::vector<ContactRow> contactReplaces;              // deleteThenInsertContact
  std::vector<ThreadRow> threadReplaces;                // deleteThenInsertThread
  std::vector<ThreadRow> threadUpserts;                 // updateOrInsertThread
  std::vector<ParticipantRow> participants;             // addParticipantIdToGroupThread
  std::vector<ThreadDeleteRow> threadDeletes;           // deleteThread
  std::vector<ReadMarkRow> readMarks;                   // markThreadRead
  std::vector<ReadMarkRow> readMarksV2;                 // markThreadReadV2
  std::vector<HistoryPage> historyPages;                // per thread, in order of first row
  std::vector<SyncMessage> newMessages;                 // insertMessage, row order
  std::vector<ReactionRow> reactions;                   // upsertReaction
  std::vector<ReactionRow> reactionRemovals;            // deleteReaction
  std::vector<EditRow> edits;                           // editMessage
  std::vector<MessageDeleteRow> messageDeletes;         // deleteMessage
  std::vector<ReplaceOptimisticRow> replaceOptimistic;  // replaceOptimisticMessage

  bool empty() const;
};

// ---------------------------------------------------------------------------------------------
// Tasks. Sync group 1 is the main inbox, 95 the secure side.

inline constexpr int kSyncGroupMain = 1;
inline constexpr int kSyncGroupSecure = 95;
inline constexpr int64_t kSendSourceInbox = 0x10001;    // 65537
inline constexpr int64_t kSendSourcePending = 0x1000A;  // 65546
inline constexpr int kSendTypeText = 1;
inline constexpr int kSendTypeAttachment = 3;

struct SendMessageTask {
  int64_t threadId = 0;
  int64_t offlineThreadingId = 0;
  std::string text;
  int64_t source = kSendSourceInbox;
  int64_t initiatingSource = 1;
  int sendType = kSendTypeText;
  int syncGroup = kSyncGroupMain;
  std::vector<int64_t> attachmentIds;
  bool textHasLinks = false;
};

struct ThreadMarkReadTask {
  int64_t threadId = 0;
  int64_t lastReadWatermarkMs = 0;
  int syncGroup = kSyncGroupMain;
};

struct DeleteMessageTask {
  std::string messageId;
};

struct DeleteThreadTask {
  int64_t threadKey = 0;
  int removeType = 0;
  int syncGroup = kSyncGroupMain;
};

struct FetchMessagesTask {
  int64_t threadKey = 0;
  int64_t referenceTimeMs = 0;
  std::string referenceMessageId;  // empty: none
  int syncGroup = kSyncGroupMain;
  std::string cursor;  // the client's sync cursor of database 1, or empty
  int direction = 0;
};

struct OpenThreadTask {
  int64_t threadKey = 0;
  int syncGroup = kSyncGroupMain;
};

struct GetContactTask {
  int64_t contactId = 0;
};

using MessengerTask =
    std::variant<SendMessageTask, ThreadMarkReadTask, DeleteMessageTask, DeleteThreadTask,
                 FetchMessagesTask, OpenThreadTask, GetContactTask>;

// ---------------------------------------------------------------------------------------------
// Offline threading identifiers: (ms << 22) | (counter << 12) | 42, the counter restarting at 0
// for each new millisecond. One process-wide generator, serialised by its own lock.

int64_t makeOfflineThreadingId(int64_t unixMs, int64_t counter);
int64_t newOfflineThreadingId();

// ---------------------------------------------------------------------------------------------
// Live connection events, reported from the client's connection task.

struct MetaConnected {};
struct MetaReconnected {};
struct MetaTable {
  SyncTable table;
};
struct MetaDisconnected {};  // transient: the client reconnects by itself
struct MetaPermanentError {
  Error error;  // what ended the connection; the client does not reconnect
};
// The connection came back but could not resume where it left off: the changes made meanwhile
// will not arrive live, and the service has to be asked for them.
struct MetaSnapshotNeeded {};
using MetaEvent = std::variant<MetaConnected, MetaReconnected, MetaTable, MetaDisconnected,
                               MetaPermanentError, MetaSnapshotNeeded>;

// Called on the connection task with the connection's context (derived from connect's).
using MetaEventHandler = std::function<void(const ContextPtr& ctx, const MetaEvent& ev)>;

// ---------------------------------------------------------------------------------------------
// Results

struct MessengerUser {
  int64_t id = 0;
  std::string name;
  std::string avatarUrl;
};

struct InboxPage {
  MessengerUser user;
  SyncTable table;  // the initial snapshot
};

// Ids of an uploaded attachment; each zero when absent.
struct UploadedMedia {
  int64_t videoId = 0;
  int64_t audioId = 0;
  int64_t imageId = 0;
  int64_t gifId = 0;
  int64_t fileId = 0;
};

// The E2EE side's device record and client, defined with the end-to-end encryption support.
class WADevice;
class WAClient;

// ---------------------------------------------------------------------------------------------
// The client. Errors recognisable by kind (through wrapping): kTokenInvalid, kNotLoggedIn,
// kCheckpoint/kSuspended/kConsent (url = the redirect), kServiceCode (code, e.g. 1357053),
// kHttpStatus ("unexpected HTTP status N", code N), kRateLimited, kNetwork, kBadResponse
// (malformed or truncated answer), kCancelled/kDeadline (the context ended). The E2EE
// registration's 401 is kUnauthorized with the text "unexpected status code 401".
//
// Every operation may be called from any task; those that wait take a context.
class MessengerClient {
 public:
  virtual ~MessengerClient() = default;

  // Loads the inbox page: proves the cookies, returns the user and the first sync table.
  // A client whose inbox loaded is ready to connect.
  virtual Result<InboxPage> loadInbox(const ContextPtr& ctx) = 0;

  // Installs (or, with an empty function, removes) the event handler. Once this returns, the
  // previous handler is not running and will not be called again, except when called from
  // within the handler itself.
  virtual void setEventHandler(MetaEventHandler handler) = 0;

  // Starts the connection task and returns; connection results arrive as events. Cancelling
  // ctx ends the task.
  virtual Outcome connect(const ContextPtr& ctx) = 0;

  // Stops the connection task; returns once it has stopped, or after 5 seconds.
  virtual void disconnect() = 0;

  // The next page of older threads of a sync group; nullopt when there are none.
  virtual Result<std::optional<SyncTable>> fetchMoreThreads(const ContextPtr& ctx,
                                                            int syncGroup) = 0;

  // The current cookies, updated from the service's answers.
  virtual Result<std::map<std::string, std::string>> currentCookies() const = 0;

  // Runs tasks as one batch and returns the response table; nullopt when the service answered
  // without one (it had nothing to say, e.g. a person it doesn't know).
  virtual Result<std::optional<SyncTable>> executeTasks(
      const ContextPtr& ctx, const std::vector<MessengerTask>& tasks) = 0;

  // Returns once the live connection can carry sends, or an error after timeout / ctx end.
  virtual Outcome waitUntilCanSend(const ContextPtr& ctx, std::chrono::milliseconds timeout) = 0;

  // Uploads a file for a thread.
  virtual Result<UploadedMedia> upload(const ContextPtr& ctx, int64_t threadId,
                                       const std::string& fileName, const std::string& mime,
                                       const std::string& data) = 0;

  // The last applied sync cursor of a sync database (1: the main inbox); nullopt when none.
  virtual std::optional<std::string> syncCursor(int database) const = 0;

  // E2EE device operations.
  // The 16-byte device id a natively logged-in client carries; nullopt (or all zeros) if none.
  virtual std::optional<std::array<uint8_t, 16>> nativeDeviceId() const = 0;
  virtual void setDevice(std::shared_ptr<WADevice> device) = 0;
  // Registers the device's keys for the user and sets the device's address.
  virtual Outcome registerE2EEDevice(const ContextPtr& ctx, int64_t userId) = 0;
  // A new E2EE client bound to the device and this client's login.
  virtual Result<std::shared_ptr<WAClient>> prepareE2EE() = 0;
};

class MessengerClientFactory {
 public:
  virtual ~MessengerClientFactory() = default;
  // log: the account's logger with `component` set.
  virtual std::shared_ptr<MessengerClient> create(CookieSet cookies, const Logger& log) = 0;
};

}  // namespace mx
