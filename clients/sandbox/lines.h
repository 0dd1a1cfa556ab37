// The framing of the sandbox's live streams: newline-delimited lines cut out of the bytes as
// they arrive, whatever the chunks, kept apart from the connection so it can be tested and
// fuzzed on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mx::sandbox {

class LineSplitter {
 public:
  // What the reader of a line wants next.
  enum class Take {
    kNext,   // the next line
    kStop,   // nothing more
    kWhole,  // no more lines: this one and every byte after it are kept whole (rest())
  };
  // How a feed ended.
  enum class Fed {
    kMore,          // ready for more bytes
    kStopped,       // the reader said kStop
    kLineTooLong,   // a line, finished or not, grew past maxLine
    kWholeTooLong,  // what is kept whole grew past maxWhole
  };
  using Reader = std::function<Take(std::string_view line)>;

  LineSplitter(size_t maxLine, size_t maxWhole) : maxLine_(maxLine), maxWhole_(maxWhole) {}

  // Hands each complete line of what has arrived to read, in order: without its "\n" or
  // "\r\n", empty lines skipped. Once a feed ends other than kMore, later feeds change nothing
  // and answer the same.
  Fed feed(std::string_view bytes, const Reader& read);
  // The bytes kept whole since a kWhole, or else the unfinished last line.
  const std::string& rest() const { return buf_; }

 private:
  const size_t maxLine_;
  const size_t maxWhole_;
  std::string buf_;
  bool whole_ = false;
  Fed ended_ = Fed::kMore;
};

}  // namespace mx::sandbox
