// A Logger whose lines a test can read back.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log.h"

namespace mx::test {

// Keeps every formatted line; reading is safe while other threads log.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard<std::mutex> l(mutex_);
    return buf_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    buf_.append(out.data(), out.size());
  }
  void flush_() override {}

 private:
  std::string buf_;  // guarded by the base's mutex_
};

class CapturedLog {
 public:
  explicit CapturedLog(LogLevel level = LogLevel::kDebug)
      : sink_(std::make_shared<CaptureSink>()),
        logger_(level, std::make_shared<spdlog::logger>("captured", sink_)) {}

  const Logger& logger() const { return logger_; }
  std::string text() const { return sink_->text(); }
  // Lines holding every one of the given pieces.
  size_t count(std::initializer_list<std::string_view> pieces) const {
    std::istringstream in(text());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (auto p : pieces) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;  // before logger_, which writes into it
  Logger logger_;
};

}  // namespace mx::test
