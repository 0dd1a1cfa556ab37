/*
 * Appends JSON lines to a record file, with a separate file for answers and for events. Each
 * public function owns one RecordFile, built at its first call, so the environment is read once
 * per kind and a process that records nothing creates no file.
 */
#include "tests/support/api_record.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "base/fs.h"
#include "base/mutex.h"

namespace mx::test {
namespace {

// Appends lines to one file of this process in the record folder.
class RecordFile {
 public:
  explicit RecordFile(const char* kind) {
    const char* dir = std::getenv("MX_API_RECORD_DIR");
    // Leaves out_ closed, which makes every later append a no-op.
    if (dir == nullptr || *dir == '\0') return;
    // A name no other test process uses: they run side by side.
    std::random_device random;
    auto name = std::string(kind) + "-" + std::to_string(random()) + std::to_string(random());
    std::error_code ec;
    std::filesystem::create_directories(pathFromUtf8(dir), ec);
    out_.open(pathFromUtf8(dir) / (name + ".jsonl"), std::ios::binary | std::ios::app);
  }
  void append(const nlohmann::json& line) EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (!out_.is_open()) return;
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw on
    // such a body.
    out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    // Flushed per line, so that a process killed later still leaves its earlier lines.
    out_.flush();
  }

 private:
  Mutex mu_;
  std::ofstream out_ GUARDED_BY(mu_);
};

}  // namespace

void recordAnswer(const std::string& method, const std::string& path, int status,
                  const std::string& body) {
  static RecordFile file("answers");
  file.append({{"method", method},
               {"path", path.substr(0, path.find('?'))},
               {"status", status},
               {"body", body}});
}

void recordEvents(const std::vector<ReceivedEvent>& events) {
  static RecordFile file("events");
  for (const auto& e : events) file.append({{"body", e.body}});
}

}  // namespace mx::test
