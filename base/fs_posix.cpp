// POSIX implementations of the platform file functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fs.h"

namespace mx {

namespace fs = std::filesystem;

namespace {
// Reads errno, so it must run before any call that may change it; that is why callers build the
// error before they close the descriptor.
Error sysError(std::string_view what, const fs::path& p) {
  return Error(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}
}  // namespace

bool reservedFileName(std::string_view) { return false; }

bool fileNamesIgnoreCase() { return false; }

Outcome makeOwnerOnlyDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir);
  return Outcome();
}

Outcome createOwnerOnlyFile(const fs::path& file) {
  // There is no O_TRUNC here: a file that already exists, such as a database, keeps its content.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", file);
  ::fchmod(fd, 0600);  // one made earlier with wider access is narrowed
  ::close(fd);
  return Outcome();
}

Outcome writeFileSynced(const fs::path& file, std::string_view bytes) {
  // The old content is gone as soon as this succeeds, so AtomicFile::write passes the .tmp name
  // and never the real one.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", file);
  ::fchmod(fd, 0600);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // One call may take fewer bytes than offered: if 6 of 10 go out, p moves on by 6 and 4 are
    // left for the next round.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("write", file);
      ::close(fd);
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The bytes must be on disk before the caller renames the file into place, or a crash could
  // leave the final name on incomplete content.
  if (::fsync(fd) != 0) {
    Error e = sysError("fsync", file);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return sysError("close", file);
  return Outcome();
}

// Type and size are checked on the open descriptor, not the path, so the file examined is the one
// read even if the path is replaced meanwhile. alloc runs at most once, after those checks pass,
// and gets 0 for an empty file. A failure midway leaves the buffer partly filled, which
// readDataFile then clears.
FileRead readRegularFile(const fs::path& file, size_t maxBytes,
                         const std::function<char*(size_t)>& alloc) {
  FileRead r;
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      r.missing = true;
    } else {
      r.failure = std::strerror(errno);
    }
    return r;
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    r.failure = std::strerror(errno);
  } else if (!S_ISREG(sb.st_mode)) {
    r.failure = S_ISDIR(sb.st_mode) ? "a directory, not a file" : "not a regular file";
  } else if (static_cast<uint64_t>(sb.st_size) > maxBytes) {
    r.failure = "larger than " + std::to_string(maxBytes) + " bytes";
  } else {
    size_t size = static_cast<size_t>(sb.st_size);
    char* p = alloc(size);
    size_t got = 0;
    if (p == nullptr && size > 0) r.failure = "out of memory";
    // Reads up to the size fstat reported; bytes appended to the file after that are not picked
    // up.
    while (r.failure.empty() && got < size) {
      ssize_t n = ::read(fd, p + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.failure = std::strerror(errno);
        break;
      }
      if (n == 0) {
        r.failure = "shrank while being read";
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return r;
}

Outcome removeFile(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return sysError("unlink", file);
  return Outcome();
}

Outcome checkWritableDir(const fs::path& dir) {
  // Creating an entry in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return sysError("access", dir);
  return Outcome();
}

Outcome replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", to);
  // Make the rename itself durable.
  int dfd = ::open(to.has_parent_path() ? to.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Outcome();
}

}  // namespace mx
