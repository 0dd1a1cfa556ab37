/*
 * Holds a throwaway store for the targets and a check that tests a store against its own rules.
 * checkStore works under one lock in two phases: first the state as the input left it, then the
 * state after prune(), which is also encoded, decoded and encoded again. The first rule that fails
 * ends the process through broken(), so a later step can rely on the earlier ones.
 */
#include "tests/fuzz/support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "store/store_codec.h"
#include "tests/support/temp_dir.h"

namespace mx::fuzz {

// One directory serves every store of the process: none is ever saved, so each opens empty.
struct ScratchStore::Dir {
  const std::filesystem::path& path() const {
    static const test::TempDir temp;  // removed at exit
    return temp.path();
  }
};

ScratchStore::ScratchStore() : dir_(std::make_unique<Dir>()) {
  store_ = OpenStore(dir_->path(), timers_);
}

ScratchStore::~ScratchStore() {
  store_->close();
  store_.reset();
}

const std::filesystem::path& ScratchStore::dir() const { return dir_->path(); }

void checkStore(Store& st) {
  MutexLock l(st.mu);
  for (const auto& [key, t] : st.Threads) {
    if (t.TID != key) broken("a chat filed under another id", key);
    if (t.Unread < 0) broken("a negative unread count", key);
    if (t.Last.size() > kMaxTextBytes) broken("a preview over the text limit", key);
    std::set<std::string_view> ids;
    // The subtraction is guarded because size_t would wrap for a chat shorter than the window.
    // With kDupWindow + 3 messages from is 3, so the three oldest are left out of the id check.
    const size_t from = t.Msgs.size() > kDupWindow ? t.Msgs.size() - kDupWindow : 0;
    for (size_t i = 0; i < t.Msgs.size(); ++i) {
      const Msg& m = t.Msgs[i];
      // Equal dates pass; only a step back in time breaks the order.
      if (i > 0 && m.Date < t.Msgs[i - 1].Date) broken("messages out of date order", key);
      if (m.text().size() > kMaxTextBytes) broken("a text over the limit", m.id());
      if (i >= from && !ids.insert(m.id()).second) broken("a message id twice in a chat", m.id());
    }
  }
  // This changes the caller's store, so the checks of the unpruned state have to come before it.
  st.prune();
  if (st.Threads.size() > kMaxThreads) broken("more chats than the limit after pruning");
  for (const auto& [key, t] : st.Threads) {
    const size_t limit = t.Paged ? kMaxMsgsPaged : savedMsgLimit(t);
    if (t.Msgs.size() > limit) broken("more messages than the limit after pruning", key);
  }
  std::string written;
  encodeStore(st.Threads, st.Contacts, st.Hybrid, written);
  ThreadMap threads;
  ContactMap contacts;
  HybridMap hybrid;
  if (!decodeStore(written, threads, contacts, hybrid)) broken("the store's file doesn't read");
  std::string again;
  encodeStore(threads, contacts, hybrid, again);
  // Bytes are compared rather than maps: what counts is that the written form survives a round
  // trip.
  if (again != written) broken("the store's file reads back as another store", written);
}

void broken(std::string_view invariant, std::string_view detail) {
  // A string_view need not end in a zero byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "broken: %.*s\n", static_cast<int>(invariant.size()), invariant.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace mx::fuzz
