// File-system helpers with the service's rules: owner-only modes, crash-safe replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace mx {

// Creates dir and missing parents with mode 0700. Errors are returned, not thrown.
Outcome makeDirs(const std::filesystem::path& dir);
// The whole file, or nothing when it can't be read.
std::optional<std::string> readFile(const std::filesystem::path& file);
// Deletes a file or directory tree; errors ignored.
void removeAll(const std::filesystem::path& p);

// One file replaced whole on every write: bytes go to name.tmp (0600), are flushed to disk and
// renamed over name, so a crash leaves the old or the new file. Writes never interleave, and a
// snapshot older than the last one written is skipped, so the newest snapshot always remains.
class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path path) : path_(std::move(path)) {}
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // seq orders snapshots: callers take it when they serialise (0 means "always write").
  Outcome write(std::string_view bytes, uint64_t seq = 0) EXCLUDES(mu_);

 private:
  const std::filesystem::path path_;
  Mutex mu_;
  uint64_t written_ GUARDED_BY(mu_) = 0;
};

// Platform layer: write a file with mode 0600 and flush it to stable storage.
Outcome writeFileSynced(const std::filesystem::path& file, std::string_view bytes);
// Platform layer: rename over an existing target.
Outcome replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mx
