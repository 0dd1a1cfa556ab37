/*
 * Builds the content record of a message from a loose JSON description. igContentOf returns a
 * given "content" object untouched; otherwise it branches on the kind and fills in what the
 * description leaves out with URLs made from the CDN root and the tag. Bad fields end in BadInput,
 * thrown by the small readers or by the branch itself.
 */
#include "sandbox/server/ig_content.h"

#include "sandbox/server/input.h"

namespace mx::sandbox {
namespace {

using nlohmann::json;

std::string text(const json& d, const char* key, const std::string& def = {}) {
  auto it = d.find(key);
  if (it == d.end() || it->is_null()) return def;
  if (!it->is_string()) throw BadInput(std::string("\"") + key + "\" must be a string");
  return it->get<std::string>();
}

// url and preview_url can be set by the description; both fallback URLs always come from the CDN
// root and name. For name "m1" and no video the defaults end in m1.jpg, m1_fb.jpg, m1_p.jpg and
// m1_pfb.jpg.
json attachment(const json& d, const std::string& cdn, const std::string& name, bool video) {
  const std::string ext = video ? ".mp4" : ".jpg";
  const std::string base = cdn + "/v/t51/" + name;
  return {{"cdn_url", text(d, "url", base + ext)},
          {"fallback_url", base + "_fb" + ext},
          {"preview_cdn_url", text(d, "preview_url", base + "_p.jpg")},
          {"preview_fallback_url", base + "_pfb.jpg"},
          {"dash_manifest", video ? "<MPD><Period><AdaptationSet/></Period></MPD>" : ""}};
}

// Accepts 1 to 64 characters from a-z and underscore: "admin_text" passes, "Image" and "clip2"
// don't.
bool isWord(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!(c >= 'a' && c <= 'z') && c != '_') return false;
  }
  return true;
}

}  // namespace

json igContentOf(const json& d, const std::string& cdn, const std::string& tag) {
  // A given content wins over kind and all other fields, which are then not even checked. Null
  // counts as not given.
  if (auto c = d.find("content"); c != d.end() && !c->is_null()) {
    if (!c->is_object()) throw BadInput("\"content\" must be an object");
    return *c;
  }
  const std::string kind = text(d, "kind", "text");
  if (kind == "text") return {{"kind", kind}, {"text", text(d, "content_text", text(d, "text"))}};
  if (kind == "image" || kind == "video") {
    return {{"kind", kind}, {"attachments", {attachment(d, cdn, tag, kind == "video")}}};
  }
  if (kind == "multi_media") {
    int64_t count = intOr(d, "count", 3);
    if (count < 1 || count > 10) throw BadInput("\"count\" must be from 1 to 10");
    json list = json::array();
    for (int64_t i = 0; i < count; ++i) {
      // Only the first item takes url and preview_url from the description; the rest get an empty
      // object and so the defaults. Odd indexes are videos: tag "m" with count 3 gives m_1.jpg,
      // m_2.mp4 and m_3.jpg.
      list.push_back(attachment(i == 0 ? d : json::object(), cdn, tag + "_" + std::to_string(i + 1),
                                i % 2 == 1));
    }
    return {{"kind", kind}, {"attachments", std::move(list)}};
  }
  if (kind == "view_once_image" || kind == "view_once_video") {
    return {{"kind", kind},
            {"view_mode", intOr(d, "view_mode", 1)},
            {"attachment", attachment(d, cdn, tag, kind == "view_once_video")}};
  }
  if (kind == "animated") {
    const std::string base = cdn + "/v/t51/" + tag;
    // The brace depth matters: the key-value pairs form one object, and the extra pair of braces
    // around it makes a list of one.
    return {{"kind", kind},
            {"attachments",
             {{{"preview_url", text(d, "preview_url", base + "_p.jpg")},
               {"webp_url", text(d, "url", base + ".webp")},
               {"is_sticker", flagOr(d, "sticker", false)}}}}};
  }
  if (kind == "audio") {
    return {{"kind", kind},
            {"attachments", {{{"cdn_url", text(d, "url", cdn + "/v/t51/" + tag + ".m4a")}}}}};
  }
  if (kind == "sticker") {
    return {{"kind", kind}, {"preview_url", text(d, "url", cdn + "/v/t51/" + tag + "_s.jpg")}};
  }
  if (kind == "shared") {
    json preview = {{"url", text(d, "preview_url", cdn + "/v/t51/" + tag + "_post.jpg")},
                    {"fallback_url", ""}};
    return {{"kind", kind},
            {"extended",
             {{"title", text(d, "title", "Bài viết")},
              {"title_text", text(d, "title_text")},
              {"header_title_text", text(d, "header_title_text")},
              {"target_url", text(d, "target_url", "https://www.instagram.com/p/" + tag + "/")},
              {"preview_image", preview},
              {"xma_preview_image", nullptr}}},
            {"extended_text", text(d, "extended_text")}};
  }
  // Reached only by kinds no branch above took; they are passed on bare, so a new kind needs no
  // code until it carries data.
  if (!isWord(kind)) throw BadInput("\"kind\" must be a lower-case word");
  return {{"kind", kind}};  // admin_text and kinds without data
}

std::string igContentKind(const json& content) {
  if (!content.is_object()) return {};
  auto k = content.find("kind");
  // The type test comes before get, which would throw for a kind such as 5.
  return k != content.end() && k->is_string() ? k->get<std::string>() : std::string();
}

}  // namespace mx::sandbox
