/*
 * Turns text into paths and back, creates folder chains, reads whole files and replaces them
 * atomically, leaving most system calls to the platform functions. Reads go from readFile through
 * readDataFile to readRegularFile, while AtomicFile::write holds its mutex across both the
 * temporary file and the rename.
 */
#include "base/fs.h"

#include <exception>

namespace mx {

namespace fs = std::filesystem;

fs::path pathFromUtf8(std::string_view text) {
  try {
    return fs::path(std::u8string(text.begin(), text.end()));
  } catch (const std::exception&) {
    return fs::path();
  }
}

std::string pathToUtf8(const fs::path& p) {
  try {
    std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
  } catch (const std::exception&) {
    // A Windows name holding a lone UTF-16 surrogate: spell it unit by unit.
    std::string out;
    for (auto c : p.native()) {
      out += (static_cast<unsigned>(c) < 0x80) ? static_cast<char>(c) : '?';
    }
    return out;
  }
}

Outcome makeDirs(const fs::path& dir) {
  if (dir.empty()) return Outcome();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Outcome();
  // A relative path runs out of parents and a root is its own parent; both end the recursion. For
  // /a/b, /a is made first.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = makeDirs(dir.parent_path()); !st) return st;
  }
  if (auto st = makeOwnerOnlyDir(dir); !st) return st;
  // Something else may sit where the directory should be.
  if (!fs::is_directory(dir, ec)) return Error("mkdir " + pathToUtf8(dir) + ": not a directory");
  return Outcome();
}

FileRead readDataFile(const fs::path& file, std::string& bytes, size_t maxBytes) {
  bytes.clear();
  FileRead r = readRegularFile(file, maxBytes, [&bytes](size_t n) {
    bytes.resize(n);
    return bytes.data();
  });
  if (!r.ok()) bytes.clear();
  return r;
}

std::optional<std::string> readFile(const fs::path& file) {
  std::string bytes;
  if (!readDataFile(file, bytes).ok()) return std::nullopt;
  return bytes;
}

void removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Outcome AtomicFile::write(std::string_view bytes, uint64_t seq) {
  MutexLock l(mu_);
  // With 5 written, 4 is dropped as a success and 5 is written again. written_ moves only after
  // the rename, so a failed write can be retried.
  if (seq != 0 && seq < written_) return Outcome();
  fs::path tmp = path_;
  tmp += ".tmp";
  if (auto st = writeFileSynced(tmp, bytes); !st) return st;
  if (auto st = replaceFile(tmp, path_); !st) return st;
  if (seq != 0) written_ = seq;
  return Outcome();
}

void AtomicFile::removeLeftover() {
  MutexLock l(mu_);
  fs::path tmp = path_;
  tmp += ".tmp";
  (void)removeFile(tmp);
}

}  // namespace mx
