#include "messenger/media_cache.h"

#include <atomic>
#include <cstdint>

#include "base/fs.h"
#include "store/account_files.h"

namespace mx {

namespace fs = std::filesystem;

std::string mediaCacheName(std::string_view msgId) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name;
  name.reserve(msgId.size() * 2);
  for (unsigned char c : msgId) {
    name += kDigits[c >> 4];
    name += kDigits[c & 0xf];
  }
  return name;
}

std::optional<std::string> readCachedMedia(const fs::path& accDir, std::string_view msgId) {
  if (msgId.empty()) return std::nullopt;  // the name would be the directory itself
  return readFile(files::mediaDir(accDir) / mediaCacheName(msgId));
}

void cacheMedia(const fs::path& accDir, std::string_view msgId, std::string_view bytes) {
  if (msgId.empty()) return;
  const fs::path dir = files::mediaDir(accDir);
  if (!makeDirs(dir)) return;
  const std::string name = mediaCacheName(msgId);
  // Written aside and renamed into place, so a reader or a crash never meets a torn entry, which
  // would be served as it is until pruned. Each write has its own side file: two fetches of one
  // message may write at once, and the later rename wins. Hex names never contain a dot, so a
  // side file can't be taken for an entry.
  static std::atomic<uint64_t> seq{0};
  const fs::path tmp = dir / (name + "." + std::to_string(++seq) + ".tmp");
  if (!writeFileSynced(tmp, bytes) || !replaceFile(tmp, dir / name)) (void)removeFile(tmp);
}

}  // namespace mx
