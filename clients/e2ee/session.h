// One device's side of the Signal protocol: its keys, the store the library keeps its sessions
// and keys in, and the operations a client needs: start a session from a peer's published keys
// (X3DH), encrypt to and decrypt from a peer's device (double ratchet), and the group sender
// keys. Both the account's E2EE client and the sandbox's peers use it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace mx::e2ee {

class SignalContext;

// A device the library talks to: a user ("name") and its device number.
struct PeerAddress {
  std::string name;
  int32_t device = 0;
  bool operator<(const PeerAddress& o) const {
    return name < o.name || (name == o.name && device < o.device);
  }
  bool operator==(const PeerAddress&) const = default;
};

// A device's own keys, as generated once and kept for the device's life. Key fields hold the
// library's serialised forms.
struct LocalKeys {
  uint32_t registrationId = 0;
  std::string identityPublic;
  std::string identityPrivate;
  uint32_t signedPreKeyId = 0;
  std::string signedPreKeyRecord;  // the whole record (key pair, signature, time)
  // One-time pre-keys: id -> record.
  std::vector<std::pair<uint32_t, std::string>> preKeys;
};

// What a device publishes so that others can start sessions with it.
struct PreKeyBundle {
  uint32_t registrationId = 0;
  int32_t deviceId = 0;
  uint32_t preKeyId = 0;  // 0: no one-time pre-key left
  std::string preKeyPublic;
  uint32_t signedPreKeyId = 0;
  std::string signedPreKeyPublic;
  std::string signedPreKeySignature;
  std::string identityKey;
};

// Fresh keys: an identity key pair, a registration id, a signed pre-key and preKeyCount one-time
// pre-keys numbered from firstPreKeyId.
Result<LocalKeys> generateLocalKeys(SignalContext& sc, size_t preKeyCount,
                                    uint32_t firstPreKeyId = 1);
// The published form of keys for deviceId, offering the one-time pre-key preKeyId (0: none).
// kBadResponse when a record doesn't parse.
Result<PreKeyBundle> publicBundle(SignalContext& sc, const LocalKeys& keys, int32_t deviceId,
                                  uint32_t preKeyId);
// The public keys of every one-time pre-key of keys: id -> key.
Result<std::vector<std::pair<uint32_t, std::string>>> publicPreKeys(SignalContext& sc,
                                                                    const LocalKeys& keys);
// Whether a bundle's signed pre-key carries a valid signature of its identity key.
bool bundleSignatureValid(SignalContext& sc, const PreKeyBundle& bundle);

// What the library keeps for one device: its own keys, the identities of peers, sessions,
// pre-keys, signed pre-keys and group sender keys. Records are the library's serialised bytes.
// Implementations need not lock: every call comes under the SignalContext's lock.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  virtual Result<LocalKeys> localKeys() = 0;

  // Peers' identity keys: trusted on first use; a changed key is saved and trusted too (a peer
  // that reinstalled), and the change is the caller's to report.
  virtual Outcome saveIdentity(const PeerAddress& a, const std::string& key) = 0;
  virtual Result<std::optional<std::string>> identity(const PeerAddress& a) = 0;

  virtual Result<std::optional<std::string>> loadSession(const PeerAddress& a) = 0;
  virtual Result<std::vector<int32_t>> sessionDevices(const std::string& name) = 0;
  virtual Outcome storeSession(const PeerAddress& a, const std::string& record) = 0;
  virtual Outcome deleteSession(const PeerAddress& a) = 0;
  virtual Outcome deleteAllSessions(const std::string& name) = 0;

  virtual Result<std::optional<std::string>> loadPreKey(uint32_t id) = 0;
  virtual Outcome storePreKey(uint32_t id, const std::string& record) = 0;
  virtual Outcome removePreKey(uint32_t id) = 0;

  virtual Result<std::optional<std::string>> loadSignedPreKey(uint32_t id) = 0;
  virtual Outcome storeSignedPreKey(uint32_t id, const std::string& record) = 0;
  virtual Outcome removeSignedPreKey(uint32_t id) = 0;

  // Group sender keys, per group and sending device.
  virtual Result<std::optional<std::string>> loadSenderKey(const std::string& group,
                                                           const PeerAddress& sender) = 0;
  virtual Outcome storeSenderKey(const std::string& group, const PeerAddress& sender,
                                 const std::string& record) = 0;
};

// A store in memory holding keys (their pre-keys and signed pre-key loaded into it).
std::unique_ptr<KeyStore> memoryKeyStore(LocalKeys keys);

// Kinds of ciphertext; the kind travels beside the bytes.
enum class CipherKind : int {
  kPreKey = 1,  // a session's first messages, until the peer answers
  kWhisper = 2,
};
struct Ciphertext {
  CipherKind kind = CipherKind::kWhisper;
  std::string bytes;
};

// Whether a decryption failed because the message was decrypted before (a stream that replays
// what the device had read already).
bool isDuplicateMessage(const Error& err);

// The protocol operations of one device over its store. Every operation takes the context's
// lock for its whole run, so one Session (and others on the same context) may be used from any
// thread. Errors: kBadResponse for input that doesn't parse, doesn't verify or doesn't decrypt
// (with the library's reason in the text); other failures without a kind.
class Session {
 public:
  Session(SignalContext& sc, KeyStore& store) : sc_(sc), store_(store) {}

  bool hasSession(const PeerAddress& peer);
  // Starts a session with a peer's device from its published keys (X3DH). The signature is
  // checked; a bad one fails.
  Outcome startSession(const PeerAddress& peer, const PreKeyBundle& bundle);
  Result<Ciphertext> encrypt(const PeerAddress& peer, const std::string& plaintext);
  // A pre-key message creates the session (and uses up the one-time pre-key it names).
  Result<std::string> decrypt(const PeerAddress& peer, const Ciphertext& in);

  // Group messages: each sending device has its own sender key per group, which it hands to the
  // others as a distribution message (sent to each over a pairwise session).
  // The distribution message of own's sender key in group, created on first use.
  Result<std::string> groupDistribution(const std::string& group, const PeerAddress& own);
  Outcome processGroupDistribution(const std::string& group, const PeerAddress& sender,
                                   const std::string& distribution);
  Result<std::string> groupEncrypt(const std::string& group, const PeerAddress& own,
                                   const std::string& plaintext);
  Result<std::string> groupDecrypt(const std::string& group, const PeerAddress& sender,
                                   const std::string& ciphertext);

 private:
  SignalContext& sc_;
  KeyStore& store_;
};

}  // namespace mx::e2ee
