// Start-up pruning of the per-account media caches.
#pragma once

#include <chrono>
#include <filesystem>

namespace mx {

// Removes every entry of DATA_DIR/acc/*/media modified strictly more than maxAge before now.
// Errors are ignored; an entry that can't be removed (a non-empty directory) stays.
void pruneMediaCache(
    const std::filesystem::path& dataDir, std::chrono::seconds maxAge,
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace mx
