// Instagram records into the store: igConvert's throughput over a mix of content kinds, and
// the store-lock time of applying a 20-thread page (each with its newest messages) to a full
// store, as the thread-list sync and the mailbox do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/full_store.h"
#include "store/convert_ig.h"
#include "store/ig_threads.h"
#include "tests/support/temp_dir.h"

namespace {

using mx::bench::Gen;

constexpr int64_t kMe = 340282366841710300;

mx::IGAttachment attachment(Gen& g) {
  mx::IGAttachment a;
  a.cdnUrl = "https://scontent-hkg4-1.cdninstagram.com/v/t51.2885-15/" + g.b64(40) + ".jpg";
  a.previewCdnUrl = a.cdnUrl + "?stp=dst-jpg_s320x320";
  return a;
}

// Messages of the kinds a busy inbox holds: mostly text, some photos, videos, shares, reactions.
std::vector<std::optional<mx::IGMessage>> messages(size_t n) {
  Gen g;
  std::vector<std::optional<mx::IGMessage>> out;
  for (size_t i = 0; i < n; ++i) {
    mx::IGMessage m;
    m.id = g.msgID();
    m.threadId = "340282366841710300949128" + std::to_string(i % 50);
    m.senderMessagingId = i % 3 == 0 ? kMe : 17841400000000000 + static_cast<int64_t>(i % 7);
    m.timestampMs = 1'700'000'000'000 + static_cast<int64_t>(i) * 1000;
    m.sender = mx::IGSender{"", mx::IGUser{m.senderMessagingId, "user" + std::to_string(i % 7),
                                           "Nguyễn Văn An", "", ""}};
    switch (i % 10) {
      case 0:
        m.content = mx::IGImageContent{{attachment(g)}};
        break;
      case 1:
        m.content = mx::IGVideoContent{{attachment(g)}};
        break;
      case 2:
        m.content = mx::IGSharedContent{
            mx::IGExtendedContent{"Bài viết", "", "", "https://www.instagram.com/p/" + g.b64(11),
                                  mx::IGPreviewImage{attachment(g).cdnUrl, ""}, std::nullopt},
            ""};
        break;
      default:
        m.text = g.text();
        m.content = mx::IGTextContent{};
    }
    if (i % 4 == 0) m.reactions = {mx::IGReaction{17841400000000001, "❤️"}};
    out.push_back(std::move(m));
  }
  return out;
}

void BM_IGConvert(benchmark::State& st) {
  const auto recs = messages(1000);
  for (auto _ : st) {
    for (const auto& r : recs) benchmark::DoNotOptimize(mx::igConvert(r, kMe, 1'750'000'000));
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(recs.size()));
}
BENCHMARK(BM_IGConvert);

// A page of 20 threads, each with 3 participants and its 20 newest messages, half of them chats
// the full store already holds.
std::vector<mx::IGThread> page(mx::Store& st) {
  std::vector<std::string> held;
  {
    mx::MutexLock l(st.mu);
    for (const auto& [id, t] : st.Threads) {
      if (held.size() == 10) break;
      held.push_back(id);
    }
  }
  auto msgs = messages(20);
  std::vector<mx::IGThread> out;
  for (int i = 0; i < 20; ++i) {
    mx::IGThread t;
    t.id = i < 10 ? held[static_cast<size_t>(i)] : "340282366841710300949199" + std::to_string(i);
    t.threadKey = 110000000000 + i;
    t.longId = "1100000" + std::to_string(i);
    t.lastActivityMs = 1'760'000'000'000;
    t.participants = {mx::IGUser{kMe, "toi", "Tôi", "1", ""},
                      mx::IGUser{17841400000000100 + i, "ban", "Trần Thị Bình", "2",
                                 "https://scontent.cdninstagram.com/p.jpg"},
                      mx::IGUser{17841400000000200 + i, "ban2", "Lê Văn Cường", "3", ""}};
    t.messages = mx::IGMessagePage{msgs, "cursor", true};
    t.readReceipts = {mx::IGReadReceipt{kMe, 1'760'000'000'000}};
    t.folder = "INBOX";
    out.push_back(std::move(t));
  }
  return out;
}

void BM_IGApplyThreadsPage(benchmark::State& st) {
  mx::test::TempDir dir;
  auto store = mx::OpenStore(dir.path(), mx::bench::noTimers);
  {
    mx::MutexLock l(store->mu);
    mx::bench::fillFullStore(*store);
  }
  const auto recs = page(*store);
  for (auto _ : st) {
    // What igApplyThreads holds the lock for.
    mx::MutexLock l(store->mu);
    for (const auto& r : recs) mx::igApplyThread(*store, r, kMe);
    store->markDirty();
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(recs.size()));
}
BENCHMARK(BM_IGApplyThreadsPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
