// What the Instagram side of mxsandbox answers and streams, as the sandbox client reads it
// (answers with their status, the viewer, thread and message pages, live update frames, uploads,
// errors), and what the account makes of the records: threads filed into a store, messages
// converted and added. Nothing may throw, and the store must stay whole (checkStore).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "clients/sandbox/ig_codec.h"
#include "store/convert_ig.h"
#include "store/ig_threads.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace {

using mx::fuzz::broken;
using nlohmann::json;

constexpr long kStatuses[] = {200, 200, 200, 400, 401, 429, 500};
constexpr int64_t kMe = 17841400000000001;
constexpr int64_t kNow = 1'800'000'000;

const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

void addMessages(mx::Store& st, const std::string& threadId,
                 const std::optional<mx::IGMessagePage>& page) REQUIRES(st.mu) {
  if (!page || threadId.empty()) return;
  for (const auto& rec : page->messages) {
    auto m = mx::igConvert(rec, kMe, kNow);
    if (!m) continue;
    if (m->id().empty()) broken("a converted message without an id");
    st.addMsg(st.thread(threadId), std::move(*m));
  }
}

void applyThreads(mx::Store& st, const std::optional<mx::IGThreadPage>& page) {
  if (!page) return;
  mx::MutexLock l(st.mu);
  for (const auto& t : page->threads) {
    if (!t || t->id.empty()) continue;
    mx::igApplyThread(st, *t, kMe);
    addMessages(st, t->id, t->messages);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mx::sandbox;
  if (size == 0) return 0;
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  auto a = decodeIGAnswer(status, mx::fuzz::asText(data + 1, size - 1));
  if (!a.ok()) {
    if (a.error().text().empty()) broken("an error without a text");
    (void)isIGAuthError(a.error());
    return 0;
  }
  const json& j = *a;
  mx::fuzz::ScratchStore scratch;
  mx::Store& st = scratch.store();

  if (auto* v = member(j, "viewer")) (void)decodeIGViewer(*v);
  if (auto* m = member(j, "mailbox")) applyThreads(st, decodeIGThreadPage(*m));
  if (auto* e = member(j, "error")) (void)igServiceError(*e, status);
  (void)decodeIGErrors(j);
  (void)decodeIGUpload(j);
  (void)igInt(j, "messaging_id");
  if (auto* d = member(j, "data")) {
    if (auto* t = member(*d, "thread")) {
      if (auto rec = decodeIGThread(*t)) applyThreads(st, mx::IGThreadPage{{*rec}, "", false});
    }
    if (auto* t = member(*d, "threads")) applyThreads(st, decodeIGThreadPage(*t));
    if (auto* m = member(*d, "messages")) {
      mx::MutexLock l(st.mu);
      addMessages(st, "fuzz-thread", decodeIGMessagePage(*m));
    }
  }
  if (auto u = decodeIGUpdate(j)) {
    if (auto* nm = std::get_if<mx::IGNewMessage>(&u->change); nm && !u->threadId.empty()) {
      mx::MutexLock l(st.mu);
      addMessages(st, u->threadId, mx::IGMessagePage{{nm->message}, "", false});
    }
  }
  mx::fuzz::checkStore(st);
  return 0;
}
