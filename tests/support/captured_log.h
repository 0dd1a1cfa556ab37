// A Logger whose lines a test can read back.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log.h"

namespace mx::test {

class CapturedLog {
 public:
  explicit CapturedLog(LogLevel level = LogLevel::kDebug)
      : logger_(level, std::make_shared<spdlog::logger>(
                           "captured", std::make_shared<spdlog::sinks::ostream_sink_mt>(os_))) {}

  const Logger& logger() const { return logger_; }
  std::string text() const { return os_.str(); }
  // Lines holding every one of the given pieces.
  size_t count(std::initializer_list<std::string_view> pieces) const {
    std::istringstream in(os_.str());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (auto p : pieces) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

 private:
  std::ostringstream os_;  // before logger_, which writes into it
  Logger logger_;
};

}  // namespace mx::test
