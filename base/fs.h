// File-system helpers with the service's rules: owner-only modes, crash-safe replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace mx {

// Paths from and to UTF-8 text. Every id, setting or name that becomes a path goes through
// these: on Windows a path made from std::string reads each byte as one character. Text that
// is no valid UTF-8 yields an empty path; a name the system can't express as UTF-8 comes back
// with '?' for what can't be spelled.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& p);

// Platform layer: true for a name the system reserves for a device (Windows: CON, NUL, COM1
// and the like, with or without an extension), which can't name a file or directory there.
bool reservedFileName(std::string_view name);
// Platform layer: whether file names that differ only in ASCII case name the same file.
bool fileNamesIgnoreCase();

// Creates dir and missing parents, owner-only (mode 0700 on POSIX; on Windows an access list
// for the user and the system alone). Errors are returned, not thrown.
Outcome makeDirs(const std::filesystem::path& dir);

// The largest data file ever read: far above the biggest store.json the pruning limits allow
// (about 35 MB), small enough that a file grown by mistake can't exhaust memory.
inline constexpr size_t kMaxDataFileBytes = size_t{256} << 20;

// How reading a data file went.
struct FileRead {
  bool missing = false;  // there is no such file, which is normal for a new account
  std::string failure;   // why an existing path was not read; empty when it was
  bool ok() const { return !missing && failure.empty(); }
};

// Reads a data file whole when it is a regular file of at most maxBytes. Anything else (a
// directory, a device, a FIFO, a socket) is neither read nor waited on, and is left as it is.
FileRead readDataFile(const std::filesystem::path& file, std::string& bytes,
                      size_t maxBytes = kMaxDataFileBytes);
// The whole data file, or nothing when readDataFile could not read it.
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
  // Removes name.tmp left behind by a write that a crash cut short. Call before the first write.
  void removeLeftover() EXCLUDES(mu_);

 private:
  const std::filesystem::path path_;
  Mutex mu_;
  uint64_t written_ GUARDED_BY(mu_) = 0;
};

// Platform layer: creates the single folder dir, owner-only, in an existing parent. Something
// already at that path is no error here: makeDirs checks what it is.
Outcome makeOwnerOnlyDir(const std::filesystem::path& dir);
// Platform layer: write a file with mode 0600 and flush it to stable storage.
Outcome writeFileSynced(const std::filesystem::path& file, std::string_view bytes);
// Platform layer: creates file empty unless it exists, and makes it owner-only (mode 0600; on
// Windows it takes its folder's access list). For files another library then opens, such as a
// database, so they never exist with wider access.
Outcome createOwnerOnlyFile(const std::filesystem::path& file);
// Platform layer: rename over an existing target.
Outcome replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Platform layer: readDataFile's rules, reading into alloc(size), which returns room for size
// bytes. The open never blocks, whatever kind of file the path names.
FileRead readRegularFile(const std::filesystem::path& file, size_t maxBytes,
                         const std::function<char*(size_t)>& alloc);
// Platform layer: removes a file (never a directory); a missing file is no error.
Outcome removeFile(const std::filesystem::path& file);
// Platform layer: whether this process may create files in dir.
Outcome checkWritableDir(const std::filesystem::path& dir);

}  // namespace mx
