// store.json as start-up reads it: the fast path must agree with one parse of the whole file,
// and what was read must write out and read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/store_codec.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace {

struct Maps {
  mx::ThreadMap threads;
  mx::ContactMap contacts;
  mx::HybridMap hybrid;

  std::string encode() const {
    std::string out;
    mx::encodeStore(threads, contacts, hybrid, out);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mx::fuzz::broken;
  const std::string_view text = mx::fuzz::asText(data, size);
  Maps fast, whole;
  const bool fastOk = mx::decodeStore(text, fast.threads, fast.contacts, fast.hybrid);
  const bool wholeOk = mx::decodeStoreWhole(text, whole.threads, whole.contacts, whole.hybrid);
  if (fastOk != wholeOk) broken("the fast path and the whole parse disagree on validity");
  const std::string written = fast.encode();
  if (written != whole.encode()) broken("the fast path read another store", whole.encode());
  if (!fastOk) {
    if (!fast.threads.empty() || !fast.contacts.empty() || !fast.hybrid.empty())
      broken("a refused file left something in the maps");
    return 0;
  }
  Maps again;
  if (!mx::decodeStore(written, again.threads, again.contacts, again.hybrid))
    broken("the store's own file does not read back", written);
  if (again.encode() != written) broken("a store read back writes other bytes", written);
  for (const auto& [key, t] : fast.threads) {
    if (t.TID != key) broken("a thread is filed under another id", key);
  }
  return 0;
}
