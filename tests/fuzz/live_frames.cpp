// The live streams as the sandbox clients read them: the bytes cut into lines in chunks of any
// size must give the same lines and the same end as the bytes read whole, and each line goes
// through the frame decoders of both platforms (Messenger tables, Instagram updates) without a
// throw. A line "S" stops the reader, "W" keeps the rest whole, as an error answer is kept.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clients/sandbox/codec.h"
#include "clients/sandbox/ig_codec.h"
#include "clients/sandbox/lines.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace {

using mx::sandbox::LineSplitter;

struct Read {
  std::vector<std::string> lines;
  LineSplitter::Fed fed = LineSplitter::Fed::kMore;
  std::string rest;
};

LineSplitter::Take decodeFrame(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_object()) {
    if (auto t = j.find("table"); t != j.end()) (void)mx::sandbox::decodeTable(*t);
    if (auto e = j.find("error"); e != j.end()) (void)mx::sandbox::serviceError(*e);
    (void)mx::sandbox::decodeIGUpdate(j);
  }
  if (line == "S") return LineSplitter::Take::kStop;
  if (line == "W") return LineSplitter::Take::kWhole;
  return LineSplitter::Take::kNext;
}

Read readStream(std::string_view stream, uint32_t seed) {
  LineSplitter s(/*maxLine=*/4096, /*maxWhole=*/1024);
  Read out;
  auto reader = [&](std::string_view line) {
    out.lines.emplace_back(line);
    return decodeFrame(line);
  };
  size_t at = 0;
  do {
    // Chunk sizes from a small generator: 0 (whole) or 1 to 64 bytes.
    seed = seed * 1103515245u + 12345u;
    const size_t n = seed == 0 ? stream.size() : 1 + (seed >> 16) % 64;
    out.fed = s.feed(stream.substr(at, n), reader);
    at += std::min(n, stream.size() - at);
  } while (at < stream.size() && out.fed == LineSplitter::Fed::kMore);
  out.rest = s.rest();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t seed = data[0] | data[1] << 8;
  const std::string_view stream = mx::fuzz::asText(data + 2, size - 2);
  const Read whole = readStream(stream, 0);
  const Read chunked = readStream(stream, seed | 1);
  if (whole.lines != chunked.lines) mx::fuzz::broken("the chunks changed the lines");
  if (whole.fed != chunked.fed) mx::fuzz::broken("the chunks changed how the stream ended");
  for (const auto& l : whole.lines) {
    // (A line may still end in '\r' when two came before its '\n': one belongs to the end.)
    if (l.empty() || l.find('\n') != std::string::npos) mx::fuzz::broken("a line with a newline");
  }
  return 0;
}
