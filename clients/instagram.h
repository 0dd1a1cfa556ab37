// The Instagram client as the service sees it: the records its web requests answer, the live
// connection's events and updates, the three queries and six mutations the account uses, and
// the upload. Every record field may be missing from an answer: text fields are then empty,
// numbers 0, and entries the service may leave null are std::optional. The service depends only
// on this header; the executable picks the implementation and tests inject fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "clients/messenger.h"  // CookieSet, UploadedMedia

namespace mx {

// ---------------------------------------------------------------------------------------------
// People

// The logged-in user as the inbox page describes it.
struct IGViewer {
  std::string userId;  // decimal text
  std::string fullName;
  std::string userName;
  std::string pictureUrl;
  std::string hdPictureUrl;
};

// A participant or sender. The messaging id is the number the messaging side names people by
// (senders, read receipts); the user id is the web side's.
struct IGUser {
  int64_t messagingId = 0;
  std::string userName;
  std::string fullName;
  std::string userId;
  std::string pictureUrl;
};

// ---------------------------------------------------------------------------------------------
// Message content, one struct per kind

struct IGAttachment {
  std::string cdnUrl;
  std::string fallbackUrl;
  std::string previewCdnUrl;
  std::string previewFallbackUrl;
  std::string dashManifest;  // a video's streaming description; non-empty marks a video
};

struct IGAnimatedAttachment {
  std::string previewUrl;
  std::string webpUrl;
  bool sticker = false;
};

struct IGAudioAttachment {
  std::string cdnUrl;
};

struct IGPreviewImage {
  std::string url;
  std::string fallbackUrl;
};

// A shared post, link or other rich attachment.
struct IGExtendedContent {
  std::string title;
  std::string titleText;
  std::string headerTitleText;
  std::string targetUrl;
  std::optional<IGPreviewImage> previewImage;
  std::optional<IGPreviewImage> xmaPreviewImage;
};

using IGAttachments = std::vector<std::optional<IGAttachment>>;

struct IGTextContent {
  std::string text;
};
struct IGImageContent {
  IGAttachments attachments;
};
struct IGVideoContent {
  IGAttachments attachments;
};
// Ordered photos and videos.
struct IGMultiMediaContent {
  IGAttachments attachments;
};
// Shown once; view mode 2 means it may be kept and shown again.
inline constexpr int64_t kIGViewModeKeep = 2;
struct IGViewOnceImageContent {
  int64_t viewMode = 0;
  std::optional<IGAttachment> attachment;
};
struct IGViewOnceVideoContent {
  int64_t viewMode = 0;
  std::optional<IGAttachment> attachment;
};
struct IGAnimatedContent {
  std::vector<std::optional<IGAnimatedAttachment>> attachments;
};
struct IGAudioContent {
  std::vector<std::optional<IGAudioAttachment>> attachments;
};
struct IGStickerContent {
  std::string previewUrl;
};
struct IGSharedContent {
  std::optional<IGExtendedContent> extended;
  std::string extendedText;
};
// A service notice (someone joined, the chat was renamed...).
struct IGAdminTextContent {};
// Any kind the service sends that has no struct here (AI answers, music stickers, new kinds).
struct IGOtherContent {
  std::string kind;  // the service's name for it, for logs
};

using IGContent =
    std::variant<IGTextContent, IGImageContent, IGVideoContent, IGMultiMediaContent,
                 IGViewOnceImageContent, IGViewOnceVideoContent, IGAnimatedContent, IGAudioContent,
                 IGStickerContent, IGSharedContent, IGAdminTextContent, IGOtherContent>;

// ---------------------------------------------------------------------------------------------
// Messages and threads

struct IGReaction {
  int64_t userMessagingId = 0;
  std::string reaction;  // the emoji; empty on a removal
};

struct IGSender {
  std::string displayName;
  std::optional<IGUser> user;  // its user name and full name
};

struct IGMessage {
  std::string id;
  int64_t senderMessagingId = 0;
  std::string threadId;
  int64_t timestampMs = 0;
  std::string text;
  std::string snippet;    // the service's one-line preview of it, for chat lists
  std::string replyToId;  // empty when not a reply
  std::optional<IGSender> sender;
  std::vector<std::optional<IGReaction>> reactions;
  std::optional<IGContent> content;
};

// Newest message first.
struct IGMessagePage {
  std::vector<std::optional<IGMessage>> messages;
  std::string endCursor;  // the cursor of the next older page
  bool hasNext = false;
};

struct IGReadReceipt {
  int64_t participantMessagingId = 0;
  int64_t watermarkMs = 0;
};

struct IGThread {
  std::string id;         // the id live updates name the chat by
  int64_t threadKey = 0;  // numeric key: the thread number of uploads
  std::string longId;     // marks read and unsends
  bool group = false;
  std::optional<IGUser> viewer;
  std::string title;
  std::string pictureUrl;
  std::vector<std::optional<IGUser>> participants;
  int64_t lastActivityMs = 0;
  std::optional<IGMessagePage> messages;  // the newest ones
  std::vector<std::optional<IGReadReceipt>> readReceipts;
  bool markedUnread = false;
  std::string folder;  // "INBOX", "PENDING", ...
};

// The inbox's first page (the mailbox) and each further page of threads.
struct IGThreadPage {
  std::vector<std::optional<IGThread>> threads;
  std::string endCursor;
  bool hasNext = false;
};

// What the inbox load returns.
struct IGInbox {
  IGViewer viewer;
  std::optional<IGThreadPage> mailbox;
};

// ---------------------------------------------------------------------------------------------
// Queries. A GraphQL answer may carry data and errors at once; such an answer counts as
// success, with the errors kept beside the data. An answer with errors and no data is an Error.

// "IGDThreadDetailQuery"
struct IGThreadDetailVars {
  std::string threadId;
  std::optional<int64_t> minSequenceId;
  int initialMessageCount = 20;
  bool chatThemes = false;
  bool aiAccountLabel = false;
};
struct IGThreadDetail {
  std::optional<IGThread> thread;
  std::vector<std::string> errors;
};

// "IGDMessageListOffMsysQuery"
struct IGMessageListVars {
  std::string after;  // the cursor of the page wanted
  int first = 20;
  std::string threadId;
  int initialMessageCount = 20;
  std::optional<std::string> before;
  std::optional<int> last;
  std::optional<std::string> newerThanId;
  std::optional<std::string> olderThanId;
};
struct IGMessageList {
  std::optional<IGMessagePage> page;
  std::vector<std::string> errors;
};

// "IGDThreadListOffMsysPaginationQuery"
struct IGThreadListVars {
  int count = 5;
  std::string cursor;
  std::string folder = "INBOX";
  std::optional<int64_t> newerThanMs;
  int64_t viewerMessagingId = 0;
  bool pinnedThreads = true;
  int maxUnreadMessages = 5;
  bool aiAccountLabel = false;
  bool threadListActions = true;
};
struct IGThreadList {
  std::optional<IGThreadPage> page;
  std::vector<std::string> errors;
};

// ---------------------------------------------------------------------------------------------
// Mutations

inline constexpr const char* kIGSendAttribution = "igd_web_chat_tab:in_thread";

// "IGDirectTextSendMutation"
struct IGTextSendVars {
  std::string threadId;
  std::string offlineThreadingId;  // decimal
  std::string text;
  std::string sendAttribution = kIGSendAttribution;
  // Left out of every send the service makes; here so the variables are whole.
  std::optional<std::vector<std::string>> recipients;
  std::optional<std::string> replyToMessageId;
  std::optional<std::string> mentions;
  std::optional<std::string> commands;
  std::optional<std::string> forwardingData;
};
struct IGTextSent {
  std::string messageId;  // empty when the answer left it out
  int64_t timestampMs = 0;
};

// "IGDirectMediaSendMutation"
struct IGMediaSendVars {
  std::string attachmentId;  // decimal
  std::string threadId;
  std::string offlineThreadingId;  // decimal
  std::optional<std::string> replyToMessageId;
  std::optional<std::string> forwardingData;
};
struct IGMediaSent {
  std::string messageId;
};

// "useIGDMarkThreadAsReadMutation"
struct IGMarkReadVars {
  std::string threadId;  // the long thread id
  std::string messageId;
  std::string itemId;
};

// "useIGDMarkThreadAsReadValidationMutation"
struct IGMarkReadValidationVars {
  std::string threadId;  // the long thread id
  std::string messageId;
  int64_t messageTimestampMs = 0;
  std::optional<std::string> itemId;
};

// "IGDMessageUnsendDialogOffMsysMutation"
struct IGUnsendVars {
  std::string messageId;
  std::string sendDataThreadId;  // the long thread id
};

// "IGDInboxInfoDeleteThreadDialogOffMsysMutation"
struct IGDeleteThreadVars {
  std::string threadId;
  bool moveFutureRequestsToSpam = false;
};

// The web upload.
struct IGUploadVars {
  int64_t threadKey = 0;
  std::string fileName;
  std::string mime;
  std::string data;
};

// ---------------------------------------------------------------------------------------------
// Live updates of one thread. threadId may be empty.

struct IGNameChanged {};
struct IGNewMessage {
  std::optional<IGMessage> message;
};
struct IGReactionAdded {
  std::string messageId;
  IGReaction reaction;
};
struct IGReactionRemoved {
  std::string messageId;
  int64_t userMessagingId = 0;
};
struct IGMarkedRead {
  int64_t readMs = 0;
};
struct IGEdited {
  std::string messageId;
  std::string text;
};
struct IGUnsent {
  std::string messageId;
};
// Kinds nothing here acts on: participants, admins, pins, mutes, folders, pictures, others'
// receipts, marked unread, thread deletion.
struct IGIgnoredUpdate {
  std::string kind;
};

struct IGUpdate {
  std::string threadId;
  std::variant<IGNameChanged, IGNewMessage, IGReactionAdded, IGReactionRemoved, IGMarkedRead,
               IGEdited, IGUnsent, IGIgnoredUpdate>
      change;
};

// ---------------------------------------------------------------------------------------------
// Events

struct IGConnected {};
// The connection ended; error says why (unauthorized and missing-id errors among them).
struct IGDisconnected {
  Error error;
};
// A request met a challenge, checkpoint, suspension, consent or logged-out answer.
struct IGAuthError {
  Error error;
};
struct IGLiveUpdate {
  IGUpdate update;
};
// The service wants the client to start over from a fresh snapshot.
struct IGResnapshot {};
using IGEvent = std::variant<IGConnected, IGDisconnected, IGAuthError, IGLiveUpdate, IGResnapshot>;

// Connection events and live updates come from the connection, one at a time and in order; an
// IGAuthError comes from the task of the request that met it. An error answered to an
// IGDisconnected stops the reconnecting.
using IGEventHandler = std::function<Outcome(const IGEvent& ev)>;

// ---------------------------------------------------------------------------------------------
// The client. Errors recognisable by kind (through wrapping): kRateLimited (HTTP status 429),
// kUnauthorized (the gateway refused the session, or the live socket closed with code 4003),
// kNoMessagingId (a session without the messaging user id), kCheckpoint/kSuspended/kConsent
// (url = the page to open), kTokenInvalid/kNotLoggedIn (logged out), kHttpStatus with the text
// "HTTP status N" in it, kNetwork, kBadResponse, kCancelled/kDeadline (the context ended).
//
// Every operation may be called from any task; those that wait take a context.
class InstagramClient {
 public:
  virtual ~InstagramClient() = default;

  // Loads the inbox page: proves the cookies, and returns the viewer and the first page of
  // threads. A client whose inbox loaded is ready to connect.
  virtual Result<IGInbox> loadInbox(const ContextPtr& ctx) = 0;

  // The own messaging id the loaded page names; 0 when it names none (or before the load).
  virtual int64_t ownMessagingId() const = 0;

  // Installs (or, with an empty function, removes) the event handler. Once this returns, the
  // previous handler is not running and will not be called again, except when called from
  // within the handler itself.
  virtual void setEventHandler(IGEventHandler handler) = 0;

  // Starts the live connection and returns at once. It lives until ctx ends or disconnect,
  // reconnecting by itself with back-off, and reports every failure (the first included) as an
  // IGDisconnected event: a caller never waits on a connection that can't come up.
  virtual void connect(const ContextPtr& ctx) = 0;

  // Stops the connection; returns once it has stopped, or after 5 seconds.
  virtual void disconnect() = 0;

  // The current cookies, renewed ones included; nullopt when the client keeps none.
  virtual std::optional<std::map<std::string, std::string>> cookies() const = 0;

  virtual Result<IGThreadDetail> threadDetail(const ContextPtr& ctx,
                                              const IGThreadDetailVars& vars) = 0;
  virtual Result<IGMessageList> messageList(const ContextPtr& ctx,
                                            const IGMessageListVars& vars) = 0;
  virtual Result<IGThreadList> threadList(const ContextPtr& ctx, const IGThreadListVars& vars) = 0;

  virtual Result<IGTextSent> sendText(const ContextPtr& ctx, const IGTextSendVars& vars) = 0;
  virtual Result<IGMediaSent> sendMedia(const ContextPtr& ctx, const IGMediaSendVars& vars) = 0;
  virtual Outcome markRead(const ContextPtr& ctx, const IGMarkReadVars& vars) = 0;
  virtual Outcome markReadValidation(const ContextPtr& ctx,
                                     const IGMarkReadValidationVars& vars) = 0;
  virtual Outcome unsend(const ContextPtr& ctx, const IGUnsendVars& vars) = 0;
  virtual Outcome deleteThread(const ContextPtr& ctx, const IGDeleteThreadVars& vars) = 0;

  // Uploads a file for a thread; the ids it was given (each 0 when absent).
  virtual Result<UploadedMedia> upload(const ContextPtr& ctx, const IGUploadVars& vars) = 0;
};

struct IGClientOptions {
  bool typingNotifications = false;
};

class InstagramClientFactory {
 public:
  virtual ~InstagramClientFactory() = default;
  // log: the account's logger with `component` set. The client uses and renews cookies.
  virtual std::shared_ptr<InstagramClient> create(CookieSet cookies, const Logger& log,
                                                  IGClientOptions opt) = 0;
};

}  // namespace mx
