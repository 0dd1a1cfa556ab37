// The media of a message, through the account's media cache.
#include "messenger/media.h"

#include <memory>

#include "account/account.h"
#include "base/mime_sniff.h"
#include "ig/media.h"
#include "messenger/e2ee.h"
#include "messenger/media_cache.h"
#include "messenger/media_in.h"
#include "store/store.h"

namespace mx {
namespace {

// The media reference of the newest message of the chat with this id; null when the chat, the
// message or the reference is missing.
std::shared_ptr<const WAMedia> findMediaRef(Store& st, std::string_view threadId,
                                            std::string_view msgId) EXCLUDES(st.mu) {
  MutexLock l(st.mu);
  auto it = st.Threads.find(st.resolve(threadId));
  if (it == st.Threads.end()) return nullptr;
  const std::vector<Msg>& msgs = it->second.Msgs;
  for (auto m = msgs.rbegin(); m != msgs.rend(); ++m) {
    if (m->id() == msgId) return m->media();
  }
  return nullptr;
}

// The cached entry of the message, or null.
std::shared_ptr<const std::string> cachedBytes(const Account& a, std::string_view msgId) {
  auto cached = readCachedMedia(a.dir, msgId);
  return cached ? std::make_shared<const std::string>(std::move(*cached)) : nullptr;
}

// Writes a download as the message's entry on a task of the account's own, which shares the
// bytes with the caller: writing and syncing 10 MB takes tens of milliseconds, which the answer
// needn't wait for. A retired account writes nothing (its purge joins its tasks and then deletes
// the directory, which an entry written later would bring back).
std::shared_ptr<const std::string> cacheSoon(Account& a, const std::string& msgId,
                                             std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  a.spawnTask([&a, msgId, shared] {
    if (!a.life()->done()) cacheMedia(a.dir, msgId, *shared);
  });
  return shared;
}

// An Instagram message's media: its own link, fetched once into the cache. Nothing is cached
// after a failure.
Result<MediaBytes> instagramMedia(Account& a, const ContextPtr& ctx, const std::string& threadId,
                                  const std::string& msgId, std::string_view b64Lead) {
  const IGMediaSettings& settings = a.host().mode().igMedia;
  auto link = ig::mediaLink(a, threadId, msgId, settings);
  if (!link) return link.error();
  MediaBytes out;
  out.bytes = cachedBytes(a, msgId);
  if (!out.bytes) {
    auto got = ig::download(ctx, *link, settings, b64Lead);
    if (!got) return got.error();
    out.b64 = std::move(got->b64);
    out.bytes = cacheSoon(a, msgId, std::move(got->bytes));
  }
  out.mime = sniffMime(*out.bytes);
  return out;
}

}  // namespace

namespace messenger {

Result<MediaBytes> media(Account& a, const ContextPtr& ctx, const std::string& threadId,
                         const std::string& msgId, std::string_view b64Lead) {
  // A copy of the reference: the store's message may change or go once the lock is released.
  std::shared_ptr<const WAMedia> ref = findMediaRef(a.store(), threadId, msgId);
  if (!ref && a.host().mode().instagram) return instagramMedia(a, ctx, threadId, msgId, b64Lead);
  if (!ref) return Error("Không có ảnh");
  MediaBytes out;
  out.bytes = cachedBytes(a, msgId);
  if (!out.bytes) {
    auto got = downloadWA(a, ctx, *ref);
    if (!got) return Error::wrap("Không tải được ảnh: ", got.error());
    out.bytes = cacheSoon(a, msgId, std::move(*got));
  }
  out.mime = ref->Mime.empty() ? sniffMime(*out.bytes) : ref->Mime;
  return out;
}

}  // namespace messenger
}  // namespace mx
