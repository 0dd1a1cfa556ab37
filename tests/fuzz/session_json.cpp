// session.json: any file reads as some session without a crash, and the session read writes
// out and reads back to the same bytes with nothing reported wrong.
#include <cstddef>
#include <cstdint>
#include <string>

#include "account/session.h"
#include "tests/fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mx::fuzz::broken;
  std::string problem;
  const mx::Session s = mx::decodeSession(mx::fuzz::asText(data, size), &problem);
  const std::string written = mx::encodeSession(s);
  std::string again;
  const mx::Session back = mx::decodeSession(written, &again);
  if (!again.empty()) broken("the session's own file has a problem", again);
  if (mx::encodeSession(back) != written) broken("a session read back writes other bytes", written);
  for (bool instagram : {false, true}) {
    if (mx::hasSessionCookies(s, instagram) != mx::hasSessionCookies(back, instagram))
      broken("a round trip changed whether the session logs in");
  }
  return 0;
}
