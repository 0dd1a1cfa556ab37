/*
 * Renders each log line into one string and hands it to spdlog, which adds the time and the line
 * end. A Logger is a value: copies carry their own level and context text but share the sink. One
 * process-wide Logger sits behind a mutex and is replaced and read by copy.
 */
#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/mutex.h"
#include "base/process.h"

namespace mx {

void useLineFormat(spdlog::logger& l) {
  l.set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
}

namespace {

std::shared_ptr<spdlog::logger> stderrSink() {
  // Initialised once, even when threads race to the first call; loggers built from a level alone
  // share it.
  static auto sink = [] {
    auto l =
        std::make_shared<spdlog::logger>("mx", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    useBinaryStdio();
    useLineFormat(*l);
    // spdlog must filter nothing here, since Logger::enabled() decides; flushing from trace up
    // writes out each line at once.
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return sink;
}

const char* levelTag(LogLevel l) {
  switch (l) {
    case LogLevel::kTrace:
      return "TRC";
    case LogLevel::kDebug:
      return "DBG";
    case LogLevel::kInfo:
      return "INF";
    case LogLevel::kWarn:
      return "WRN";
    case LogLevel::kError:
      return "ERR";
    case LogLevel::kFatal:
      return "FTL";
    case LogLevel::kDisabled:
      break;
  }
  return "???";
}

// Values with blanks, quotes or control characters are quoted so a line splits unambiguously.
void appendValue(std::string& out, std::string_view v) {
  // An empty value is quoted too, giving key="" rather than a bare key=.
  bool plain = !v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=') plain = false;
  }
  if (plain) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < ' ') {
      // Other control characters, tabs included, become a blank, so the value stays on one line.
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

struct ProcessLogger {
  Mutex mu;
  Logger log GUARDED_BY(mu);
};

// Never destroyed: a task may still log while the process's statics go.
ProcessLogger& processSlot() {
  static auto* slot = new ProcessLogger;
  return *slot;
}

}  // namespace

void setProcessLogger(Logger log) {
  ProcessLogger& p = processSlot();
  MutexLock l(p.mu);
  p.log = std::move(log);
}

// Returns a copy, so the caller logs without holding the lock, and a later setProcessLogger() does
// not affect a copy already taken.
Logger processLogger() {
  ProcessLogger& p = processSlot();
  MutexLock l(p.mu);
  return p.log;
}

// The match is exact and case-sensitive: "WARN" gives kInfo.
LogLevel parseLogLevel(std::string_view n) {
  if (n == "trace") return LogLevel::kTrace;
  if (n == "debug") return LogLevel::kDebug;
  if (n == "info") return LogLevel::kInfo;
  if (n == "warn" || n == "warning") return LogLevel::kWarn;
  if (n == "error") return LogLevel::kError;
  if (n == "fatal" || n == "panic") return LogLevel::kFatal;
  if (n == "disabled") return LogLevel::kDisabled;
  return LogLevel::kInfo;
}

Logger::Logger(LogLevel level) : Logger(level, stderrSink()) {}

Logger::Logger(LogLevel level, std::shared_ptr<spdlog::logger> sink)
    : level_(level), sink_(std::move(sink)) {}

// The value is quoted once, here, and not again per line: with("job", "a b") appends job="a b"
// after a blank. The original logger is unchanged.
Logger Logger::with(std::string_view key, std::string_view value) const {
  Logger l = *this;
  l.context_ += ' ';
  l.context_ += key;
  l.context_ += '=';
  appendValue(l.context_, value);
  return l;
}

void Logger::log(LogLevel level, std::string_view msg, LogFields fields) const {
  // kDisabled ranks highest, so as a message level it would pass enabled(); the second test stops
  // it.
  if (!enabled(level) || level == LogLevel::kDisabled) return;
  std::string line = levelTag(level);
  line += ' ';
  line += msg;
  line += context_;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    appendValue(line, f.value);
  }
  // Sent at info whatever the level, as the tag is already in the text; a supplied sink set above
  // info would drop every line.
  sink_->log(spdlog::level::info, line);
}

}  // namespace mx
