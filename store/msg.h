// A stored message. A full store holds over a hundred thousand of them, so a message is a
// 24-byte record: its date, three flags, and one heap block that holds all of its strings (only
// those that are set), its reactions and its media reference; the record also keeps a tag of
// the id, so looking for an id reads few blocks. Reading a field is a short walk
// over the block's header; setting one builds a new block, which is fine for the few fields a
// message ever changes after it is stored.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mx {

// Reference to end-to-end-encrypted media, enough for the E2EE client to fetch and decrypt it.
struct WAMedia {
  std::string Type;      // E2EE media type key
  std::string Mime;      // may be empty
  std::string Integral;  // serialised media-transport record; empty when absent
};

// Reacting user id -> emoji.
using Reacts = std::map<std::string, std::string, std::less<>>;

class Msg {
 public:
  // The block's fields, in the order they are laid out.
  enum Field : uint8_t {
    kID,
    kText,
    kSender,  // sender's user id in decimal
    kSenderName,
    kPhoto,  // image URL: photo, sticker, link preview, video thumbnail
    kVideo,
    kAudio,
    kKind,     // one of kKind*, empty for plain text
    kReplyTo,  // id of the message this one answers
    kGone,     // kGoneUnsent, kGoneRemoved or empty
    kReacts,   // encoded reactions (see reacts())
    kMediaType,
    kMediaMime,
    kMediaIntegral,
    kFieldCount
  };
  // Values for every field at once, for building a message in one allocation.
  using Fields = std::array<std::string_view, kFieldCount>;

  int64_t Date = 0;  // Unix seconds
  bool Out = false;
  bool E2EE = false;
  bool Unsent = false;  // delivered already unsent, without content

  Msg() noexcept = default;
  Msg(const Msg& o);
  Msg(Msg&& o) noexcept
      : Date(o.Date),
        Out(o.Out),
        E2EE(o.E2EE),
        Unsent(o.Unsent),
        idTag_(o.idTag_),
        block_(o.block_) {
    o.block_ = nullptr;
  }
  Msg& operator=(const Msg& o);
  Msg& operator=(Msg&& o) noexcept;
  ~Msg();

  std::string_view field(Field f) const noexcept;
  std::string_view id() const noexcept { return field(kID); }
  std::string_view text() const noexcept { return field(kText); }
  std::string_view sender() const noexcept { return field(kSender); }
  std::string_view senderName() const noexcept { return field(kSenderName); }
  std::string_view photo() const noexcept { return field(kPhoto); }
  std::string_view video() const noexcept { return field(kVideo); }
  std::string_view audio() const noexcept { return field(kAudio); }
  std::string_view kind() const noexcept { return field(kKind); }
  std::string_view replyTo() const noexcept { return field(kReplyTo); }
  std::string_view gone() const noexcept { return field(kGone); }

  void set(Field f, std::string_view v);
  void setId(std::string_view v) { set(kID, v); }
  void setText(std::string_view v) { set(kText, v); }
  void setSender(std::string_view v) { set(kSender, v); }
  void setSenderName(std::string_view v) { set(kSenderName, v); }
  void setPhoto(std::string_view v) { set(kPhoto, v); }
  void setVideo(std::string_view v) { set(kVideo, v); }
  void setAudio(std::string_view v) { set(kAudio, v); }
  void setKind(std::string_view v) { set(kKind, v); }
  void setReplyTo(std::string_view v) { set(kReplyTo, v); }
  void setGone(std::string_view v) { set(kGone, v); }
  // Replaces every field; media tells whether the message has a media reference (whose fields
  // may all be empty).
  void assign(const Fields& fields, bool media);
  // Every field's value (views into the block).
  Fields fields() const noexcept;

  // The media reference, or null when there is none.
  std::shared_ptr<const WAMedia> media() const;
  bool hasMedia() const noexcept;
  void setMedia(const WAMedia* media);  // null removes it

  Reacts reacts() const;
  bool hasReacts() const noexcept { return !field(kReacts).empty(); }
  // Sets who's reaction; an empty emoji removes it.
  void setReact(std::string_view who, std::string_view emoji);
  void setReacts(const Reacts& reacts);
  // The encoding of reacts as the kReacts field holds it.
  static std::string encodeReacts(const Reacts& reacts);

  // Non-empty text, a media reference, or a photo or video URL.
  bool hasContent() const noexcept {
    return !text().empty() || hasMedia() || !photo().empty() || !video().empty();
  }

  // A 32-bit digest of an id, equal for equal ids; comparing tags first spares most reads of
  // the messages' blocks when looking for an id.
  static uint32_t tagOf(std::string_view id) noexcept;
  // tagOf(id()), kept in the record.
  uint32_t idTag() const noexcept { return idTag_; }

 private:
  // Block layout: a 16-bit mask of the fields present (bit kFieldCount marks a media
  // reference), one byte giving the size of the length list, the lengths of the present fields
  // in field order (LEB128), then their bytes in the same order. No block when nothing is set.
  uint32_t idTag_ = tagOf({});  // in what would be the record's padding
  char* block_ = nullptr;
};

}  // namespace mx
