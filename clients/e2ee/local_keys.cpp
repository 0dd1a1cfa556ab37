// A device's own keys: generating them, and the bundle that publishes them.
#include <signal/curve.h>
#include <signal/key_helper.h>
#include <signal/ratchet.h>
#include <signal/session_pre_key.h>

#include <chrono>

#include "clients/e2ee/session.h"
#include "clients/e2ee/signal_context.h"
#include "clients/e2ee/signal_util.h"

namespace mx::e2ee {

namespace {

// Freeing the head frees the whole list, so a node taken from it must not be freed on its own.
struct KeyListFree {
  void operator()(signal_protocol_key_helper_pre_key_list_node* head) const {
    signal_protocol_key_helper_key_list_free(head);
  }
};

// The library's buffer gets an owner as soon as it is filled, and the bytes are copied into the
// result before that owner goes.
Result<std::string> serializedPublic(const ec_public_key* key) {
  signal_buffer* out = nullptr;
  if (int rc = ec_public_key_serialize(&out, key); rc < 0) return signalError("public key", rc);
  SignalBuffer owned(out);
  return bufferBytes(out);
}

// The public key of a one-time pre-key record; the caller holds the context's lock.
Result<std::string> preKeyPublic(SignalContext& sc, const std::string& record) {
  session_pre_key* raw = nullptr;
  if (int rc = session_pre_key_deserialize(&raw, bytesOf(record), record.size(), sc.get());
      rc < 0) {
    return Error(signalError("pre-key record", rc).text(), ErrKind::kBadResponse);
  }
  // The key pair and its public half belong to the pre-key, which has to stay alive until
  // serializedPublic() has read them.
  SignalRef<session_pre_key> preKey(raw);
  return serializedPublic(ec_key_pair_get_public(session_pre_key_get_key_pair(preKey.get())));
}

uint64_t nowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// Works in order of dependence: the identity pair comes first because it signs the signed pre-key,
// and the one-time pre-keys come last. A failure at any step returns an error and no partial set.
// Nothing is written to a store here; the caller has to keep the result.
Result<LocalKeys> generateLocalKeys(SignalContext& sc, size_t preKeyCount, uint32_t firstPreKeyId) {
  auto lock = sc.lock();
  LocalKeys keys;

  ratchet_identity_key_pair* rawPair = nullptr;
  if (int rc = signal_protocol_key_helper_generate_identity_key_pair(&rawPair, sc.get()); rc < 0) {
    return signalError("identity key", rc);
  }
  SignalRef<ratchet_identity_key_pair> pair(rawPair);
  auto pub = serializedPublic(ratchet_identity_key_pair_get_public(pair.get()));
  if (!pub) return pub.error();
  keys.identityPublic = std::move(*pub);
  signal_buffer* priv = nullptr;
  if (int rc = ec_private_key_serialize(&priv, ratchet_identity_key_pair_get_private(pair.get()));
      rc < 0) {
    return signalError("identity key", rc);
  }
  // The private key is copied out, then the library's buffer is overwritten before it is freed.
  // The pre-key records further down hold private keys too and are handled the same way.
  keys.identityPrivate = bufferBytes(priv);
  signal_buffer_bzero_free(priv);

  // The 0 asks for the library's short range of ids rather than the full integer range.
  if (int rc =
          signal_protocol_key_helper_generate_registration_id(&keys.registrationId, 0, sc.get());
      rc < 0) {
    return signalError("registration id", rc);
  }

  // A random id, so that a device made anew in the same store doesn't reuse its predecessor's.
  int spkId = 0;
  if (int rc = signal_protocol_key_helper_get_random_sequence(&spkId, PRE_KEY_MEDIUM_MAX_VALUE,
                                                              sc.get());
      rc < 0) {
    return signalError("signed pre-key id", rc);
  }
  // Maps the random number into 1 to PRE_KEY_MEDIUM_MAX_VALUE - 1, so the id is never 0: a draw of
  // 0 gives 1, and a draw of 41 gives 42.
  keys.signedPreKeyId = static_cast<uint32_t>(spkId) % (PRE_KEY_MEDIUM_MAX_VALUE - 1) + 1;
  session_signed_pre_key* rawSpk = nullptr;
  if (int rc = signal_protocol_key_helper_generate_signed_pre_key(
          &rawSpk, pair.get(), keys.signedPreKeyId, nowMs(), sc.get());
      rc < 0) {
    return signalError("signed pre-key", rc);
  }
  SignalRef<session_signed_pre_key> spk(rawSpk);
  signal_buffer* spkRecord = nullptr;
  if (int rc = session_signed_pre_key_serialize(&spkRecord, spk.get()); rc < 0) {
    return signalError("signed pre-key", rc);
  }
  keys.signedPreKeyRecord = bufferBytes(spkRecord);
  signal_buffer_bzero_free(spkRecord);

  if (preKeyCount == 0) return keys;
  signal_protocol_key_helper_pre_key_list_node* rawHead = nullptr;
  // Ids count up from firstPreKeyId: a first id of 1 and a count of 3 give 1, 2 and 3.
  if (int rc = signal_protocol_key_helper_generate_pre_keys(
          &rawHead, firstPreKeyId, static_cast<unsigned>(preKeyCount), sc.get());
      rc < 0) {
    return signalError("pre-keys", rc);
  }
  std::unique_ptr<signal_protocol_key_helper_pre_key_list_node, KeyListFree> head(rawHead);
  for (auto* node = head.get(); node; node = signal_protocol_key_helper_key_list_next(node)) {
    session_pre_key* preKey = signal_protocol_key_helper_key_list_element(node);
    signal_buffer* record = nullptr;
    if (int rc = session_pre_key_serialize(&record, preKey); rc < 0) {
      return signalError("pre-key", rc);
    }
    keys.preKeys.emplace_back(session_pre_key_get_id(preKey), bufferBytes(record));
    signal_buffer_bzero_free(record);
  }
  return keys;
}

Result<PreKeyBundle> publicBundle(SignalContext& sc, const LocalKeys& keys, int32_t deviceId,
                                  uint32_t preKeyId) {
  auto lock = sc.lock();
  PreKeyBundle b;
  b.registrationId = keys.registrationId;
  b.deviceId = deviceId;
  b.signedPreKeyId = keys.signedPreKeyId;
  // Decoded only to check it: the bundle gets the stored bytes, and a damaged key fails here
  // instead of at the peer.
  if (auto identity = decodePublicKey(sc, "identity key", keys.identityPublic); !identity) {
    return identity.error();
  }
  b.identityKey = keys.identityPublic;

  session_signed_pre_key* rawSpk = nullptr;
  if (int rc = session_signed_pre_key_deserialize(&rawSpk, bytesOf(keys.signedPreKeyRecord),
                                                  keys.signedPreKeyRecord.size(), sc.get());
      rc < 0) {
    return Error(signalError("signed pre-key record", rc).text(), ErrKind::kBadResponse);
  }
  SignalRef<session_signed_pre_key> spk(rawSpk);
  auto spkPublic =
      serializedPublic(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk.get())));
  if (!spkPublic) return spkPublic.error();
  b.signedPreKeyPublic = std::move(*spkPublic);
  // The signature is binary and may contain zero bytes, so it is copied by length, and while spk
  // still owns it.
  b.signedPreKeySignature =
      std::string(reinterpret_cast<const char*>(session_signed_pre_key_get_signature(spk.get())),
                  session_signed_pre_key_get_signature_len(spk.get()));

  // Id 0 stands for no one-time pre-key, and Session::startSession() reads a bundle's 0 the same
  // way.
  if (preKeyId == 0) return b;
  const std::string* record = nullptr;
  for (const auto& [id, r] : keys.preKeys) {
    if (id == preKeyId) record = &r;
  }
  // Asking for an id that isn't there is the caller's mistake and not bad data, so this error gets
  // no kind.
  if (!record) return Error("no one-time pre-key " + std::to_string(preKeyId));
  auto prePublic = preKeyPublic(sc, *record);
  if (!prePublic) return prePublic.error();
  b.preKeyId = preKeyId;
  b.preKeyPublic = std::move(*prePublic);
  return b;
}

// Pairs each one-time pre-key's id with its public key, in the order of keys.preKeys. One record
// that doesn't parse fails the whole call.
Result<std::vector<std::pair<uint32_t, std::string>>> publicPreKeys(SignalContext& sc,
                                                                    const LocalKeys& keys) {
  auto lock = sc.lock();
  std::vector<std::pair<uint32_t, std::string>> out;
  out.reserve(keys.preKeys.size());
  for (const auto& [id, record] : keys.preKeys) {
    auto pub = preKeyPublic(sc, record);
    if (!pub) return pub.error();
    out.emplace_back(id, std::move(*pub));
  }
  return out;
}

// An identity key that doesn't decode counts as an invalid signature. The library returns 1 for
// valid, 0 for invalid and a negative code on failure, so only a comparison with 1 keeps an error
// from passing as valid. Session::startSession() calls this with the lock already held, so the
// lock has to allow a second take by the same thread.
bool bundleSignatureValid(SignalContext& sc, const PreKeyBundle& bundle) {
  auto lock = sc.lock();
  auto identity = decodePublicKey(sc, "identity key", bundle.identityKey);
  if (!identity) return false;
  // The signature is over the signed pre-key's serialised public key.
  return curve_verify_signature(
             identity->get(), bytesOf(bundle.signedPreKeyPublic), bundle.signedPreKeyPublic.size(),
             bytesOf(bundle.signedPreKeySignature), bundle.signedPreKeySignature.size()) == 1;
}

}  // namespace mx::e2ee
