/*
 * Copies an Instagram thread record into the store in two layers. igThreadInfo fills in the chat
 * and its participants' contacts; igApplyThread calls it first, then works on the Thread it
 * returns to set preview, read watermark and unread count. Empty or zero fields mostly leave the
 * stored value standing, so a sparse record doesn't wipe what a fuller one brought.
 */
#include "store/ig_threads.h"

#include <algorithm>
#include <cctype>

#include "base/fold.h"

namespace mx {
namespace {

std::string displayName(const IGUser& u) { return isBlank(u.fullName) ? u.userName : u.fullName; }

bool isPending(std::string folder) {
  std::transform(folder.begin(), folder.end(), folder.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return folder.find("PENDING") != std::string::npos;
}

}  // namespace

Thread& igThreadInfo(Store& st, const IGThread& rec, int64_t me) {
  Thread& t = st.thread(rec.id);
  t.Group = rec.group;
  if (rec.threadKey != 0) t.IGKey = std::to_string(rec.threadKey);
  if (!rec.longId.empty()) t.IGLong = rec.longId;
  // Record times are milliseconds, Thread dates seconds; max keeps an older record from moving the
  // chat back.
  t.Date = std::max(t.Date, rec.lastActivityMs / 1000);
  t.Pending = isPending(rec.folder);

  std::vector<const IGUser*> others;
  for (const auto& p : rec.participants) {
    if (!p) continue;
    if (p->messagingId != 0) {
      const std::string id = std::to_string(p->messagingId);
      Contact& c = st.Contacts[id];
      if (std::string name = displayName(*p); !name.empty()) c.Name = std::move(name);
      if (!p->pictureUrl.empty()) c.Avatar = p->pictureUrl;
      if (rec.group) t.Members.insert(id);
    }
    // Either id can identify the user, so self is still found through the viewer when me is 0.
    const bool self =
        (me != 0 && p->messagingId == me) || (rec.viewer && p->userId == rec.viewer->userId);
    if (!self) others.push_back(&*p);
  }

  std::string name(trimSpace(rec.title));
  if (name.empty()) {
    // An untitled chat is named after at most three other participants, joined by commas.
    for (size_t i = 0; i < others.size() && i < 3; ++i) {
      if (i > 0) name += ", ";
      name += displayName(*others[i]);
    }
  }
  if (!name.empty()) t.Name = std::move(name);

  if (!rec.pictureUrl.empty()) {
    t.Avatar = rec.pictureUrl;
  } else if (!rec.group) {
    for (const IGUser* o : others) {
      if (!o->pictureUrl.empty()) {
        t.Avatar = o->pictureUrl;
        break;
      }
    }
  }
  return t;
}

void igApplyThread(Store& st, const IGThread& rec, int64_t me) {
  if (rec.id.empty()) return;
  Thread& t = igThreadInfo(st, rec, me);

  if (rec.messages && !rec.messages->messages.empty() && rec.messages->messages.front()) {
    const IGMessage& newest = *rec.messages->messages.front();
    const int64_t ts = newest.timestampMs / 1000;
    // t.Date already includes lastActivityMs: with activity at 5000 ms and a message at 4000 ms, 4
    // < 5, so the message only fills an empty preview.
    if (ts >= t.Date || t.Last.empty()) {
      t.Date = std::max(t.Date, ts);
      std::string_view snippet = trimSpace(newest.snippet);
      if (!snippet.empty()) {
        t.Last = std::string(firstBytes(snippet, kMaxTextBytes));
      } else if (!newest.text.empty()) {
        t.Last = std::string(firstBytes(newest.text, kMaxTextBytes));
      }
    }
  }

  int64_t own = 0;
  for (const auto& r : rec.readReceipts) {
    if (r && me != 0 && r->participantMessagingId == me) own = r->watermarkMs;
  }
  t.ReadTS = std::max(t.ReadTS, own);

  const int64_t activityMs = rec.lastActivityMs;
  // The unread mark outranks the receipt, and a count already above zero is kept.
  if (rec.markedUnread) {
    if (t.Unread == 0) t.Unread = 1;
  } else if (own <= 0) {
    // No receipt of the user's own: the count stays.
  } else if (own >= activityMs) {
    t.Unread = 0;
  } else if (t.Unread == 0) {
    // The receipt shows that something is unread but not how much, hence 1.
    t.Unread = 1;
  }
}

}  // namespace mx
