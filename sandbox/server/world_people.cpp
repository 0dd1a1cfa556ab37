// People, their contacts and cookies, and logging in with those cookies.
#include <algorithm>
#include <limits>

#include "sandbox/server/input.h"
#include "sandbox/server/world.h"
#include "sandbox/server/world_helpers.h"

namespace mx::sandbox {
namespace {
// Keeps people in a map ordered by id, links them as contacts and checks the cookies they log in
// with. Profile and contact changes go to open clients through pushLocked under the same lock. A
// login goes from c_user to the person, then to xs, then to the platform; rotateXs replaces the
// xs, and cookieUpdates then tells a client which of its cookies are stale. A person stored
// without cookies cannot log in. New ids start from this constant when nobody exists yet.
constexpr int64_t kFirstPersonId = 100001;
}  // namespace

// After the highest id, as the service hands them out; when the highest is the largest id
// there is, the first free one from the start.
int64_t World::newPersonIdLocked() const {
  if (people_.empty()) return kFirstPersonId;
  int64_t last = people_.rbegin()->first;
  // The test keeps last + 1 from overflowing. The constant is no lower bound here: if the only
  // person has id 5, the next one gets 6.
  if (last < std::numeric_limits<int64_t>::max()) return last + 1;
  int64_t id = kFirstPersonId;
  // Walks up the unbroken run of taken ids: with 100001 and 100002 taken and 100003 free, it stops
  // at 100003.
  for (auto it = people_.lower_bound(id); it != people_.end() && it->first == id; ++it) ++id;
  return id;
}

// An id of 0 asks for a new one. An id already taken returns 0 and leaves the existing person as
// it was.
int64_t World::addPerson(Person p) {
  MutexLock l(mu_);
  if (p.id == 0) p.id = newPersonIdLocked();
  if (people_.count(p.id)) return 0;
  int64_t id = p.id;
  // authenticate finds the person through c_user, so it must agree with the map key. An empty set
  // stays empty, since that marks someone who cannot log in.
  if (!p.cookies.empty()) p.cookies["c_user"] = std::to_string(id);
  people_[id] = std::move(p);
  return id;
}

bool World::addContact(int64_t a, int64_t b) {
  MutexLock l(mu_);
  auto ia = people_.find(a), ib = people_.find(b);
  // Both sides are checked before either is changed, so a contact is never added on one side only.
  if (ia == people_.end() || ib == people_.end() || a == b) return false;
  ia->second.contacts.insert(b);
  ib->second.contacts.insert(a);
  // Each side's open clients learn the other as a contact row.
  pushLocked({a, b}, "", [&](int64_t u) {
    json tb = json::object();
    addRow(tb, "verifyContactRowExists", contactRow(u == a ? ib->second : ia->second));
    return tb;
  });
  return true;
}

// An absent value leaves the field alone, while an empty string is stored. An empty name also
// makes get_contact find nobody.
json World::updateProfile(int64_t id, const std::optional<std::string>& name,
                          const std::optional<std::string>& avatar) {
  MutexLock l(mu_);
  auto it = people_.find(id);
  if (it == people_.end()) return controlError("unknown user");
  Person& p = it->second;
  if (name) p.name = *name;
  if (avatar) p.avatar = *avatar;
  // Everybody who has the person as a contact gets the new row; so does the person's own
  // client (its own contact row names the account).
  std::vector<int64_t> who(p.contacts.begin(), p.contacts.end());
  who.push_back(id);
  pushLocked(who, "", [&](int64_t) {
    json tb = json::object();
    addRow(tb, "deleteThenInsertContact", contactRow(p));
    return tb;
  });
  return {{"ok", true}};
}

std::optional<Person> World::person(int64_t id) const {
  MutexLock l(mu_);
  auto it = people_.find(id);
  if (it == people_.end()) return std::nullopt;
  return it->second;
}

// Sharing seen between calls gives a person who is in several threads a single contact row.
void World::addContactsLocked(json& table, const Thread& t, std::set<int64_t>& seen) {
  for (int64_t id : t.participants) {
    if (!seen.insert(id).second) continue;
    auto p = people_.find(id);
    if (p != people_.end()) addRow(table, "deleteThenInsertContact", contactRow(p->second));
  }
}

// ---- authentication ----

World::Auth World::authenticate(const std::map<std::string, std::string>& cookies,
                                std::optional<Platform> platform) const {
  // The user is set only after all checks have passed; each refusal returns with just the error
  // filled in.
  Auth a;
  auto get = [&](const char* k) {
    auto it = cookies.find(k);
    return it == cookies.end() ? std::string() : it->second;
  };
  // A missing or unreadable c_user becomes 0 and is answered as not logged in.
  int64_t uid = parseInt64(get("c_user")).value_or(0);
  if (uid == 0) {
    a.error = protoError("not_logged_in", "the page's user id is 0")["error"];
    return a;
  }
  MutexLock l(mu_);
  auto it = people_.find(uid);
  if (it == people_.end() || it->second.cookies.empty()) {
    a.error = protoError("token_invalid", "unknown user")["error"];
    return a;
  }
  const Person& p = it->second;
  std::string xs = get("xs");
  auto cur = p.cookies.find("xs");
  // The current xs and the ones kept in oldXs are both accepted. An empty xs is refused even if an
  // empty one is stored.
  bool xsOk = !xs.empty() && ((cur != p.cookies.end() && cur->second == xs) ||
                              std::find(p.oldXs.begin(), p.oldXs.end(), xs) != p.oldXs.end());
  if (!xsOk) {
    a.error = protoError("token_invalid", "the access token is no longer valid")["error"];
    return a;
  }
  // Checked last, so the answer names the account's platform only to a client holding an accepted
  // xs.
  if (platform != p.platform) {
    a.error = protoError("not_logged_in", std::string("these cookies belong to the ") +
                                              platformName(p.platform) + " web site")["error"];
    return a;
  }
  a.user = uid;
  return a;
}

// Compares one way only: cookies the person has and the client lacks or holds with another value.
// After rotateXs, a client still sending the old xs gets the new one here.
json World::cookieUpdates(int64_t user, const std::map<std::string, std::string>& sent) const {
  MutexLock l(mu_);
  json out = json::object();
  auto it = people_.find(user);
  if (it == people_.end()) return out;
  for (const auto& [k, v] : it->second.cookies) {
    auto s = sent.find(k);
    if (s == sent.end() || s->second != v) out[k] = v;
  }
  return out;
}

bool World::rotateXs(int64_t user, const std::string& xs, bool revokeOld) {
  MutexLock l(mu_);
  auto it = people_.find(user);
  if (it == people_.end() || it->second.cookies.empty() || xs.empty()) return false;
  Person& p = it->second;
  if (revokeOld) {
    // The current value is overwritten below without being kept, so every earlier xs stops
    // working.
    p.oldXs.clear();
  } else {
    // Must happen before the overwrite below, or the new value would be kept in place of the old
    // one.
    p.oldXs.push_back(p.cookies["xs"]);
  }
  p.cookies["xs"] = xs;
  return true;
}

}  // namespace mx::sandbox
