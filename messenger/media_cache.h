// The per-account media cache: the plain bytes of one message's media in one file, named after
// the message id alone, under the account's "media" directory. Entries are written once and
// never refreshed; the start-up prune is what removes them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mx {

// The file name of a message's entry: its id's bytes in lower-case hexadecimal, so any id the
// service or the host hands over is a plain name (no separator, dot or other special byte).
std::string mediaCacheName(std::string_view msgId);

// The cached bytes of the message, or nothing when there is no readable entry (an empty id
// never has one).
std::optional<std::string> readCachedMedia(const std::filesystem::path& accDir,
                                           std::string_view msgId);
// Stores the bytes as the message's entry, creating the directory (0700) when missing; the file
// (0600) appears whole or not at all. Failures are ignored: the next fetch downloads again.
void cacheMedia(const std::filesystem::path& accDir, std::string_view msgId,
                std::string_view bytes);

}  // namespace mx
