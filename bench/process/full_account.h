// A full store under an account that mxbridge has saved: the benchmark store's chats and
// contacts added beside the account's own, while mxbridge is stopped.
#pragma once

#include <filesystem>
#include <string>

namespace mx::bench {

// Adds the full store (bench/support/full_store.h) to the store in accountDir and saves it.
// Returns the id of the newest of the one-to-one chats with the most messages, or "" when the
// store could not be saved.
std::string addFullStore(const std::filesystem::path& accountDir);

}  // namespace mx::bench
