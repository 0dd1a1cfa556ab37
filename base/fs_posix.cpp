// POSIX implementations of the platform file functions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

namespace mx {

namespace fs = std::filesystem;

namespace {
Error sysError(std::string_view what, const fs::path& p) {
  return Error(std::string(what) + " " + p.string() + ": " + std::strerror(errno));
}
}  // namespace

Outcome makeDirs(const fs::path& dir) {
  if (dir.empty()) return Outcome();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Outcome();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = makeDirs(dir.parent_path()); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir);
  return Outcome();
}

Outcome writeFileSynced(const fs::path& file, std::string_view bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", file);
  ::fchmod(fd, 0600);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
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
  if (::fsync(fd) != 0) {
    Error e = sysError("fsync", file);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return sysError("close", file);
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
