/*
 * Walks each account's media folder and deletes old entries through the non-throwing filesystem
 * calls, so an unreadable folder is passed over.
 */
#include "host/media_prune.h"

#include "store/account_files.h"

namespace mx {

namespace fs = std::filesystem;

void pruneMediaCache(const fs::path& dataDir, std::chrono::seconds maxAge, fs::file_time_type now) {
  std::error_code ec;
  for (fs::directory_iterator acc(files::accountsDir(dataDir), ec), end; !ec && acc != end;
       acc.increment(ec)) {
    fs::path media = files::mediaDir(acc->path());
    std::error_code mec;
    if (!fs::is_directory(media, mec)) continue;
    for (fs::directory_iterator it(media, mec); !mec && it != end; it.increment(mec)) {
      // Separate from mec, which the loop tests: one entry's failure doesn't end the folder's
      // pruning.
      std::error_code tec;
      auto mtime = fs::last_write_time(it->path(), tec);
      if (tec) continue;
      if (now - mtime > maxAge) fs::remove(it->path(), tec);
    }
  }
}

}  // namespace mx
