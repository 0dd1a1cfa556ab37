// The live streams' line splitter: the same lines whatever the chunks, a reader that stops or
// keeps the rest whole, and the two size caps.
#include "clients/sandbox/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mx::sandbox {
namespace {

using Take = LineSplitter::Take;
using Fed = LineSplitter::Fed;

struct Split {
  std::vector<std::string> lines;
  Fed fed = Fed::kMore;
  std::string rest;
};

// Feeds `stream` in pieces of `chunk` bytes (0: whole); the reader answers `take` for a line
// equal to `at`, kNext for the others.
Split split(const std::string& stream, size_t chunk, const std::string& at = "",
            Take take = Take::kNext, size_t maxLine = 64, size_t maxWhole = 64) {
  LineSplitter s(maxLine, maxWhole);
  Split out;
  auto read = [&](std::string_view line) {
    out.lines.emplace_back(line);
    return line == at ? take : Take::kNext;
  };
  if (chunk == 0) chunk = stream.size() + 1;
  for (size_t i = 0; i < stream.size(); i += chunk) out.fed = s.feed(stream.substr(i, chunk), read);
  if (stream.empty()) out.fed = s.feed("", read);
  out.rest = s.rest();
  return out;
}

TEST(LineSplitter, LinesAreTheSameWhateverTheChunks) {
  const std::string stream = "{\"type\":\"hello\"}\r\n\n{\"a\":1}\n\r\nlast\npartial";
  for (size_t chunk : {0, 1, 2, 3, 5, 7, 16}) {
    Split s = split(stream, chunk);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"{\"type\":\"hello\"}", "{\"a\":1}", "last"}))
        << chunk;
    EXPECT_EQ(s.fed, Fed::kMore) << chunk;
    EXPECT_EQ(s.rest, "partial") << chunk;
  }
}

TEST(LineSplitter, TheReaderStopsOrKeepsTheRestWhole) {
  struct Case {
    const char* name;
    std::string stream;
    std::string at;
    Take take;
    std::vector<std::string> lines;
    Fed fed;
    std::string rest;
  } cases[] = {
      {"stop", "a\nb\nc\n", "b", Take::kStop, {"a", "b"}, Fed::kStopped, "c\n"},
      {"whole from a line", "a\nb\nc\nd", "b", Take::kWhole, {"a", "b"}, Fed::kMore, "b\nc\nd"},
      {"whole past its cap",
       "x\n" + std::string(70, 'y'),
       "x",
       Take::kWhole,
       {"x"},
       Fed::kWholeTooLong,
       "x\n" + std::string(70, 'y')},
      {"an unfinished line past its cap",
       "a\n" + std::string(65, 'z'),
       "",
       Take::kNext,
       {"a"},
       Fed::kLineTooLong,
       std::string(65, 'z')},
      {"a line past its cap that arrives whole",
       std::string(100, 'q') + "\nr\n",
       "",
       Take::kNext,
       {},
       Fed::kLineTooLong,
       ""},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {0, 1, 3}) {
      Split s = split(c.stream, chunk, c.at, c.take);
      EXPECT_EQ(s.lines, c.lines) << c.name << ", chunk " << chunk;
      EXPECT_EQ(s.fed, c.fed) << c.name << ", chunk " << chunk;
      // What is kept depends on how much had arrived when the feed ended.
      if (chunk == 0 && c.fed != Fed::kLineTooLong) {
        EXPECT_EQ(s.rest, c.rest) << c.name;
      }
    }
  }
}

TEST(LineSplitter, AnEndedFeedTakesNothingMore) {
  LineSplitter s(64, 64);
  int calls = 0;
  auto stop = [&](std::string_view) {
    ++calls;
    return Take::kStop;
  };
  EXPECT_EQ(s.feed("a\nb\n", stop), Fed::kStopped);
  EXPECT_EQ(s.feed("c\n", stop), Fed::kStopped);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.rest(), "b\n");
}

}  // namespace
}  // namespace mx::sandbox
