// Structured, levelled console logging: "YYYY-MM-DD HH:MM:SS LVL message key=value ...".
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace spdlog {
class logger;
}

namespace mx {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kDisabled };

// Gives a logger the console line format: local time, then the message; every line ends in
// "\n", on Windows too, so a host reads the same log everywhere.
void useLineFormat(spdlog::logger& l);

// A level name as LOG_LEVEL gives it; anything unknown is info.
LogLevel parseLogLevel(std::string_view name);

struct LogField {
  std::string_view key;
  std::string value;
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v) {}
  LogField(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <class N, class = std::enable_if_t<std::is_arithmetic_v<N>>>
  LogField(std::string_view k, N n) : key(k), value(std::to_string(n)) {}
};
using LogFields = std::initializer_list<LogField>;

class Logger {
 public:
  // Logs to standard error.
  explicit Logger(LogLevel level);
  // Logs to a caller-supplied sink (tests).
  Logger(LogLevel level, std::shared_ptr<spdlog::logger> sink);
  Logger() : Logger(LogLevel::kInfo) {}

  // A logger that adds key=value to every line.
  Logger with(std::string_view key, std::string_view value) const;
  bool enabled(LogLevel level) const { return level >= level_ && level_ != LogLevel::kDisabled; }

  void log(LogLevel level, std::string_view msg, LogFields fields = {}) const;
  void trace(std::string_view m, LogFields f = {}) const { log(LogLevel::kTrace, m, f); }
  void debug(std::string_view m, LogFields f = {}) const { log(LogLevel::kDebug, m, f); }
  void info(std::string_view m, LogFields f = {}) const { log(LogLevel::kInfo, m, f); }
  void warn(std::string_view m, LogFields f = {}) const { log(LogLevel::kWarn, m, f); }
  void error(std::string_view m, LogFields f = {}) const { log(LogLevel::kError, m, f); }
  void fatal(std::string_view m, LogFields f = {}) const { log(LogLevel::kFatal, m, f); }

 private:
  LogLevel level_;
  std::shared_ptr<spdlog::logger> sink_;
  std::string context_;  // pre-rendered " key=value" pairs
};

// The logger of code that has none of its own, such as a task that ended with an exception.
// Until the process sets one, it logs to standard error at info level.
void setProcessLogger(Logger log);
Logger processLogger();

}  // namespace mx
