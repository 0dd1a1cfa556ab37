// Renders the Instagram side's records as the protocol's JSON (sandbox/PROTOCOL.md, Instagram).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sandbox/server/ig_model.h"

namespace mx::sandbox {

using IGUsers = std::map<int64_t, IGUser>;

nlohmann::json igUserRecord(const IGUser& u);
nlohmann::json igViewerRecord(const IGUser& u);
nlohmann::json igMessageRecord(const IGThread& t, const IGItem& m, const IGUsers& users);
// Newest first: up to `count` messages older than the one `cursor` names (empty: the newest).
// Unsent messages are left out.
nlohmann::json igMessagePage(const IGThread& t, const IGUsers& users, const std::string& cursor,
                             size_t count);
nlohmann::json igThreadRecord(const IGThread& t, const IGUsers& users, int64_t viewer,
                              size_t messages);

}  // namespace mx::sandbox
