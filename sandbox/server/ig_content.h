// The content record of an Instagram message the control API describes: a kind with the media
// URLs the sandbox's CDN serves, or a whole record as given.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mx::sandbox {

// desc: the message description's `kind` (default "text") and its fields (text, url,
// preview_url, view_mode, sticker, count, title, target_url, extended_text), or `content`, an
// object served as it is. tag names the media files. Throws BadInput for a field of the wrong
// type or a kind name that is no lower-case word.
nlohmann::json igContentOf(const nlohmann::json& desc, const std::string& cdn,
                           const std::string& tag);

// The kind a content record names, or "" when it names none: a record given whole may hold
// anything there.
std::string igContentKind(const nlohmann::json& content);

}  // namespace mx::sandbox
