#include "base/fs.h"

#include <fstream>
#include <sstream>

namespace mx {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!ec) data.reserve(size);
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

void removeAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Outcome AtomicFile::write(std::string_view bytes, uint64_t seq) {
  MutexLock l(mu_);
  if (seq != 0 && seq < written_) return Outcome();
  fs::path tmp = path_;
  tmp += ".tmp";
  if (auto st = writeFileSynced(tmp, bytes); !st) return st;
  if (auto st = replaceFile(tmp, path_); !st) return st;
  if (seq != 0) written_ = seq;
  return Outcome();
}

}  // namespace mx
