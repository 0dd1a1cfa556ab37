// A KeyStore in maps, for devices that live only as long as the process (the sandbox's peers,
// tests).
#include <limits>
#include <map>
#include <utility>

#include "clients/e2ee/session.h"

namespace mx::e2ee {

namespace {

// Keeps each kind of record as opaque bytes in a map of its own. A missing entry is reported as
// nullopt, not as an error. There is no locking here, so callers have to serialise access.
class MemoryKeyStore final : public KeyStore {
 public:
  // Moves the one-time pre-keys into preKeys_, so that removals have one place to act on; if an id
  // occurs twice, the later record wins. The signed pre-key is copied, as localKeys() still
  // returns it from keys_.
  explicit MemoryKeyStore(LocalKeys keys) : keys_(std::move(keys)) {
    for (auto& [id, record] : keys_.preKeys) preKeys_[id] = std::move(record);
    keys_.preKeys.clear();
    signedPreKeys_[keys_.signedPreKeyId] = keys_.signedPreKeyRecord;
  }

  Result<LocalKeys> localKeys() override {
    // Rebuilds the list from the map, so it reflects pre-keys stored or removed since
    // construction, in ascending order of id.
    LocalKeys out = keys_;
    out.preKeys.assign(preKeys_.begin(), preKeys_.end());
    return out;
  }

  Outcome saveIdentity(const PeerAddress& a, const std::string& key) override {
    identities_[a] = key;
    return {};
  }
  Result<std::optional<std::string>> identity(const PeerAddress& a) override {
    return find(identities_, a);
  }

  Result<std::optional<std::string>> loadSession(const PeerAddress& a) override {
    return find(sessions_, a);
  }
  Result<std::vector<int32_t>> sessionDevices(const std::string& name) override {
    std::vector<int32_t> out;
    // Starts at the lowest device number the name could have and stops at the first other name.
    // This depends on PeerAddress ordering by name before device; otherwise devices would be
    // missed.
    for (auto it = sessions_.lower_bound(PeerAddress{name, std::numeric_limits<int32_t>::min()});
         it != sessions_.end() && it->first.name == name; ++it) {
      out.push_back(it->first.device);
    }
    return out;
  }
  Outcome storeSession(const PeerAddress& a, const std::string& record) override {
    sessions_[a] = record;
    return {};
  }
  Outcome deleteSession(const PeerAddress& a) override {
    sessions_.erase(a);
    return {};
  }
  Outcome deleteAllSessions(const std::string& name) override {
    std::erase_if(sessions_, [&](const auto& kv) { return kv.first.name == name; });
    return {};
  }

  Result<std::optional<std::string>> loadPreKey(uint32_t id) override { return find(preKeys_, id); }
  Outcome storePreKey(uint32_t id, const std::string& record) override {
    preKeys_[id] = record;
    return {};
  }
  Outcome removePreKey(uint32_t id) override {
    preKeys_.erase(id);
    return {};
  }

  Result<std::optional<std::string>> loadSignedPreKey(uint32_t id) override {
    return find(signedPreKeys_, id);
  }
  Outcome storeSignedPreKey(uint32_t id, const std::string& record) override {
    signedPreKeys_[id] = record;
    return {};
  }
  Outcome removeSignedPreKey(uint32_t id) override {
    signedPreKeys_.erase(id);
    return {};
  }

  Result<std::optional<std::string>> loadSenderKey(const std::string& group,
                                                   const PeerAddress& sender) override {
    // Keyed by group and sending device together, since each device has a sender key of its own in
    // each group.
    return find(senderKeys_, std::pair(group, sender));
  }
  Outcome storeSenderKey(const std::string& group, const PeerAddress& sender,
                         const std::string& record) override {
    senderKeys_[std::pair(group, sender)] = record;
    return {};
  }

 private:
  // Returns a copy, so a record already handed out is unaffected by later stores or removals.
  template <class Map, class Key>
  static std::optional<std::string> find(const Map& m, const Key& k) {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  LocalKeys keys_;  // its pre-keys live in preKeys_
  std::map<PeerAddress, std::string> identities_;
  std::map<PeerAddress, std::string> sessions_;
  std::map<uint32_t, std::string> preKeys_;
  std::map<uint32_t, std::string> signedPreKeys_;
  std::map<std::pair<std::string, PeerAddress>, std::string> senderKeys_;
};

}  // namespace

std::unique_ptr<KeyStore> memoryKeyStore(LocalKeys keys) {
  return std::make_unique<MemoryKeyStore>(std::move(keys));
}

}  // namespace mx::e2ee
