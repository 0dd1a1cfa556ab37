// Secure chats: devices and their keys, the key directory, fan-out of what a device sends, the
// peers' devices (whose keys the sandbox holds) sending and reading, and the encrypted media CDN.
#include <charconv>

#include "base/base64.h"
#include "clients/e2ee.h"
#include "clients/e2ee/crypto.h"
#include "clients/e2ee/media_crypto.h"
#include "clients/e2ee/message_codec.h"
#include "clients/e2ee/signal_context.h"
#include "sandbox/server/world.h"
#include "sandbox/server/world_helpers.h"

namespace mx::sandbox {
namespace {

// Runs secure chats on one table, devices_, where a device with a key store is a peer played by
// the sandbox and one without belongs to a client. Client devices register keys and get frames
// through pushDeviceLocked, which numbers, logs and streams them. secureSend forwards ciphertext
// to client devices but decrypts what is addressed to peers, to record what was said; peerSend
// goes the other way, encrypting from a peer's store. Files from both sides share cdn_, where
// sentFilesLocked looks up what a sent message describes. Malformed fields throw BadInput, while
// refusals such as an unknown chat come back as error objects.
std::string unb64(const json& obj, const char* key) {
  std::string out;
  // The field's name goes into the error because callers read several Base64 fields from one body.
  if (!base64Decode(field<std::string>(obj, key, ""), out)) {
    throw BadInput(std::string(key) + " is not Base64");
  }
  return out;
}

json badRequest(std::string message) { return protoError("bad_request", std::move(message)); }

// "U@server" split; false when the text is no address.
bool splitChat(const std::string& chat, int64_t& id, std::string& server) {
  const size_t at = chat.find('@');
  if (at == std::string::npos) return false;
  auto [end, ec] = std::from_chars(chat.data(), chat.data() + at, id);
  server = chat.substr(at + 1);
  // The number must fill the whole text before the "@" and be positive: "12@x" gives 12 and "x",
  // while "12a@x", "@x" and "0@x" fail. On failure id and server may already have been written, so
  // they count only after true.
  return ec == std::errc() && end == chat.data() + at && id > 0;
}

e2ee::PeerAddress addressOf(const SecureDevice& d) { return {std::to_string(d.user), d.number}; }

// How many frames a device's log keeps for replay: once frame 1005 is queued, the oldest one left
// is 6.
constexpr size_t kDeviceLog = 1000;

// A chat's address as its recipient sees it: a group's is the group's; a one-to-one chat is
// named by the other person, so the sender's own other devices see it as sent.
std::string chatSeenBy(int64_t recipient, int64_t sender, const std::string& chat, bool group) {
  // When user 5 writes to the chat named after 7, a device of user 7 sees the chat named after 5,
  // while another device of user 5 still sees 7.
  if (group || recipient == sender) return chat;
  return std::to_string(sender) + "@" + std::string(kWAServerUser);
}

// The device's published keys with its next one-time pre-key, which is then used up (none once
// they are all gone).
e2ee::PreKeyBundle handOutBundle(SecureDevice& d) {
  // The pre-key goes onto a copy, so the device's published part stays the same for the next
  // caller.
  e2ee::PreKeyBundle b = d.published;
  if (!d.preKeys.empty()) {
    b.preKeyId = d.preKeys.front().first;
    b.preKeyPublic = std::move(d.preKeys.front().second);
    // A one-time pre-key may start only one session, so it leaves the queue as soon as it is
    // handed out.
    d.preKeys.pop_front();
  }
  return b;
}

}  // namespace

// Finds removed devices and peer devices too, so callers must test removed and store themselves.
// The pointer is for use while the lock is held.
SecureDevice* World::deviceLocked(int64_t user, int32_t device) {
  auto it = devices_.find({user, device});
  return it == devices_.end() ? nullptr : &it->second;
}

std::string World::nameLocked(int64_t user) const {
  auto p = people_.find(user);
  return p == people_.end() ? std::string() : p->second.name;
}

bool World::deviceActive(int64_t user, int32_t device) const {
  MutexLock l(mu_);
  auto it = devices_.find({user, device});
  // A removed device stays in the table, so being found is not enough; a peer device, which has a
  // store, does not count as active either.
  return it != devices_.end() && !it->second.removed && !it->second.store;
}

std::vector<int64_t> World::chatMembersLocked(int64_t user, const std::string& chat) const {
  int64_t id = 0;
  std::string server;
  if (!splitChat(chat, id, server)) return {};
  if (server == kWAServerGroup) {
    auto t = threads_.find(id);
    if (t == threads_.end()) return {};
    return t->second.participants;
  }
  if (server != kWAServerUser) return {};
  // A one-to-one chat: the secure thread of that id, or the person.
  if (auto t = threads_.find(id); t != threads_.end() && isParticipant(t->second, user)) {
    return t->second.participants;
  }
  if (!people_.count(id)) return {};
  // A chat with oneself has one member, so that the list holds no duplicate.
  return id == user ? std::vector<int64_t>{user} : std::vector<int64_t>{user, id};
}

void World::pushDeviceLocked(SecureDevice& d, json frame) {
  // The number is set before the frame is turned into text, so the line in the log and on the
  // streams carries the same seq that openDeviceLive compares with.
  frame["seq"] = ++d.seq;
  std::string line = frame.dump() + "\n";
  for (auto& [id, c] : live_) {
    // Streams that already have an end state get nothing more; the frame still reaches the log
    // below.
    if (c->user == d.user && c->device == d.number && c->end == LiveConn::End::kNone) {
      c->frames.push_back(line);
      liveChangedLocked(*c);
    }
  }
  // Moved only now, because the streams above took copies of the line.
  d.log.push_back({d.seq, std::move(line)});
  while (d.log.size() > kDeviceLog) d.log.pop_front();
  cv_.notifyAll();
}

// ---- what clients ask ----

json World::registerDevice(int64_t user, const json& body) {
  // The device is built and checked before the lock is taken, so a body that throws halfway leaves
  // nothing in the world.
  SecureDevice d;
  d.user = user;
  e2ee::PreKeyBundle& pub = d.published;
  pub.registrationId = static_cast<uint32_t>(nonNegativeOr(body, "registration_id", 0));
  pub.identityKey = unb64(body, "identity_key");
  pub.signedPreKeyId = static_cast<uint32_t>(nonNegativeOr(body, "signed_pre_key_id", 0));
  pub.signedPreKeyPublic = unb64(body, "signed_pre_key");
  pub.signedPreKeySignature = unb64(body, "signature");
  d.fbDeviceId = unb64(body, "fb_device_id");
  // A missing or null list is accepted and means the device has no one-time pre-keys; any other
  // value that is not a list is refused.
  if (auto keys = body.find("pre_keys"); keys != body.end() && !keys->is_null()) {
    if (!keys->is_array()) throw BadInput("pre_keys must be a list");
    for (const auto& k : *keys) {
      if (!k.is_object()) throw BadInput("a pre-key must be an object");
      d.preKeys.emplace_back(static_cast<uint32_t>(needInt(k, "id")), unb64(k, "key"));
    }
  }
  // Checked before a number is drawn, so a refused registration uses none up.
  if (!signal_ || !e2ee::bundleSignatureValid(*signal_, pub)) {
    return badRequest("the signed pre-key's signature does not verify");
  }
  MutexLock l(mu_);
  // Kept at 64 bits so that the range test and the answer below use the true value and not the
  // narrowed one in d.number.
  const int64_t number = nextDevice_++;
  d.number = static_cast<int32_t>(number);
  // pub refers into d, so this must come before d is moved into the table.
  pub.deviceId = d.number;
  // A number no device can have is answered as it is: the client must refuse it.
  if (number > 0 && number <= 65535) devices_[{user, d.number}] = std::move(d);
  return {{"user_id", user}, {"device_id", number}};
}

json World::chatDevices(int64_t user, int32_t device, const std::string& chat) const {
  MutexLock l(mu_);
  auto members = chatMembersLocked(user, chat);
  // An empty member list is how chatMembersLocked reports a chat it can't resolve.
  if (members.empty()) return badRequest("unknown chat " + chat);
  json out = json::array();
  for (const auto& [key, d] : devices_) {
    // Only the asking device is left out. The user's other devices are listed, so that what one
    // device sends can reach them as well.
    if (d.removed || (d.user == user && d.number == device)) continue;
    if (std::find(members.begin(), members.end(), d.user) == members.end()) continue;
    out.push_back({{"user", std::to_string(d.user)}, {"device", d.number}});
  }
  return {{"devices", out}};
}

json World::bundles(const json& devices) {
  if (!devices.is_array()) throw BadInput("devices must be a list");
  MutexLock l(mu_);
  json out = json::array();
  for (const auto& want : devices) {
    if (!want.is_object()) throw BadInput("a device must be an object");
    auto user = parseInt64(field<std::string>(want, "user", ""));
    SecureDevice* d =
        user ? deviceLocked(*user, static_cast<int32_t>(needInt(want, "device"))) : nullptr;
    // Unknown and removed devices are skipped without an error, so the answer can be shorter than
    // the request and callers must match entries by user and device.
    if (!d || d->removed) continue;
    // This changes the device: naming it twice in one request uses up two of its one-time
    // pre-keys.
    const e2ee::PreKeyBundle b = handOutBundle(*d);
    json j = {{"user", std::to_string(d->user)},
              {"device", d->number},
              {"registration_id", b.registrationId},
              {"identity_key", base64Of(b.identityKey)},
              {"signed_pre_key_id", b.signedPreKeyId},
              {"signed_pre_key", base64Of(b.signedPreKeyPublic)},
              {"signature", base64Of(b.signedPreKeySignature)},
              {"pre_key_id", b.preKeyId}};
    // Id 0 stands for no one-time pre-key, and then the "pre_key" field is left out altogether.
    if (b.preKeyId != 0) j["pre_key"] = base64Of(b.preKeyPublic);
    out.push_back(std::move(j));
  }
  return {{"bundles", out}};
}

json World::secureSend(int64_t user, int32_t device, const json& body) {
  const std::string chat = field<std::string>(body, "chat", "");
  const std::string id = field<std::string>(body, "id", "");
  if (id.empty()) throw BadInput("id is required");
  const json envelopes = body.value("envelopes", json::array());
  if (!envelopes.is_array()) throw BadInput("envelopes must be a list");
  std::string group;
  const bool isGroup = body.contains("group") && !body["group"].is_null();
  // For a group, the message itself is encrypted once here, and the envelopes carry only what a
  // device needs to read it.
  if (isGroup) group = unb64(body, "group");

  MutexLock l(mu_);
  SecureDevice* self = deviceLocked(user, device);
  if (!self) return badRequest("unknown device");
  if (chatMembersLocked(user, chat).empty()) return badRequest("unknown chat " + chat);
  // Taken once, so the record, the frames and the answer to the sender share one timestamp.
  const int64_t ts = nowLocked();
  const e2ee::PeerAddress sender{std::to_string(user), device};
  json record = {{"user", user},       {"device", device},    {"chat", chat},           {"id", id},
                 {"timestamp_ms", ts}, {"to", json::array()}, {"errors", json::array()}};
  std::optional<std::string> plain;
  for (const auto& env : envelopes) {
    if (!env.is_object()) throw BadInput("an envelope must be an object");
    auto to = parseInt64(field<std::string>(env, "user", ""));
    SecureDevice* d =
        to ? deviceLocked(*to, static_cast<int32_t>(needInt(env, "device"))) : nullptr;
    if (!d || d->removed) continue;
    const int64_t kind = needInt(env, "kind");
    if (kind != 1 && kind != 2) throw BadInput("kind must be 1 or 2");
    e2ee::Ciphertext ct{static_cast<e2ee::CipherKind>(kind), unb64(env, "ciphertext")};
    // Noted before any decryption, so "to" also lists peer devices that then fail to read the
    // message; unknown and removed devices never get this far.
    record["to"].push_back({{"user", std::to_string(d->user)}, {"device", d->number}});
    if (!d->store) {
      // Another client's device: the frame goes to it as sent.
      json frame = {{"type", "message"},
                    {"id", id},
                    {"chat", chatSeenBy(d->user, user, chat, isGroup)},
                    {"sender", {{"user", std::to_string(user)}, {"device", device}}},
                    {"push_name", nameLocked(user)},
                    {"timestamp_ms", ts}};
      if (isGroup) {
        frame["kind"] = "group";
        frame["ciphertext"] = base64Of(group);
        // The envelope's ciphertext becomes the distribution, which is particular to this device,
        // while the group ciphertext above is the same in each frame.
        frame["distribution"] = {{"kind", kind}, {"ciphertext", base64Of(ct.bytes)}};
      } else {
        frame["kind"] = kind;
        frame["ciphertext"] = base64Of(ct.bytes);
      }
      pushDeviceLocked(*d, std::move(frame));
      continue;
    }
    e2ee::Session s(*signal_, *d->store);
    // Each addressed peer device decrypts for itself even when the text is already known, because
    // decrypting moves its own session forward and its failure has to be recorded.
    auto opened = s.decrypt(sender, ct);
    if (!opened) {
      // The prefix tells a failure on the sender's own other device from one on somebody else's.
      record["errors"].push_back(d->user == user ? "own device: " + opened.error().text()
                                                 : opened.error().text());
      continue;
    }
    if (isGroup) {
      // The opened envelope holds the sender key distribution. It must be processed first, since
      // groupDecrypt needs that sender key.
      if (auto ok = s.processGroupDistribution(chat, sender, *opened); !ok) {
        record["errors"].push_back(ok.error().text());
        continue;
      }
      auto text = s.groupDecrypt(chat, sender, group);
      if (!text) {
        record["errors"].push_back(text.error().text());
        continue;
      }
      // The first peer device that can read the message supplies the recorded text; later ones are
      // not compared with it.
      if (!plain) plain = *text;
    } else if (!plain) {
      plain = *opened;
    }
  }
  // With no peer device able to read the message, for instance when it went only to client
  // devices, the record has neither "body" nor "files".
  if (plain) {
    record["body"] = *plain;
    record["files"] = sentFilesLocked(*plain);
  }
  // Decryption errors stay in the record and are not told to the sender, whose answer is the
  // timestamp alone.
  secureSent_.push_back(std::move(record));
  return {{"timestamp_ms", ts}};
}

json World::sentFilesLocked(const std::string& plain) const {
  json files = json::array();
  // Text that does not decode, or that is no consumer content, gives an empty list and not an
  // error.
  auto body = e2ee::decodeBody(plain);
  if (!body) return files;
  const auto* consumer = std::get_if<WAConsumerMessage>(&body->body);
  const auto* content = consumer ? std::get_if<WAContent>(&consumer->payload) : nullptr;
  if (!content) return files;
  // The file a media message describes, as its recipient's device would fetch and decrypt it.
  auto add = [&](const std::optional<WAMediaTransport>& t, std::string_view type) REQUIRES(mu_) {
    // Without the integral part there is no path or key to fetch with, so nothing is listed.
    if (!t || !t->integral) return;
    const WAIntegral& i = *t->integral;
    json f = {{"direct_path", i.directPath}, {"type", type}, {"mime", t->ancillary.mime}};
    if (t->ancillary.fileLength) f["file_length"] = *t->ancillary.fileLength;
    // A file that is missing or fails to decrypt is still listed, with "error" in place of "b64",
    // so the record shows that the message described it.
    auto stored = cdn_.find(i.directPath);
    if (stored == cdn_.end()) {
      f["error"] = "not on the CDN";
    } else if (auto data = e2ee::decryptMedia(stored->second, i.mediaKey, type, i.fileSha256,
                                              i.fileEncSha256)) {
      f["b64"] = base64Of(*data);
    } else {
      f["error"] = data.error().text();
    }
    files.push_back(std::move(f));
  };
  if (const auto* m = std::get_if<WAImageMessage>(content); m && m->image) {
    add(m->image->transport, kWAImageKeys);
  } else if (const auto* v = std::get_if<WAVideoMessage>(content); v && v->video) {
    add(v->video->transport, kWAVideoKeys);
    if (v->video->transport && v->video->transport->ancillary.thumbnail &&
        v->video->transport->ancillary.thumbnail->file) {
      const WAThumbnailFile& th = *v->video->transport->ancillary.thumbnail->file;
      // The thumbnail is a file of its own, with its own key, hashes and path. Wrapping it in a
      // transport lets add treat it like a main file, so a video can yield two entries.
      WAMediaTransport preview;
      preview.integral = WAIntegral{th.fileSha256, th.mediaKey, th.fileEncSha256, th.directPath,
                                    th.mediaKeyTimestamp};
      // Read with the image keys although it belongs to a video, because the type selects the keys
      // that decryptMedia derives.
      add(preview, kWAImageKeys);
    }
  } else if (const auto* d = std::get_if<WADocumentMessage>(content); d && d->document) {
    add(d->document->transport, kWADocumentKeys);
  }
  return files;
}

json World::secureReceipt(int64_t user, int32_t device, const json& body) {
  MutexLock l(mu_);
  // The receipt is only recorded; no frame goes to the sender's devices.
  secureReceipts_.push_back({{"user", user},
                             {"device", device},
                             {"chat", field<std::string>(body, "chat", "")},
                             {"sender", field<std::string>(body, "sender", "")},
                             {"ids", body.value("ids", json::array())},
                             {"timestamp_ms", nonNegativeOr(body, "timestamp_ms", 0)}});
  return json::object();
}

json World::secureUpload(int64_t user, std::string bytes) {
  MutexLock l(mu_);
  // The counter is shared with peerMedia, so paths from the two never clash.
  const std::string path = "/e2ee/m/" + std::to_string(nextFile_++);
  // The size must be read before the bytes are moved into cdn_ on the next line.
  secureUploads_.push_back({{"user", user}, {"direct_path", path}, {"size", bytes.size()}});
  cdn_[path] = std::move(bytes);
  // The path's fixed part is 8 characters long, so "/e2ee/m/3" gives "obj3".
  return {{"direct_path", path}, {"object_id", "obj" + path.substr(8)}};
}

std::optional<std::string> World::secureFile(const std::string& path) const {
  MutexLock l(mu_);
  auto it = cdn_.find(path);
  if (it == cdn_.end()) return std::nullopt;
  // Gives a copy, still encrypted, which the caller can use after the lock is released.
  return it->second;
}

std::shared_ptr<LiveConn> World::openDeviceLive(int64_t user, int32_t device, uint64_t after) {
  MutexLock l(mu_);
  SecureDevice* d = deviceLocked(user, device);
  if (!d || d->store || d->removed) return nullptr;
  auto c = std::make_shared<LiveConn>();
  c->id = nextLive_++;
  c->user = user;
  c->device = device;
  // The greeting comes first and names the device's newest seq. With frames 4, 5 and 6 in the log
  // and after = 4, the stream starts with a greeting of seq 6, then 5 and 6.
  c->frames.push_back(json{{"type", "hello"}, {"seq", d->seq}}.dump() + "\n");
  for (const auto& f : d->log) {
    if (f.seq > after) c->frames.push_back(f.line);
  }
  // Joined to live_ under the same lock as the replay, so a frame pushed meanwhile can neither be
  // lost between the two nor arrive twice.
  live_[c->id] = c;
  return c;
}

// ---- the peers' side ----

std::optional<e2ee::Ciphertext> World::peerEncryptLocked(SecureDevice& from, SecureDevice& to,
                                                         const std::string& plain) {
  // from must be a peer device, because its store is dereferenced here.
  e2ee::Session s(*signal_, *from.store);
  const e2ee::PeerAddress peer = addressOf(to);
  // Only the first message to a device starts a session, and so takes one of its pre-keys; later
  // ones reuse the session kept in the sender's store.
  if (!s.hasSession(peer) && !s.startSession(peer, handOutBundle(to))) return std::nullopt;
  auto ct = s.encrypt(peer, plain);
  if (!ct) return std::nullopt;
  return *ct;
}

json World::addPeerDevices(int64_t user, int count) {
  if (count < 1 || count > 50) return controlError("count must be 1 to 50");
  MutexLock l(mu_);
  if (!people_.count(user)) return controlError("unknown user");
  if (!signal_) return controlError("no Signal library context");
  json numbers = json::array();
  for (int i = 0; i < count; ++i) {
    auto keys = e2ee::generateLocalKeys(*signal_, 20);
    if (!keys) return controlError(keys.error().text());
    SecureDevice d;
    d.user = user;
    // Peer and client devices draw from one counter, so a number names one device even across
    // users as long as setNextDevice does not wind it back.
    d.number = static_cast<int32_t>(nextDevice_++);
    auto bundle = e2ee::publicBundle(*signal_, *keys, d.number, 0);
    if (!bundle) return controlError(bundle.error().text());
    d.published = *bundle;
    auto preKeys = e2ee::publicPreKeys(*signal_, *keys);
    if (!preKeys) return controlError(preKeys.error().text());
    d.preKeys.assign(preKeys->begin(), preKeys->end());
    // Moved last, since the bundle and the pre-keys above are read from these keys. Having a store
    // is what makes this a peer device elsewhere.
    d.store = e2ee::memoryKeyStore(std::move(*keys));
    numbers.push_back(d.number);
    devices_[{user, d.number}] = std::move(d);
  }
  return {{"devices", numbers}};
}

json World::peerSend(const json& desc) {
  const int64_t from = needId(desc, "from");
  const std::string chat = field<std::string>(desc, "chat", "");
  const std::string body = field<std::string>(desc, "body", "");
  const bool tamper = flagOr(desc, "tamper", false);
  MutexLock l(mu_);
  SecureDevice* sender = nullptr;
  if (int64_t n = optionalId(desc, "device")) {
    sender = deviceLocked(from, static_cast<int32_t>(n));
  } else {
    // With no device named, the user's lowest-numbered peer device that is not removed sends, as
    // the map is ordered by user and number.
    for (auto& [key, d] : devices_) {
      if (d.user == from && d.store && !d.removed) {
        sender = &d;
        break;
      }
    }
  }
  // Also refuses a named device that a client registered: the sandbox has no private keys for it.
  if (!sender || !sender->store) return controlError("the sender has no peer device");
  int64_t chatId = 0;
  std::string server;
  if (!splitChat(chat, chatId, server)) return controlError("chat must be an address");
  const bool group = server == kWAServerGroup;
  // Everybody in the chat as the sender sees it; a one-to-one chat with a person names them.
  std::vector<int64_t> members = chatMembersLocked(from, chat);
  // This matters only for a server part that chatMembersLocked doesn't know; for an ordinary user
  // address it has already found the person.
  if (!group && members.empty() && people_.count(chatId)) members = {from, chatId};
  if (members.empty()) return controlError("unknown chat " + chat);

  std::string id = field<std::string>(desc, "id", "");
  if (id.empty()) id = "sec." + std::to_string(nextMessage_++);
  // A timestamp of 0 counts as not given. A given one is used as it is and does not move the
  // world's clock.
  const int64_t ts = intOr(desc, "timestamp_ms", 0) ? intOr(desc, "timestamp_ms", 0) : nowLocked();
  auto flip = [&](std::string bytes) {
    // Damages one byte in the middle, such as byte 5 of 10. It is applied after encryption, so the
    // recipient gets a broken ciphertext while the sender's session goes on as usual.
    if (tamper && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x5A;
    return bytes;
  };
  const e2ee::PeerAddress self = addressOf(*sender);
  std::string groupCipher, distribution;
  if (group) {
    // The distribution first: it makes the sender key on first use.
    e2ee::Session s(*signal_, *sender->store);
    auto dist = s.groupDistribution(chat, self);
    if (!dist) return controlError(dist.error().text());
    distribution = *dist;
    auto ct = s.groupEncrypt(chat, self, body);
    if (!ct) return controlError(ct.error().text());
    // Only the message is damaged, never the distribution, so a tampered group message still
    // brings the device its sender key.
    groupCipher = flip(*ct);
  }
  int sent = 0;
  for (auto& [key, d] : devices_) {
    if (d.store || d.removed) continue;  // only the devices clients registered
    if (std::find(members.begin(), members.end(), d.user) == members.end()) continue;
    json frame = {{"type", "message"},
                  {"id", id},
                  {"chat", chatSeenBy(d.user, from, chat, group)},
                  {"sender", {{"user", std::to_string(from)}, {"device", sender->number}}},
                  {"push_name", field<std::string>(desc, "push_name", nameLocked(from))},
                  {"timestamp_ms", ts},
                  {"hide_fail", flagOr(desc, "hide_fail", false)}};
    if (group) {
      frame["kind"] = "group";
      frame["ciphertext"] = base64Of(groupCipher);
      // Distribution is remembered per chat and device: the first group message to a device
      // carries it and later ones do not.
      const auto mark = std::make_pair(chat, std::make_pair(d.user, d.number));
      if (!sender->distributed.count(mark)) {
        auto ct = peerEncryptLocked(*sender, d, distribution);
        if (!ct) return controlError("no session with the device");
        frame["distribution"] = {{"kind", static_cast<int>(ct->kind)},
                                 {"ciphertext", base64Of(ct->bytes)}};
        // Marked only after the encryption worked, so that a failed attempt sends the distribution
        // again next time.
        sender->distributed.insert(mark);
      }
    } else {
      auto ct = peerEncryptLocked(*sender, d, body);
      if (!ct) return controlError("no session with the device");
      frame["kind"] = static_cast<int>(ct->kind);
      frame["ciphertext"] = base64Of(flip(ct->bytes));
    }
    pushDeviceLocked(d, std::move(frame));
    // Counts devices and not streams: a device with no open stream counts too, and finds the frame
    // in its log.
    ++sent;
  }
  return {{"id", id}, {"timestamp_ms", ts}, {"devices", sent}};
}

json World::deviceRaw(int64_t user, int32_t device, const std::string& line) {
  MutexLock l(mu_);
  int n = 0;
  for (auto& [id, c] : live_) {
    if (c->user == user && c->device == device && c->end == LiveConn::End::kNone) {
      // The line goes out as given, without a seq and without entering the log, so a stream opened
      // later won't replay it.
      c->frames.push_back(line + "\n");
      liveChangedLocked(*c);
      ++n;
    }
  }
  cv_.notifyAll();
  return {{"streams", n}};
}

json World::peerMedia(const std::string& data, const std::string& type) {
  // A fresh key for each file. The world does not keep it, so the caller has to put it, with the
  // path and hashes, into the message that describes the file.
  const std::string mediaKey = e2ee::randomBytes(32);
  auto enc = e2ee::encryptMedia(data, mediaKey, type);
  if (!enc) return controlError(enc.error().text());
  MutexLock l(mu_);
  const std::string path = "/e2ee/m/" + std::to_string(nextFile_++);
  cdn_[path] = enc->file;
  return {{"direct_path", path},
          {"media_key", base64Of(mediaKey)},
          {"file_sha256", base64Of(enc->fileSha256)},
          {"file_enc_sha256", base64Of(enc->fileEncSha256)}};
}

json World::readSelf(int64_t user, const std::string& chat, const json& ids, int64_t tsMs) {
  if (!ids.is_array()) return controlError("ids must be a list");
  MutexLock l(mu_);
  int n = 0;
  for (auto& [key, d] : devices_) {
    // Only client devices are told, as peer devices have no streams of their own.
    if (d.user != user || d.store || d.removed) continue;
    // Without a given time, nowLocked runs once per device, so two devices may get 1000 and 1001
    // for the same reading.
    pushDeviceLocked(d, {{"type", "receipt"},
                         {"receipt_type", kWAReceiptReadSelf},
                         {"chat", chat},
                         {"sender", ""},
                         {"ids", ids},
                         {"timestamp_ms", tsMs ? tsMs : nowLocked()}});
    ++n;
  }
  return {{"devices", n}};
}

json World::logoutDevice(int64_t user, int32_t device) {
  MutexLock l(mu_);
  SecureDevice* d = deviceLocked(user, device);
  if (!d || d->removed) return controlError("unknown device");
  // Must come before the streams are ended below, because pushDeviceLocked passes over a stream
  // that has an end state.
  pushDeviceLocked(*d, {{"type", "logged_out"}});
  // The entry stays in the table, so a second logout is refused and openDeviceLive gives null for
  // this device.
  d->removed = true;
  for (auto& [id, c] : live_) {
    if (c->user == user && c->device == device && c->end == LiveConn::End::kNone) {
      c->end = LiveConn::End::kClose;
      liveChangedLocked(*c);
    }
  }
  cv_.notifyAll();
  return {{"ok", true}};
}

void World::setNextDevice(int64_t number) {
  MutexLock l(mu_);
  // Lets the control API choose what the next registration answers: 70000 is answered as it is but
  // not stored, being above 65535, and the counter goes on to 70001.
  nextDevice_ = number;
}

json World::secureSent(int64_t user) const {
  MutexLock l(mu_);
  return recordsOf(secureSent_, user);
}

json World::secureReceipts(int64_t user) const {
  MutexLock l(mu_);
  return recordsOf(secureReceipts_, user);
}

json World::secureUploads(int64_t user) const {
  MutexLock l(mu_);
  return recordsOf(secureUploads_, user);
}

}  // namespace mx::sandbox
