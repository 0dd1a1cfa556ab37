/*
 * Turns message bodies into JSON text and back. encodeBody() visits the body's variant and builds
 * one object through consumerJson() or richJson(), and decodeBody() picks the matching reader by
 * the "app" field. Small typed accessors read the fields and throw Malformed on a wrong shape,
 * which decodeBody() turns into an error for the whole message. Media parts go through envelope()
 * on the way out and openEnvelope() on the way in, which confines a failure to that part. Writers
 * and readers repeat the field names as literals, so the two sides have to change together.
 */
#include "clients/e2ee/message_codec.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/base64.h"
#include "base/overload.h"

namespace mx::e2ee {
namespace {

using nlohmann::json;

// A field of the wrong shape; caught where the payload (or a sub-message) is decoded.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An explicit null counts as an absent field, here and in the accessors built on this. The pointer
// reaches into o and is valid only as long as o is.
const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}
// An absent field reads as an empty string, and only a field of another type throws. optText() is
// for callers that must tell absent from empty.
std::string text(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return {};
  if (!v->is_string()) throw Malformed(std::string(key) + " is not a string");
  return v->get<std::string>();
}
std::optional<std::string> optText(const json& o, const char* key) {
  if (!member(o, key)) return std::nullopt;
  return text(o, key);
}
std::string bytes(const json& o, const char* key) {
  std::string out;
  if (!base64Decode(text(o, key), out)) throw Malformed(std::string(key) + " is not Base64");
  return out;
}
// Accepts only numbers parsed as unsigned integers up to max, so -1, 1.5 and "7" all throw. The
// limit is what makes the callers' narrowing casts lossless: with u32(), 4294967295 passes and
// 4294967296 throws.
std::optional<uint64_t> optUnsigned(const json& o, const char* key, uint64_t max) {
  const json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_number_unsigned() || v->get<uint64_t>() > max) {
    throw Malformed(std::string(key) + " is out of range");
  }
  return v->get<uint64_t>();
}
uint32_t u32(const json& o, const char* key) {
  return static_cast<uint32_t>(
      optUnsigned(o, key, std::numeric_limits<uint32_t>::max()).value_or(0));
}
bool flag(const json& o, const char* key) {
  const json* v = member(o, key);
  if (!v) return false;
  if (!v->is_boolean()) throw Malformed(std::string(key) + " is not a boolean");
  return v->get<bool>();
}
const json& object(const json& o, const char* key) {
  // One shared empty object stands in for an absent one, so the returned reference stays valid and
  // lookups in it find nothing.
  static const json kEmpty = json::object();
  const json* v = member(o, key);
  if (!v) return kEmpty;
  if (!v->is_object()) throw Malformed(std::string(key) + " is not an object");
  return *v;
}
// --- media transport ---

json transportJson(const WAMediaTransport& t) {
  json out = json::object();
  if (t.integral) {
    const WAIntegral& i = *t.integral;
    // Hashes and keys are raw bytes, which can't go into a JSON string as they are, since dump()
    // throws on invalid UTF-8; hence the Base64.
    out["integral"] = {{"file_sha256", base64Of(i.fileSha256)},
                       {"media_key", base64Of(i.mediaKey)},
                       {"file_enc_sha256", base64Of(i.fileEncSha256)},
                       {"direct_path", i.directPath},
                       {"media_key_timestamp", i.mediaKeyTimestamp}};
  }
  const WAAncillary& a = t.ancillary;
  json anc = {{"mime", a.mime}, {"object_id", a.objectId}};
  if (a.fileLength) anc["file_length"] = *a.fileLength;
  if (a.thumbnail) {
    json th = {{"width", a.thumbnail->width}, {"height", a.thumbnail->height}};
    if (const auto& f = a.thumbnail->file) {
      th["file"] = {{"file_sha256", base64Of(f->fileSha256)},
                    {"file_enc_sha256", base64Of(f->fileEncSha256)},
                    {"direct_path", f->directPath},
                    {"media_key", base64Of(f->mediaKey)},
                    {"media_key_timestamp", f->mediaKeyTimestamp},
                    {"object_id", f->objectId}};
    }
    anc["thumbnail"] = std::move(th);
  }
  out["ancillary"] = std::move(anc);
  return out;
}

// The maximum is that of int64_t, so the cast can't turn a large value negative. An absent field
// gives 0.
int64_t timestamp(const json& o, const char* key) {
  return static_cast<int64_t>(
      optUnsigned(o, key, uint64_t(std::numeric_limits<int64_t>::max())).value_or(0));
}

WAMediaTransport transportFrom(const json& o) {
  WAMediaTransport t;
  if (const json* i = member(o, "integral")) {
    if (!i->is_object()) throw Malformed("integral is not an object");
    t.integral =
        WAIntegral{bytes(*i, "file_sha256"), bytes(*i, "media_key"), bytes(*i, "file_enc_sha256"),
                   text(*i, "direct_path"), timestamp(*i, "media_key_timestamp")};
  }
  const json& a = object(o, "ancillary");
  t.ancillary.mime = text(a, "mime");
  t.ancillary.objectId = text(a, "object_id");
  t.ancillary.fileLength = optUnsigned(a, "file_length", std::numeric_limits<uint64_t>::max());
  if (const json* th = member(a, "thumbnail")) {
    if (!th->is_object()) throw Malformed("thumbnail is not an object");
    WAThumbnail thumb{u32(*th, "width"), u32(*th, "height"), std::nullopt};
    if (const json* f = member(*th, "file")) {
      if (!f->is_object()) throw Malformed("thumbnail file is not an object");
      thumb.file = WAThumbnailFile{
          bytes(*f, "file_sha256"), bytes(*f, "file_enc_sha256"),         text(*f, "direct_path"),
          bytes(*f, "media_key"),   timestamp(*f, "media_key_timestamp"), text(*f, "object_id")};
    }
    t.ancillary.thumbnail = thumb;
  }
  return t;
}

// --- sub-message envelopes ---

std::string envelope(json record) {
  // The record is dumped to text and then encoded, so the outer message sees one plain string and
  // its own parsing can't fail on what is inside. Binary fields within the record are thus Base64
  // twice over.
  return base64Of(json{{"v", 1}, {"record", std::move(record)}}.dump());
}

json transportRecord(const std::optional<WAMediaTransport>& t) {
  json r = json::object();
  // Without a transport the key is omitted, and sub() then leaves the transport unset instead of
  // rejecting the part.
  if (t) r["transport"] = transportJson(*t);
  return r;
}

// The record inside a sub-message's envelope; nullopt when it doesn't decode.
std::optional<json> openEnvelope(const json& content, const char* key) {
  try {
    std::string raw;
    // Stands inside the try because text() throws when the field isn't a string, which here should
    // cost only the sub-message.
    if (!base64Decode(text(content, key), raw)) return std::nullopt;
    json env = json::parse(raw, nullptr, /*allow_exceptions=*/false);
    // Any version but 1 is refused, so a record in another format is dropped rather than misread.
    if (!env.is_object() || !env.contains("v") || env["v"] != 1) return std::nullopt;
    const json* rec = member(env, "record");
    if (!rec || !rec->is_object()) return std::nullopt;
    return *rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Decodes one sub-message with read(record); nullopt when any part of it is malformed.
template <class T, class Read>
std::optional<T> sub(const json& content, const char* key, Read read) {
  // read() fills in the fields specific to T and the transport is added here, so T needs a
  // transport member. A broken transport discards the whole part, not just the transport.
  auto rec = openEnvelope(content, key);
  if (!rec) return std::nullopt;
  try {
    T out = read(*rec);
    if (const json* t = member(*rec, "transport")) {
      if (!t->is_object()) return std::nullopt;
      out.transport = transportFrom(*t);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

WAImage imageFrom(const json& r) {
  return WAImage{std::nullopt, u32(r, "height"), u32(r, "width")};
}
json imageRecord(const WAImage& i) {
  json r = transportRecord(i.transport);
  r["height"] = i.height;
  r["width"] = i.width;
  return r;
}

// --- content ---

json contentJson(const WAContent& c) {
  // The visitor has no catch-all, so a new alternative in WAContent doesn't compile until it gets
  // a handler here. contentFrom() has no such check and would read the new kind as unknown.
  return std::visit(
      Overload{
          [](const WAUnknownContent&) {
            return json{{"kind", "unknown"}};
          },
          [](const WAText& t) {
            return json{{"kind", "text"}, {"text", t.text}};
          },
          [](const WAExtendedText& t) {
            return json{{"kind", "extended_text"}, {"text", t.text}};
          },
          [](const WAImageMessage& m) {
            json j = {{"kind", "image"}};
            // A missing part leaves its key out, and sub() turns the absent key into nullopt again
            // on the other side.
            if (m.image) j["image"] = envelope(imageRecord(*m.image));
            if (m.caption) j["caption"] = *m.caption;
            return j;
          },
          [](const WAStickerMessage& m) {
            json j = {{"kind", "sticker"}};
            if (m.sticker) j["sticker"] = envelope(transportRecord(m.sticker->transport));
            return j;
          },
          [](const WAVideoMessage& m) {
            json j = {{"kind", "video"}};
            if (m.video) {
              const WAVideo& v = *m.video;
              json r = transportRecord(v.transport);
              if (v.seconds) r["seconds"] = *v.seconds;
              r["caption"] = v.caption;
              r["gif_playback"] = v.gifPlayback;
              r["height"] = v.height;
              r["width"] = v.width;
              r["sidecar"] = base64Of(v.sidecar);
              r["hd"] = v.hd;
              j["video"] = envelope(std::move(r));
            }
            if (m.caption) j["caption"] = *m.caption;
            return j;
          },
          [](const WAAudioMessage& m) {
            json j = {{"kind", "audio"}};
            if (m.audio) j["audio"] = envelope(transportRecord(m.audio->transport));
            return j;
          },
          [](const WADocumentMessage& m) {
            json j = {{"kind", "document"}, {"file_name", m.fileName}};
            if (m.document) j["document"] = envelope(transportRecord(m.document->transport));
            return j;
          },
          [](const WAViewOnce&) {
            // Only the kind travels for this one, and likewise for contacts and poll updates.
            return json{{"kind", "view_once"}};
          },
          [](const WALocation& l) {
            return json{{"kind", "location"}, {"name", l.name}, {"address", l.address}};
          },
          [](const WAContactCard&) {
            return json{{"kind", "contact"}};
          },
          [](const WAPollCreation& p) {
            return json{{"kind", "poll"}, {"name", p.name}};
          },
          [](const WAEdit& e) {
            return json{{"kind", "edit"}, {"message_id", e.messageId}, {"text", e.text}};
          },
          [](const WAReaction& r) {
            return json{{"kind", "reaction"}, {"message_id", r.messageId}, {"emoji", r.emoji}};
          },
          [](const WAPollUpdate&) {
            return json{{"kind", "poll_update"}};
          },
      },
      c);
}

// Malformed fields of the content itself throw and so fail the whole message, while media parts
// read with sub() come back as nullopt. An image message with a damaged envelope, for instance,
// still arrives with its caption.
WAContent contentFrom(const json& j) {
  const std::string kind = text(j, "kind");
  if (kind == "text") return WAText{text(j, "text")};
  if (kind == "extended_text") return WAExtendedText{text(j, "text")};
  if (kind == "image") {
    return WAImageMessage{sub<WAImage>(j, "image", imageFrom), optText(j, "caption")};
  }
  if (kind == "sticker") {
    // The record of a sticker holds nothing but the transport, so the reader returns an empty
    // sticker and sub() does the rest. Audio and documents work the same way.
    return WAStickerMessage{sub<WASticker>(j, "sticker", [](const json&) { return WASticker{}; })};
  }
  if (kind == "video") {
    auto video = sub<WAVideo>(j, "video", [](const json& r) {
      WAVideo v;
      if (auto s = optUnsigned(r, "seconds", std::numeric_limits<uint32_t>::max())) {
        v.seconds = static_cast<uint32_t>(*s);
      }
      v.caption = text(r, "caption");
      v.gifPlayback = flag(r, "gif_playback");
      v.height = u32(r, "height");
      v.width = u32(r, "width");
      v.sidecar = bytes(r, "sidecar");
      v.hd = flag(r, "hd");
      return v;
    });
    return WAVideoMessage{std::move(video), optText(j, "caption")};
  }
  if (kind == "audio") {
    return WAAudioMessage{sub<WAAudio>(j, "audio", [](const json&) { return WAAudio{}; })};
  }
  if (kind == "document") {
    return WADocumentMessage{
        sub<WADocument>(j, "document", [](const json&) { return WADocument{}; }),
        text(j, "file_name")};
  }
  if (kind == "view_once") return WAViewOnce{};
  if (kind == "location") return WALocation{text(j, "name"), text(j, "address")};
  if (kind == "contact") return WAContactCard{};
  if (kind == "poll") return WAPollCreation{text(j, "name")};
  if (kind == "edit") return WAEdit{text(j, "message_id"), text(j, "text")};
  if (kind == "reaction") return WAReaction{text(j, "message_id"), text(j, "emoji")};
  if (kind == "poll_update") return WAPollUpdate{};
  // Reached for "unknown", for a missing kind and for kinds not listed above alike.
  return WAUnknownContent{};
}

json consumerJson(const WAConsumerMessage& m) {
  json j = {{"app", "consumer"}};
  std::visit(Overload{
                 [&](const WAOtherPayload&) { j["payload"] = "other"; },
                 [&](const WAContent& c) { j["content"] = contentJson(c); },
                 [&](const WAApplicationData& d) {
                   // Starts as an object and not as null: without a revoke, "data":{} still reads
                   // back as application data, while a null would count as absent and decode as
                   // WAOtherPayload.
                   json data = json::object();
                   if (d.revoke) {
                     data["revoke"] = {{"remote", d.revoke->remoteAddress},
                                       {"id", d.revoke->id},
                                       {"from_me", d.revoke->fromMe},
                                       {"participant", d.revoke->participant}};
                   }
                   j["data"] = std::move(data);
                 },
             },
             m.payload);
  return j;
}

WAConsumerMessage consumerFrom(const json& j) {
  // Content is looked for first, so if a message had both keys, data would be ignored.
  if (const json* c = member(j, "content")) {
    if (!c->is_object()) throw Malformed("content is not an object");
    return WAConsumerMessage{contentFrom(*c)};
  }
  if (const json* d = member(j, "data")) {
    if (!d->is_object()) throw Malformed("data is not an object");
    WAApplicationData data;
    if (const json* r = member(*d, "revoke")) {
      if (!r->is_object()) throw Malformed("revoke is not an object");
      data.revoke = WAMessageKey{text(*r, "remote"), text(*r, "id"), flag(*r, "from_me"),
                                 text(*r, "participant")};
    }
    return WAConsumerMessage{data};
  }
  // The "payload":"other" that consumerJson() writes ends up here simply because neither key is
  // present; the payload field itself isn't read.
  return WAConsumerMessage{WAOtherPayload{}};
}

json richJson(const WARichMessage& m) {
  json j = {{"app", "rich"}};
  std::visit(Overload{
                 [&](const WAOtherRichContent&) {
                   j["content"] = {{"kind", "other"}};
                 },
                 [&](const WALinkPreview& p) {
                   j["content"] = {{"kind", "link"}, {"text", p.text}, {"title", p.title}};
                 },
                 [&](const WAGallery& g) {
                   json c = {{"kind", "gallery"}};
                   if (g.images) {
                     // An array even when there are no images, so an empty list reads back as
                     // empty and not as nullopt.
                     json list = json::array();
                     for (const auto& i : *g.images) list.push_back(imageRecord(i));
                     // All images of a gallery share one envelope, so they succeed or fail
                     // together.
                     c["images"] = envelope(json{{"images", std::move(list)}});
                   }
                   j["content"] = std::move(c);
                 },
                 [&](const WACommonSticker&) {
                   j["content"] = {{"kind", "sticker"}};
                 },
             },
             m.content);
  return j;
}

WARichMessage richFrom(const json& j) {
  // Absent content gives the empty object, whose empty kind falls through to WAOtherRichContent at
  // the end.
  const json& c = object(j, "content");
  const std::string kind = text(c, "kind");
  if (kind == "link") return WARichMessage{WALinkPreview{text(c, "text"), text(c, "title")}};
  if (kind == "sticker") return WARichMessage{WACommonSticker{}};
  if (kind == "gallery") {
    WAGallery g;
    if (auto rec = openEnvelope(c, "images")) {
      try {
        const json* list = member(*rec, "images");
        if (list && list->is_array()) {
          std::vector<WAImage> images;
          for (const json& r : *list) {
            if (!r.is_object()) throw Malformed("image is not an object");
            WAImage i = imageFrom(r);
            if (const json* t = member(r, "transport")) {
              if (!t->is_object()) throw Malformed("transport is not an object");
              i.transport = transportFrom(*t);
            }
            images.push_back(std::move(i));
          }
          // Set only once each image has decoded. If the second of three is malformed, the gallery
          // arrives with no list instead of with one image.
          g.images = std::move(images);
        }
      } catch (const std::exception&) {
        g.images.reset();
      }
    }
    return WARichMessage{std::move(g)};
  }
  return WARichMessage{WAOtherRichContent{}};
}

}  // namespace

std::string encodeBody(const MessageBody& body, const std::string& quotedId) {
  json j = std::visit(Overload{
                          [](const WAOtherApplication&) {
                            return json{{"app", "other"}};
                          },
                          [](const WAConsumerMessage& m) { return consumerJson(m); },
                          [](const WARichMessage& m) { return richJson(m); },
                      },
                      body);
  // An empty id means no quote, and decodeBody() reads the absent field as an empty id again.
  if (!quotedId.empty()) j["quoted"] = quotedId;
  return j.dump();
}

// The record text is pasted in without being parsed, so it may be invalid JSON or no object at
// all. Version 2 with the record {} gives the Base64 of {"v":2,"record":{}}, which openEnvelope()
// refuses.
std::string encodeSubEnvelope(int version, const std::string& recordJson) {
  return base64Of(std::string("{\"v\":") + std::to_string(version) + ",\"record\":" + recordJson +
                  "}");
}

Result<DecodedBody> decodeBody(std::string_view plaintext) {
  // With exceptions off, text that isn't JSON yields a discarded value, which is no object either,
  // so one test covers both cases.
  json j = json::parse(plaintext, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Error("message body is no JSON object", ErrKind::kBadResponse);
  try {
    // The body starts as the variant's first alternative, WAOtherApplication, and stays so for any
    // app but the two below.
    DecodedBody out;
    out.quotedId = text(j, "quoted");
    const std::string app = text(j, "app");
    if (app == "consumer") {
      out.body = consumerFrom(j);
    } else if (app == "rich") {
      out.body = richFrom(j);
    }
    return out;
  } catch (const std::exception& e) {
    return Error(std::string("message body: ") + e.what(), ErrKind::kBadResponse);
  }
}

}  // namespace mx::e2ee
