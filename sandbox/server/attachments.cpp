// Reads the attachments a control call asks a message to carry.
#include "sandbox/server/attachments.h"

#include <map>

#include "sandbox/server/input.h"

namespace mx::sandbox {
namespace {

using nlohmann::json;

// An optional text field; a present non-text value is refused.
std::string textOr(const json& obj, const char* key, const char* def = "") {
  auto it = obj.find(key);
  // A null counts as absent, but an empty string is a value and is returned as it is, not replaced
  // by def.
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_string()) throw BadInput(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

// Blob kinds by name, with the service's attachment type and what the default URLs look like.
struct BlobKind {
  int64_t type;
  int64_t ephemeralType;  // 0: cannot be ephemeral
  const char* file;       // default media file name
  bool playable;          // the URL is a playable one (video, audio, file)
  bool preview;           // has a preview image
};
// Built on the first call and constant afterwards, so references to its entries stay valid for the
// whole run.
const std::map<std::string, BlobKind>& blobKinds() {
  static const std::map<std::string, BlobKind> kinds{
      {"file", {kBlobTypeFile, 0, "tai-lieu.pdf", true, false}},
      {"photo", {kBlobTypeImage, 8, "photo.jpg", false, true}},
      {"gif", {3, 0, "anim.gif", true, true}},
      {"video", {4, 9, "video.mp4", true, true}},
      {"audio_file", {5, 0, "song.mp3", true, false}},
      {"audio", {12, 0, "audio.mp4", true, false}},
  };
  return kinds;
}

// One attachment from an object with `kind` and its optional fields.
Attachment attachmentOf(const json& d, const std::string& kind, bool ephemeral,
                        const std::string& mediaBase) {
  std::string url = textOr(d, "url");
  // A given url is taken whole. Otherwise the default name is appended to mediaBase with no
  // separator added, so mediaBase has to end with its own.
  auto media = [&](const std::string& def) { return url.empty() ? mediaBase + def : url; };
  Attachment a;
  if (auto it = blobKinds().find(kind); it != blobKinds().end()) {
    const BlobKind& k = it->second;
    // Checked before the type is chosen, as the 0 would otherwise go out as a blob type. An
    // ephemeral photo gets 8 instead of its usual type, an ephemeral video 9 instead of 4.
    if (ephemeral && k.ephemeralType == 0) {
      throw BadInput("kind \"" + kind + "\" cannot be ephemeral (only photo and video)");
    }
    a.blobType = ephemeral ? k.ephemeralType : k.type;
    a.fileName = textOr(d, "file_name");
    // Only "file" gets a default name; the other kinds keep an empty one when file_name is
    // missing.
    if (kind == "file" && a.fileName.empty()) a.fileName = k.file;
    // For "file" the default URL follows the name, so file_name "a.pdf" gives mediaBase + "a.pdf".
    // For the others file_name has no effect on the URL.
    std::string u = media(kind == "file" ? a.fileName : std::string(k.file));
    (k.playable ? a.playableUrl : a.previewUrl) = u;
    // A default video gets mediaBase + "video.mp4.jpg" here; ".jpg" is appended to a caller's own
    // url as well.
    if (k.playable && k.preview) a.previewUrl = u + ".jpg";
    // Comes last so that an explicit preview_url wins over the derived one, and over a photo's
    // main URL.
    if (std::string p = textOr(d, "preview_url"); !p.empty()) a.previewUrl = p;
    return a;
  }
  // Kinds outside the table have no ephemeral form, so this one check covers all the branches
  // below, unknown kinds included.
  if (ephemeral) throw BadInput("kind \"" + kind + "\" cannot be ephemeral (only photo and video)");
  if (kind == "blob") {  // any attachment type, known to the service or not
    // The default of -1 tells a missing blob_type from a given 0, which is accepted.
    a.blobType = nonNegativeOr(d, "blob_type", -1);
    if (a.blobType < 0) throw BadInput("kind \"blob\" needs \"blob_type\"");
    a.previewUrl = textOr(d, "preview_url");
    // No default media here: without a url this stays empty.
    a.playableUrl = url;
    a.fileName = textOr(d, "file_name");
  } else if (kind == "sticker") {
    a.kind = Attachment::Kind::kSticker;
    a.imageUrl = media("sticker.png");
    a.previewUrl = textOr(d, "preview_url");
  } else if (kind == "link") {
    a.kind = Attachment::Kind::kXma;
    a.titleText = textOr(d, "title");
    a.actionUrl = url;
    a.previewUrl = textOr(d, "preview_url");
  } else if (kind == "plain") {
    a.kind = Attachment::Kind::kPlain;
    a.titleText = textOr(d, "title");
    a.actionUrl = url;
  } else {
    throw BadInput("unknown attachment kind \"" + kind + "\"");
  }
  return a;
}

}  // namespace

// The description can be an attachment itself, through its own kind, and can also list more under
// "attachments". Its own one is added first, so it precedes the listed ones in the body. Bad input
// leaves by a BadInput exception, and no partial body is returned.
MessageBody messageBodyOf(const json& desc, const std::string& mediaBase) {
  MessageBody body;
  bool ephemeral = flagOr(desc, "ephemeral", false);
  std::string kind = textOr(desc, "kind", "text");
  if (kind == "service") {
    // A service message adds no attachment of its own, but its "attachments" list is still read
    // below.
    body.admin = true;
    if (ephemeral) throw BadInput("a service message cannot be ephemeral");
  } else if (kind != "text") {
    body.attachments.push_back(attachmentOf(desc, kind, ephemeral, mediaBase));
  }
  auto list = desc.find("attachments");
  if (list == desc.end() || list->is_null()) return body;
  if (!list->is_array()) throw BadInput("\"attachments\" must be a list of objects");
  // Counts the description's own attachment as well, so a "photo" with a list of
  // kMaxAttachmentsPerMessage entries is refused. It runs before any entry is parsed.
  if (body.attachments.size() + list->size() > kMaxAttachmentsPerMessage) {
    throw BadInput("at most " + std::to_string(kMaxAttachmentsPerMessage) +
                   " attachments per message");
  }
  for (const auto& d : *list) {
    if (!d.is_object()) throw BadInput("every attachment must be an object with a kind");
    auto k = d.find("kind");
    // Unlike the outer description, an entry has no default kind, and "text" is refused by
    // attachmentOf as unknown.
    if (k == d.end() || !k->is_string()) throw BadInput("every attachment needs a \"kind\"");
    // Each entry's ephemeral flag is its own; the outer one isn't inherited.
    body.attachments.push_back(
        attachmentOf(d, k->get<std::string>(), flagOr(d, "ephemeral", false), mediaBase));
  }
  return body;
}

}  // namespace mx::sandbox
