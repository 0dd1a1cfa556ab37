// Sync tables of arbitrary rows, over a few thread keys, message ids and contacts so that rows
// meet each other, applied one after another to a small store, live or quiet; afterwards the
// store must hold what any store holds (checkStore), and every event must be one the host reads.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "clients/messenger.h"
#include "store/table.h"
#include "store/views.h"
#include "tests/fuzz/support/fuzz_support.h"

namespace {

using mx::fuzz::broken;

// Turns the fuzzer's bytes into typed sync rows, each draw taking the next part of the input from
// one shared provider. table() builds on message() and thread(), which build on key(), id(), ms()
// and text(), and the target applies up to four such tables to one store. Reordering draws changes
// what a saved input means. Once the bytes run out, ranged draws give their lowest value, so lists
// come out empty and building ends.
struct Rows {
  FuzzedDataProvider& in;

  // Mostly one of a few keys; now and then any number at all (zero and negatives included).
  int64_t key() {
    if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeIntegral<int64_t>();
    return in.ConsumeIntegralInRange<int64_t>(1, 6);
  }
  std::string id() {
    if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeRandomLengthString(12);
    return "m" + std::to_string(in.ConsumeIntegralInRange(1, 8));
  }
  // Outside the one draw in sixteen that may be any number, there are only 21 times, from
  // 1'700'000'000'000 to 1'700'000'010'000, so rows often tie or arrive out of order.
  int64_t ms() {
    if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeIntegral<int64_t>();
    return 1'700'000'000'000 + in.ConsumeIntegralInRange<int64_t>(0, 20) * 500;
  }
  std::string text() { return in.ConsumeRandomLengthString(in.ConsumeBool() ? 8 : 70'000); }
  template <class Fn>
  void some(Fn&& fn) {
    // The count is drawn once, before fn consumes anything. Nested uses multiply: four history
    // pages of four messages make 16 at most.
    for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) fn();
  }

  mx::SyncMessage message(int64_t thread) {
    mx::SyncMessage m;
    // Braces evaluate left to right, so an input gives the same row under every compiler. The row
    // must be filled first: the lists below copy its messageId to belong to this message.
    m.row = {
        thread,          id(), key(), text(), ms(), in.ConsumeBool() ? id() : "", in.ConsumeBool(),
        in.ConsumeBool()};
    some([&] {
      m.blobs.push_back(
          {m.row.messageId, in.ConsumeIntegralInRange<int64_t>(0, 13), text(), text(), text()});
    });
    some([&] { m.stickers.push_back({m.row.messageId, text(), text()}); });
    some([&] { m.xmas.push_back({m.row.messageId, text(), text(), text()}); });
    some([&] { m.attachments.push_back({m.row.messageId, text(), text()}); });
    return m;
  }
  mx::ThreadRow thread() {
    static constexpr int64_t kTypes[] = {1, 2, 6, 7, 10, 13, 15, 16, 201, 0, -1};
    return {key(),
            kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)],
            text(),
            text(),
            text(),
            ms(),
            in.PickValueInArray({"inbox", "pending", "other", ""}),
            ms()};
  }

  mx::SyncTable table() {
    mx::SyncTable t;
    some([&] { t.hybridThreads.push_back({key(), key(), in.ConsumeBool()}); });
    some([&] { t.threadAuthorities.push_back({key(), key()}); });
    some([&] { t.contactChecks.push_back({key(), text(), text()}); });
    some([&] { t.contactReplaces.push_back({key(), text(), text()}); });
    some([&] { t.threadReplaces.push_back(thread()); });
    some([&] { t.threadUpserts.push_back(thread()); });
    some([&] { t.participants.push_back({key(), key()}); });
    some([&] { t.threadDeletes.push_back({key()}); });
    some([&] { t.readMarks.push_back({key(), ms()}); });
    some([&] { t.readMarksV2.push_back({key(), ms()}); });
    some([&] {
      mx::HistoryPage p;
      p.threadKey = key();
      // The two times are separate draws, so the first may be the later one.
      p.range = {p.threadKey, ms(), ms(), in.ConsumeBool()};
      some([&] { p.messages.push_back(message(p.threadKey)); });
      t.historyPages.push_back(std::move(p));
    });
    some([&] { t.newMessages.push_back(message(key())); });
    some([&] { t.reactions.push_back({key(), id(), key(), text()}); });
    some([&] { t.reactionRemovals.push_back({key(), id(), key(), ""}); });
    some([&] { t.edits.push_back({id(), text()}); });
    some([&] { t.messageDeletes.push_back({key(), id()}); });
    some([&] { t.replaceOptimistic.push_back({std::to_string(key()), id()}); });
    return t;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Rows rows{in};
  mx::fuzz::ScratchStore scratch;
  mx::Store& st = scratch.store();
  mx::ViewCtx v;
  v.acc = "fuzz";
  v.ownName = "Tôi";
  v.ownUID = "1";
  // Later tables meet what earlier ones left in the store. Empty input applies none, and only the
  // fresh store is checked.
  for (int n = in.ConsumeIntegralInRange(1, 4); n > 0 && in.remaining_bytes() > 0; --n) {
    const mx::SyncTable table = rows.table();
    const bool quiet = in.ConsumeBool();
    mx::TableOutcome out;
    {
      // The lock covers the apply alone; out lives outside this block so that its events are read
      // after the release.
      mx::MutexLock l(st.mu);
      out = mx::applyTable(st, table, /*ownUserId=*/1, quiet, v);
    }
    for (const auto& e : out.events) {
      if (!e.is_object() || !e.contains("type")) broken("an event without a type", e.dump());
      // Quiet forbids only "message" events; other types may still come out.
      if (quiet && e.value("type", "") == "message") broken("a quiet table announced a message");
    }
  }
  mx::fuzz::checkStore(st);
  return 0;
}
