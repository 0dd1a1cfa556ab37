// The end-to-end encrypted (E2EE) side as the service sees it: the account's own device and the
// key store it lives in, the client that connects that device, the decrypted messages and
// events it delivers, and what a send or a download passes. The service depends only on this
// header; the executable picks the implementation and tests inject fakes through the factory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// Addresses

// Servers of addresses: a person or one of their devices, and a group chat.
inline constexpr std::string_view kWAServerUser = "msgr";
inline constexpr std::string_view kWAServerGroup = "g.us";

// A person ("user@msgr"), one of their devices ("user.device@msgr", device above 0) or a
// group chat ("thread@g.us").
struct WAAddress {
  std::string user;
  uint16_t device = 0;
  std::string server;

  std::string text() const;
  bool empty() const { return user.empty(); }
  bool operator==(const WAAddress&) const = default;
};
// The address of a text form; nullopt when it isn't one.
std::optional<WAAddress> parseWAAddress(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Media

// Media type keys: each names the key derivation its files are encrypted with.
inline constexpr std::string_view kWAImageKeys = "WhatsApp Image Keys";
inline constexpr std::string_view kWAVideoKeys = "WhatsApp Video Keys";
inline constexpr std::string_view kWAAudioKeys = "WhatsApp Audio Keys";
inline constexpr std::string_view kWADocumentKeys = "WhatsApp Document Keys";

// What a download needs to fetch, check and decrypt a file. Byte fields hold raw bytes.
struct WAIntegral {
  std::string fileSha256;
  std::string mediaKey;
  std::string fileEncSha256;
  std::string directPath;
  int64_t mediaKeyTimestamp = 0;  // Unix seconds

  bool operator==(const WAIntegral&) const = default;
};
// The stored form of an integral part (a message's WAMedia keeps it for as long as the store
// holds the message): a version byte, then tagged fields; decoding skips tags it doesn't know.
std::string encodeIntegral(const WAIntegral& in);
// kBadResponse for an unknown version, a truncated field or a field of the wrong shape.
Result<WAIntegral> decodeIntegral(std::string_view bytes);

// A thumbnail that can be downloaded on its own (a video's preview image).
struct WAThumbnailFile {
  std::string fileSha256;
  std::string fileEncSha256;
  std::string directPath;
  std::string mediaKey;
  int64_t mediaKeyTimestamp = 0;
  std::string objectId;
};

// The picture's size fitted into a square (no image bytes).
struct WAThumbnail {
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<WAThumbnailFile> file;
};

// What describes a file beside its integral part.
struct WAAncillary {
  std::optional<uint64_t> fileLength;
  std::string mime;
  std::optional<WAThumbnail> thumbnail;
  std::string objectId;
};

// A file inside a message. Either part may be missing in what a peer sent.
struct WAMediaTransport {
  std::optional<WAIntegral> integral;
  WAAncillary ancillary;
};

// The media sub-messages. Each travels in an envelope of its own inside the message, so each can
// fail to decode while the message around it decodes: such a sub-message arrives as nullopt.
struct WAImage {
  std::optional<WAMediaTransport> transport;
  uint32_t height = 0;
  uint32_t width = 0;
};
struct WAVideo {
  std::optional<WAMediaTransport> transport;
  std::optional<uint32_t> seconds;
  std::string caption;
  bool gifPlayback = false;
  uint32_t height = 0;
  uint32_t width = 0;
  std::string sidecar;
  bool hd = false;
};
struct WAAudio {
  std::optional<WAMediaTransport> transport;
};
struct WASticker {
  std::optional<WAMediaTransport> transport;
};
struct WADocument {
  std::optional<WAMediaTransport> transport;
};

// ---------------------------------------------------------------------------------------------
// Message content

// Ordinary chat content.
struct WAText {
  std::string text;
};
struct WAExtendedText {
  std::string text;
};
struct WAImageMessage {
  std::optional<WAImage> image;        // nullopt: failed to decode
  std::optional<std::string> caption;  // absent when there is none
};
struct WAStickerMessage {
  std::optional<WASticker> sticker;
};
struct WAVideoMessage {
  std::optional<WAVideo> video;
  std::optional<std::string> caption;
};
struct WAAudioMessage {
  std::optional<WAAudio> audio;
};
struct WADocumentMessage {
  std::optional<WADocument> document;
  std::string fileName;
};
struct WAViewOnce {};
struct WALocation {
  std::string name;
  std::string address;
};
struct WAContactCard {};
struct WAPollCreation {
  std::string name;
};
// The sender's new text for one of their earlier messages.
struct WAEdit {
  std::string messageId;
  std::string text;
};
struct WAReaction {
  std::string messageId;
  std::string emoji;
};
struct WAPollUpdate {};
// A kind this side doesn't know.
struct WAUnknownContent {};

using WAContent =
    std::variant<WAUnknownContent, WAText, WAExtendedText, WAImageMessage, WAStickerMessage,
                 WAVideoMessage, WAAudioMessage, WADocumentMessage, WAViewOnce, WALocation,
                 WAContactCard, WAPollCreation, WAEdit, WAReaction, WAPollUpdate>;

// Which message a revoke withdraws.
struct WAMessageKey {
  std::string remoteAddress;  // the chat's address, text form
  std::string id;
  bool fromMe = false;
  std::string participant;  // in a group: the sender's address, text form
};
// Data about messages rather than content; today only a revoke.
struct WAApplicationData {
  std::optional<WAMessageKey> revoke;
};
// A payload of a kind this side doesn't know.
struct WAOtherPayload {};

// The consumer application: ordinary chats.
struct WAConsumerMessage {
  std::variant<WAOtherPayload, WAContent, WAApplicationData> payload;
};

// The richer application's content.
struct WALinkPreview {
  std::string text;
  std::string title;
};
struct WAGallery {
  std::optional<std::vector<WAImage>> images;  // nullopt: failed to decode
};
struct WACommonSticker {};
struct WAOtherRichContent {};
struct WARichMessage {
  std::variant<WAOtherRichContent, WALinkPreview, WAGallery, WACommonSticker> content;
};

// A body of an application this side doesn't know.
struct WAOtherApplication {};

// ---------------------------------------------------------------------------------------------
// Events

struct WAMessageInfo {
  std::string id;
  WAAddress chat;
  WAAddress sender;
  bool fromMe = false;
  std::string pushName;  // the sender's display name as the sender set it
  int64_t timestampMs = 0;
};

// A message decrypted and decoded.
struct WAMessageEvent {
  WAMessageInfo info;
  std::variant<WAOtherApplication, WAConsumerMessage, WARichMessage> body;
  std::string quotedId;  // the message it answers; empty when none
};

// A message that reached the device but could not be decrypted.
struct WAUndecryptableEvent {
  WAMessageInfo info;
  bool hide = false;  // the sender asked that no placeholder be shown
};

// Receipt types.
inline constexpr std::string_view kWAReceiptReadSelf = "read-self";

struct WAReceiptEvent {
  std::string type;
  WAAddress chat;
  WAAddress sender;
  std::vector<std::string> ids;
  int64_t timestampMs = 0;
};

struct WAConnectedEvent {};
struct WADisconnectedEvent {};
// The service removed this device: its keys are of no more use.
struct WALoggedOutEvent {};

using WAEvent = std::variant<WAConnectedEvent, WADisconnectedEvent, WALoggedOutEvent,
                             WAReceiptEvent, WAUndecryptableEvent, WAMessageEvent>;
using WAEventHandler = std::function<void(const WAEvent&)>;

// ---------------------------------------------------------------------------------------------
// Device, key store, client

// The account's own device: its address (the device number is 0 until a registration assigns
// one), the 16-byte id a native login gave it, and its keys, which only the implementation
// reads.
class WADevice {
 public:
  virtual ~WADevice() = default;
  WAAddress address;
  std::optional<std::array<uint8_t, 16>> fbDeviceId;
};

// The key store on e2ee.db: the device, its sessions, keys and group keys.
class WAStore {
 public:
  virtual ~WAStore() = default;
  // Creates or migrates the tables; kCorrupt when the file is damaged.
  virtual Outcome upgrade(const ContextPtr& ctx) = 0;
  // The stored device of that address; null when none is stored.
  virtual Result<std::shared_ptr<WADevice>> getDevice(const ContextPtr& ctx,
                                                      const WAAddress& address) = 0;
  // A fresh device with new keys, not yet saved.
  virtual Result<std::shared_ptr<WADevice>> newDevice() = 0;
  virtual Outcome saveDevice(const ContextPtr& ctx, const std::shared_ptr<WADevice>& device) = 0;
  // Closes the database; later calls fail.
  virtual void close() = 0;
};

// What an upload returned. Byte fields hold raw bytes.
struct WAUpload {
  std::string directPath;
  std::string objectId;
  std::string mediaKey;
  std::string fileSha256;
  std::string fileEncSha256;
  std::string sidecar;
};

// The client of one device. Errors carry kinds as the Messenger client's do; kCancelled or
// kDeadline when the context ended.
class WAClient {
 public:
  virtual ~WAClient() = default;
  // Installs the handler every later event goes to, on the client's own tasks.
  virtual void setEventHandler(WAEventHandler handler) = 0;
  // Starts the connection and returns; the outcome arrives as events, and after a drop the
  // client reconnects on its own. An error only when it could not start.
  virtual Outcome connect() = 0;
  // Whether the connection is up. Never waits: callers may hold locks.
  virtual bool isConnected() const = 0;
  // Stops the connection; returns once it has stopped, or after 5 seconds.
  virtual void disconnect() = 0;
  // A read receipt for those messages of sender (empty in a one-to-one chat) in chat.
  virtual Outcome markRead(const ContextPtr& ctx, const std::vector<std::string>& ids,
                           int64_t timestampMs, const WAAddress& chat, const WAAddress& sender) = 0;
  // Encrypts the message to every device of the chat and sends it under msgId; returns the
  // server's time of the message in Unix milliseconds.
  virtual Result<int64_t> sendMessage(const ContextPtr& ctx, const WAAddress& chat,
                                      const WAConsumerMessage& message,
                                      const std::string& msgId) = 0;
  // Encrypts the bytes with a new media key of that type and uploads them.
  virtual Result<WAUpload> upload(const ContextPtr& ctx, const std::string& data,
                                  std::string_view mediaType) = 0;
  // Fetches, checks and decrypts a file.
  virtual Result<std::string> download(const ContextPtr& ctx, const WAIntegral& integral,
                                       std::string_view mediaType) = 0;
};

class E2EEStoreFactory {
 public:
  virtual ~E2EEStoreFactory() = default;
  // Opens (creating it owner-only) the key store at path; log gets its warnings and errors. A
  // damaged file is a kCorrupt error.
  virtual Result<std::shared_ptr<WAStore>> open(const std::filesystem::path& path,
                                                const Logger& log) = 0;
};

}  // namespace mx
