#include "clients/sandbox/secure_client.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "clients/e2ee/crypto.h"
#include "clients/e2ee/media_crypto.h"
#include "clients/e2ee/message_codec.h"
#include "clients/e2ee/sqlite_store.h"
#include "clients/sandbox/codec.h"

namespace mx::sandbox {
namespace {

using nlohmann::json;
using WASlot = CallSlot<const WAEvent&>;

// A Base64 member of a frame; throws (the frame is skipped) when it isn't one.
std::string unb64(const json& j, const char* key) {
  // Missing, non-text and badly encoded members give the same message, with the key naming the
  // field. In startSessions the throw becomes a malformed-answer error for the whole call.
  std::string out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || !base64Decode(it->get<std::string>(), out)) {
    throw std::runtime_error(std::string(key) + " is not Base64");
  }
  return out;
}

// Absent and null both read as empty text, so a caller that needs a value has to test for it, as
// message does with the id. Any other type throws.
std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string(key) + " is not a string");
  return it->get<std::string>();
}

// For addresses a frame can't do without: text that doesn't parse throws. The sender of a receipt
// is optional, so frame parses that one itself.
WAAddress addressOf(const json& j, const char* key) {
  auto parsed = parseWAAddress(textOf(j, key));
  if (!parsed) throw std::runtime_error(std::string(key) + " is no address");
  return *parsed;
}

// What the client and its stream's task share; the task may outlive the client by a moment.
struct Shared {
  SecureClientParts parts;
  WASlot handler;
  // Written by the stream's callbacks and read by isConnected on other threads; atomic because the
  // callbacks have no access to the client's lock.
  std::atomic<bool> connected{false};
  // Set in the client's constructor before a stream exists and not changed afterwards, so it is
  // read without a lock.
  e2ee::PeerAddress own;

  // Made anew for each operation. Whatever must last from one message to the next therefore has to
  // rest in the device's context and store, not in this object.
  e2ee::Session session() { return e2ee::Session(*parts.device->context, *parts.device->store); }

  // The JSON round trip shared by sends, receipts and key lookups. Media travels as raw bytes, so
  // upload and download build their own requests.
  Result<json> post(const ContextPtr& ctx, const std::string& path, const json& body) {
    HttpRequest r = parts.request("POST", path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
    r.timeout = parts.requestTimeout;
    auto res = parts.http->send(ctx, r);
    if (!res) return res.error();
    return decodeAnswer(res->status, res->body);
  }

  // A group message: the sender's key distribution first when it came along (pairwise), then
  // the message under that sender key.
  static Result<std::string> decryptGroup(e2ee::Session& s, const e2ee::PeerAddress& from,
                                          const std::string& group, const json& j) {
    // Has to be handled before the message, because it brings the sender key that groupDecrypt
    // needs. When the frame has none, the key stored earlier for this sender and group must serve.
    if (auto d = j.find("distribution"); d != j.end() && d->is_object()) {
      auto dist = s.decrypt(
          from, {static_cast<e2ee::CipherKind>(d->at("kind").get<int>()), unb64(*d, "ciphertext")});
      // A replayed frame can already fail here, since its distribution was read before. The
      // duplicate error then travels up to message, which drops the frame without an event.
      if (!dist) return dist.error();
      if (auto ok = s.processGroupDistribution(group, from, *dist); !ok) return ok.error();
    }
    return s.groupDecrypt(group, from, unb64(j, "ciphertext"));
  }

  // One message frame as the event it makes: decrypted and decoded, or undecryptable. Nothing
  // for a message this device had read already (a stream replaying from further back).
  std::optional<WAEvent> message(const json& j) {
    // Id, chat and sender are read before decryption. A frame with bad ones is thrown out without
    // touching session state, and a message that can't be decrypted can still be reported with
    // them.
    WAMessageInfo info;
    info.id = textOf(j, "id");
    info.chat = addressOf(j, "chat");
    const json& sender = j.at("sender");
    info.sender.user = textOf(sender, "user");
    const json& device = sender.at("device");
    // Negative numbers and fractions fail the type test. Without the limit the cast below would
    // turn 65537 into 1 and pick the session of another device.
    if (!device.is_number_unsigned() || device.get<uint64_t>() > 65535) {
      throw std::runtime_error("sender device out of range");
    }
    info.sender.device = static_cast<uint16_t>(device.get<uint64_t>());
    info.sender.server = std::string(kWAServerUser);
    // Compares the user alone, so messages from the same user's other devices count as own ones
    // too.
    info.fromMe = info.sender.user == own.name;
    info.pushName = textOf(j, "push_name");
    info.timestampMs = j.value("timestamp_ms", int64_t{0});
    if (info.id.empty() || info.sender.user.empty()) throw std::runtime_error("message without id");
    const e2ee::PeerAddress from{info.sender.user, info.sender.device};

    auto s = session();
    // Only a starting value, since Result needs one; both branches below replace it or throw.
    Result<std::string> plain = Error("no ciphertext");
    const json& kind = j.at("kind");
    if (kind.is_string() && kind.get<std::string>() == "group") {
      plain = decryptGroup(s, from, info.chat.text(), j);
    } else {
      const int k = kind.get<int>();
      // Checked before the cast, so the pairwise path passes on just the two kinds it knows. A
      // text kind other than group has already thrown in get<int>.
      if (k != 1 && k != 2) throw std::runtime_error("unknown message kind");
      plain = s.decrypt(from, {static_cast<e2ee::CipherKind>(k), unb64(j, "ciphertext")});
    }
    // The one decryption failure that makes no event: the message was read the first time, and an
    // undecryptable event would report a loss that didn't happen.
    if (!plain && e2ee::isDuplicateMessage(plain.error())) return std::nullopt;
    if (plain) {
      // A body that decrypts but doesn't decode falls through to the undecryptable event, like a
      // failed decryption; the two log lines tell them apart.
      if (auto body = e2ee::decodeBody(*plain)) {
        return WAMessageEvent{std::move(info), std::move(body->body), std::move(body->quotedId)};
      } else {
        parts.log.warn("secure message body unreadable", {{"error", body.error().text()}});
      }
    } else {
      parts.log.warn("secure message not decrypted", {{"error", plain.error().text()}});
    }
    // info is still whole here, because the branch that moves from it returns.
    return WAUndecryptableEvent{std::move(info), j.value("hide_fail", false)};
  }

  // Frames of unknown type are ignored without an error, whereas a known type with a missing or
  // mistyped required field throws.
  void frame(const json& j) {
    const std::string type = textOf(j, "type");
    if (type == "message") {
      if (auto ev = message(j)) handler.call(*ev);
    } else if (type == "receipt") {
      WAReceiptEvent ev;
      ev.type = textOf(j, "receipt_type");
      ev.chat = addressOf(j, "chat");
      // A sender that doesn't parse leaves the field at its default instead of costing the whole
      // receipt. In the same way, ids that aren't strings are left out one by one.
      if (auto s = parseWAAddress(textOf(j, "sender"))) ev.sender = *s;
      for (const auto& id : j.value("ids", json::array())) {
        if (id.is_string()) ev.ids.push_back(id.get<std::string>());
      }
      ev.timestampMs = j.value("timestamp_ms", int64_t{0});
      handler.call(ev);
    } else if (type == "logged_out") {
      // Cleared before the handler runs, so a handler that asks isConnected already sees the new
      // state.
      connected = false;
      handler.call(WALoggedOutEvent{});
    }
  }
};

class SecureClient final : public WAClient {
 public:
  explicit SecureClient(SecureClientParts parts) : s_(std::make_shared<Shared>()) {
    s_->parts = std::move(parts);
    const WAAddress& a = s_->parts.device->address;
    s_->own = {a.user, a.device};
  }
  ~SecureClient() override { disconnect(); }

  void setEventHandler(WAEventHandler h) override { s_->handler.set(std::move(h)); }

  Outcome connect() override {
    LiveSource src;
    src.http = s_->parts.http;
    src.cursorKey = "seq";
    src.request = [s = s_](const std::string& after) {
      HttpRequest r =
          s->parts.request("GET", "/msgr/e2ee/live?device=" + std::to_string(s->own.device) +
                                      "&after=" + (after.empty() ? std::string("0") : after));
      r.timeout = std::chrono::milliseconds(0);  // lives as long as its context
      return r;
    };
    LiveSink sink;
    std::weak_ptr<Shared> w = s_;
    sink.connected = [w](const ContextPtr&, bool) {
      if (auto s = w.lock()) {
        s->connected = true;
        s->handler.call(WAConnectedEvent{});
      }
    };
    sink.frame = [w](const ContextPtr&, const json& j) {
      if (auto s = w.lock()) s->frame(j);
    };
    sink.disconnected = [w](const ContextPtr&) {
      if (auto s = w.lock()) {
        s->connected = false;
        s->handler.call(WADisconnectedEvent{});
      }
    };
    sink.permanent = [w](const ContextPtr&, const Error& e) {
      auto s = w.lock();
      if (!s) return;
      s->connected = false;
      // A device the service removed while the client was away.
      if (is(e, ErrKind::kUnauthorized)) {
        s->handler.call(WALoggedOutEvent{});
      } else {
        s->handler.call(WADisconnectedEvent{});
      }
    };
    sink.snapshotNeeded = [](const ContextPtr&) {};
    if (!live_.start(std::move(src), std::move(sink), s_->parts.live,
                     s_->parts.log.with("part", "e2ee-live"), Context::background())) {
      return Error("connect: already connected");
    }
    return {};
  }

  bool isConnected() const override { return s_->connected.load(); }

  void disconnect() override {
    live_.endAll();
    s_->connected = false;
  }

  // An empty sender goes out as empty text, not as the text form of an empty address.
  Outcome markRead(const ContextPtr& ctx, const std::vector<std::string>& ids, int64_t tsMs,
                   const WAAddress& chat, const WAAddress& sender) override {
    auto r = s_->post(ctx, "/msgr/e2ee/receipt",
                      {{"device", s_->own.device},
                       {"chat", chat.text()},
                       {"sender", sender.empty() ? std::string() : sender.text()},
                       {"ids", ids},
                       {"timestamp_ms", tsMs}});
    if (!r) return r.error();
    return {};
  }

  // In a direct chat each envelope holds the message itself. In a group the message is encrypted
  // once under the sender key, and the envelopes hold the key distribution that lets each device
  // read it: three devices make one group ciphertext and three envelopes. The result is the
  // service's timestamp for the message.
  Result<int64_t> sendMessage(const ContextPtr& ctx, const WAAddress& chat,
                              const WAConsumerMessage& message, const std::string& msgId) override {
    const std::string chatText = chat.text();
    auto devices =
        s_->post(ctx, "/msgr/e2ee/devices", {{"device", s_->own.device}, {"chat", chatText}});
    if (!devices) return devices.error();
    std::vector<e2ee::PeerAddress> targets;
    for (const auto& d : devices->value("devices", json::array())) {
      // One malformed entry fails the send, since skipping it would leave a device without the
      // message and nobody told.
      if (!d.is_object() || !d.contains("user") || !d["user"].is_string() ||
          !d.contains("device") || !d["device"].is_number_unsigned()) {
        return Error("devices: malformed answer", ErrKind::kBadResponse);
      }
      targets.push_back({d["user"].get<std::string>(), d["device"].get<int32_t>()});
    }
    // Comes before the encryption because encrypt needs a session with each target.
    if (auto started = startSessions(ctx, targets); !started) return started.error();

    auto s = s_->session();
    const std::string body = e2ee::encodeBody(message);
    const bool group = chat.server == kWAServerGroup;
    std::string payload = body;
    json req = {{"device", s_->own.device}, {"chat", chatText}, {"id", msgId}};
    if (group) {
      // The order matters: a distribution describes the sender key from its current step onwards.
      // Taken after groupEncrypt, it would start one step too late for receivers to read this very
      // message.
      auto dist = s.groupDistribution(chatText, s_->own);
      if (!dist) return dist.error();
      auto ct = s.groupEncrypt(chatText, s_->own, body);
      if (!ct) return ct.error();
      req["group"] = base64Of(*ct);
      payload = *dist;
    }
    json envelopes = json::array();
    for (const auto& t : targets) {
      auto ct = s.encrypt(t, payload);
      // Nothing has been posted yet, so a failure for one device means that no device gets the
      // message.
      if (!ct) return ct.error();
      envelopes.push_back({{"user", t.name},
                           {"device", t.device},
                           {"kind", static_cast<int>(ct->kind)},
                           {"ciphertext", base64Of(ct->bytes)}});
    }
    req["envelopes"] = std::move(envelopes);
    auto sent = s_->post(ctx, "/msgr/e2ee/send", req);
    if (!sent) return sent.error();
    auto ts = sent->find("timestamp_ms");
    // The service has already accepted the request by now, so this error doesn't mean that nothing
    // was sent.
    if (ts == sent->end() || !ts->is_number_integer()) {
      return Error("send: malformed answer", ErrKind::kBadResponse);
    }
    return ts->get<int64_t>();
  }

  // Encrypts under a fresh random key and sends only the encrypted file. The key and both hashes
  // go back to the caller, who must put them in the message for the receiver's download to work.
  Result<WAUpload> upload(const ContextPtr& ctx, const std::string& data,
                          std::string_view mediaType) override {
    const std::string mediaKey = e2ee::randomBytes(e2ee::kMediaKeySize);
    auto enc = e2ee::encryptMedia(data, mediaKey, mediaType);
    if (!enc) return enc.error();
    HttpRequest r = s_->parts.request("POST", "/msgr/e2ee/upload");
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = enc->file;
    r.timeout = s_->parts.requestTimeout;
    auto res = s_->parts.http->send(ctx, r);
    if (!res) return res.error();
    auto a = decodeAnswer(res->status, res->body);
    if (!a) return a.error();
    auto path = a->find("direct_path");
    auto object = a->find("object_id");
    if (path == a->end() || !path->is_string() || object == a->end() || !object->is_string()) {
      return Error("upload: malformed answer", ErrKind::kBadResponse);
    }
    return WAUpload{path->get<std::string>(), object->get<std::string>(), mediaKey,
                    enc->fileSha256,          enc->fileEncSha256,         ""};
  }

  Result<std::string> download(const ContextPtr& ctx, const WAIntegral& integral,
                               std::string_view mediaType) override {
    // The path is the sender's to choose: only the service's own CDN is asked, and only for
    // a plain path on it.
    if (!cdnPathSafe(integral.directPath)) {
      return Error("download: refused file path", ErrKind::kBadResponse);
    }
    HttpRequest r = s_->parts.request("GET", integral.directPath);
    // The sender decides how large the file is, so the amount read is bounded here.
    r.maxBytes = kMaxSecureMedia;
    r.timeout = s_->parts.requestTimeout;
    auto res = s_->parts.http->send(ctx, r);
    if (!res) return Error::wrap("download: ", res.error());
    // The body is raw bytes and not a JSON answer, so decodeAnswer can't be used and the status is
    // tested directly. The error keeps it, so a caller can recognise a 404, for example.
    if (res->status != 200) {
      return Error("download: HTTP " + std::to_string(res->status), ErrKind::kHttpStatus,
                   res->status);
    }
    return e2ee::decryptMedia(res->body, integral.mediaKey, mediaType, integral.fileSha256,
                              integral.fileEncSha256);
  }

 private:
  // Starts a session with every target that has none, from the key directory's bundles.
  Outcome startSessions(const ContextPtr& ctx, const std::vector<e2ee::PeerAddress>& targets) {
    // Collects the missing sessions into one request, and sends none when each target already has
    // one.
    auto s = s_->session();
    json wanted = json::array();
    for (const auto& t : targets) {
      if (!s.hasSession(t)) wanted.push_back({{"user", t.name}, {"device", t.device}});
    }
    if (wanted.empty()) return {};
    auto answer = s_->post(ctx, "/msgr/e2ee/bundles", {{"devices", wanted}});
    if (!answer) return answer.error();
    for (const auto& b : answer->value("bundles", json::array())) {
      // Sessions started before a bad entry remain, so a repeated send asks only for those still
      // missing.
      try {
        e2ee::PreKeyBundle bundle;
        bundle.registrationId = b.at("registration_id").get<uint32_t>();
        bundle.deviceId = b.at("device").get<int32_t>();
        bundle.identityKey = unb64(b, "identity_key");
        bundle.signedPreKeyId = b.at("signed_pre_key_id").get<uint32_t>();
        bundle.signedPreKeyPublic = unb64(b, "signed_pre_key");
        bundle.signedPreKeySignature = unb64(b, "signature");
        // An absent id or 0 stands for a bundle without a one-time key. pre_key is then not read,
        // because unb64 would throw on the missing member.
        bundle.preKeyId = b.value("pre_key_id", uint32_t{0});
        if (bundle.preKeyId != 0) bundle.preKeyPublic = unb64(b, "pre_key");
        const e2ee::PeerAddress peer{b.at("user").get<std::string>(), bundle.deviceId};
        if (auto started = s.startSession(peer, bundle); !started) return started.error();
      } catch (const std::exception& e) {
        return Error(std::string("bundles: malformed answer: ") + e.what(), ErrKind::kBadResponse);
      }
    }
    return {};
  }

  const std::shared_ptr<Shared> s_;
  LiveHolder live_;
};

}  // namespace

// Accepts an absolute path of 2 to 1024 characters whose segments are not empty, not . or .., and
// made of letters, digits and - _ . ~ alone. Since % and ? are outside that set, a path can't
// bring in a query or an escaped dot segment. /a/b1.enc passes; /a//b, /a/../b and /a?x=1 don't.
bool cdnPathSafe(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.size() > 1024) return false;
  size_t start = 1;
  // The = catches a trailing slash. For /a/ the second round starts at 3, the size, finds an empty
  // segment and refuses; for /a the start moves to 3, past the size of 2, and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
      if (!plain) return false;
    }
    start = end + 1;
  }
  return true;
}

// Expects parts whose device has a context, a store and an address; prepareE2EE tests for these
// before it calls, and nothing is tested here.
std::shared_ptr<WAClient> makeSecureClient(SecureClientParts parts) {
  return std::make_shared<SecureClient>(std::move(parts));
}

}  // namespace mx::sandbox
