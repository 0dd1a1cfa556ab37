// The protocol operations of one device: X3DH from a bundle, the double ratchet both ways, and
// group sender keys. Each runs under the context's lock with a store context of its own.
#include "clients/e2ee/session.h"

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>
#include <signal/session_record.h>
#include <signal/session_state.h>

#include "clients/e2ee/signal_context.h"
#include "clients/e2ee/signal_util.h"
#include "clients/e2ee/store_adapter.h"

namespace mx::e2ee {

namespace {

// A peer's address in the library's form. Builders and ciphers keep a pointer to it (and to
// its name), so it must outlive them: declare it before them.
class LibAddress {
 public:
  explicit LibAddress(const PeerAddress& p) : name_(p.name) {
    // Points into name_ of this very object, which is why copying is deleted: a copy's pointer
    // would still lead to the original's string.
    a_.name = name_.data();
    a_.name_len = name_.size();
    a_.device_id = p.device;
  }
  LibAddress(const LibAddress&) = delete;
  LibAddress& operator=(const LibAddress&) = delete;
  const signal_protocol_address* get() const { return &a_; }

 private:
  std::string name_;
  signal_protocol_address a_{};
};

// A group and sending device in the library's form; the same lifetime rule applies.
class LibSenderKeyName {
 public:
  // As in LibAddress, the group id and the sender's name are copied and then pointed to. Group and
  // device together select one sender key record.
  LibSenderKeyName(const std::string& group, const PeerAddress& sender)
      : group_(group), sender_(sender.name) {
    n_.group_id = group_.data();
    n_.group_id_len = group_.size();
    n_.sender.name = sender_.data();
    n_.sender.name_len = sender_.size();
    n_.sender.device_id = sender.device;
  }
  LibSenderKeyName(const LibSenderKeyName&) = delete;
  LibSenderKeyName& operator=(const LibSenderKeyName&) = delete;
  const signal_protocol_sender_key_name* get() const { return &n_; }

 private:
  std::string group_;
  std::string sender_;
  signal_protocol_sender_key_name n_{};
};

// This deleter and the three after it let unique_ptr free the library's builders and ciphers on
// early error returns too. These types have free functions of their own, while SignalRef serves
// the reference-counted ones.
struct SessionBuilderFree {
  void operator()(session_builder* b) const { session_builder_free(b); }
};
struct SessionCipherFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};
struct GroupBuilderFree {
  void operator()(group_session_builder* b) const { group_session_builder_free(b); }
};
struct GroupCipherFree {
  void operator()(group_cipher* c) const { group_cipher_free(c); }
};

// An encryption that failed is no fault of any input: the error gets no kind.
Error plainError(const Error& e) { return e.kind() == ErrKind::kBadResponse ? Error(e.text()) : e; }

// The serialized buffer belongs to the message and isn't freed here; the returned string is a copy
// of it.
std::string serialized(const ciphertext_message* m) {
  return bufferBytes(ciphertext_message_get_serialized(m));
}

// The cipher keeps pointers to the store context and the address, so both have to outlive it.
// Callers declare them first, and destruction in reverse order does the rest.
Result<std::unique_ptr<session_cipher, SessionCipherFree>> newCipher(SignalContext& sc,
                                                                     StoreAdapter& store,
                                                                     const LibAddress& addr) {
  session_cipher* c = nullptr;
  if (int rc = session_cipher_create(&c, store.get(), addr.get(), sc.get()); rc < 0) {
    return store.failure("session cipher", rc);
  }
  return std::unique_ptr<session_cipher, SessionCipherFree>(c);
}

Result<std::unique_ptr<group_cipher, GroupCipherFree>> newGroupCipher(
    SignalContext& sc, StoreAdapter& store, const LibSenderKeyName& name) {
  group_cipher* c = nullptr;
  if (int rc = group_cipher_create(&c, store.get(), name.get(), sc.get()); rc < 0) {
    return store.failure("group cipher", rc);
  }
  return std::unique_ptr<group_cipher, GroupCipherFree>(c);
}

// Whether the store holds a session with peer that can encrypt (it has a sending chain).
Result<bool> canEncrypt(StoreAdapter& store, const LibAddress& addr) {
  session_record* raw = nullptr;
  // With no stored session the library hands back a fresh record instead of an error, hence the
  // test for freshness below.
  if (int rc = signal_protocol_session_load_session(store.get(), &raw, addr.get()); rc < 0) {
    return store.failure("load session", rc);
  }
  SignalRef<session_record> record(raw);
  if (session_record_is_fresh(record.get())) return false;
  // The state belongs to the record. One without a sending chain can't encrypt, so it counts as no
  // session.
  session_state* state = session_record_get_state(record.get());
  return state && session_state_has_sender_chain(state);
}

}  // namespace

// True only for a session that encrypt() could use. A store that fails to open or load also gives
// false, so false isn't proof that no session exists.
bool Session::hasSession(const PeerAddress& peer) {
  auto lock = sc_.lock();
  auto store = StoreAdapter::create(sc_, store_);
  if (!store) return false;
  LibAddress addr(peer);
  auto has = canEncrypt(**store, addr);
  return has && *has;
}

// Checks and decodes the bundle before a store context is even created, so a bad bundle leaves
// stored sessions untouched. On success the library has saved the new session through the store,
// and encrypt() can be called for the peer; its messages are pre-key messages until the peer has
// answered.
Outcome Session::startSession(const PeerAddress& peer, const PreKeyBundle& bundle) {
  auto lock = sc_.lock();
  // The signature shows that the identity key's owner issued the signed pre-key, so it has to hold
  // before anything else in the bundle is used.
  if (!bundleSignatureValid(sc_, bundle)) {
    return Error("pre-key bundle: bad signed pre-key signature", ErrKind::kBadResponse);
  }
  auto identity = decodePublicKey(sc_, "bundle identity key", bundle.identityKey);
  if (!identity) return identity.error();
  auto signedPreKey = decodePublicKey(sc_, "bundle signed pre-key", bundle.signedPreKeyPublic);
  if (!signedPreKey) return signedPreKey.error();
  // Stays null when the bundle has no one-time pre-key; the library then sets up the session from
  // the signed pre-key alone.
  SignalRef<ec_public_key> preKey;
  if (bundle.preKeyId != 0) {
    auto k = decodePublicKey(sc_, "bundle pre-key", bundle.preKeyPublic);
    if (!k) return k.error();
    preKey = std::move(*k);
  }
  session_pre_key_bundle* rawBundle = nullptr;
  if (int rc = session_pre_key_bundle_create(
          &rawBundle, bundle.registrationId, bundle.deviceId, bundle.preKeyId, preKey.get(),
          bundle.signedPreKeyId, signedPreKey->get(), bytesOf(bundle.signedPreKeySignature),
          bundle.signedPreKeySignature.size(), identity->get());
      rc < 0) {
    return signalError("pre-key bundle", rc);
  }
  SignalRef<session_pre_key_bundle> libBundle(rawBundle);

  auto store = StoreAdapter::create(sc_, store_);
  if (!store) return store.error();
  LibAddress addr(peer);
  session_builder* rawBuilder = nullptr;
  if (int rc = session_builder_create(&rawBuilder, (*store)->get(), addr.get(), sc_.get());
      rc < 0) {
    return (*store)->failure("session builder", rc);
  }
  std::unique_ptr<session_builder, SessionBuilderFree> builder(rawBuilder);
  if (int rc = session_builder_process_pre_key_bundle(builder.get(), libBundle.get()); rc < 0) {
    return (*store)->failure("start session", rc);
  }
  return {};
}

// Each call moves the sending chain forward and stores the session, so encrypting the same text
// twice gives different bytes, and a ciphertext that is thrown away has still used up its key.
Result<Ciphertext> Session::encrypt(const PeerAddress& peer, const std::string& plaintext) {
  // Taken first and so released last, after the cipher, message and store context below are gone.
  auto lock = sc_.lock();
  auto store = StoreAdapter::create(sc_, store_);
  if (!store) return store.error();
  LibAddress addr(peer);
  // The library would use a missing sending chain unchecked.
  auto has = canEncrypt(**store, addr);
  if (!has) return plainError(has.error());
  if (!*has)
    return Error("encrypt: no session with " + peer.name + "." + std::to_string(peer.device));
  auto cipher = newCipher(sc_, **store, addr);
  if (!cipher) return cipher.error();
  ciphertext_message* raw = nullptr;
  if (int rc = session_cipher_encrypt(cipher->get(), bytesOf(plaintext), plaintext.size(), &raw);
      rc < 0) {
    return plainError((*store)->failure("encrypt", rc));
  }
  SignalRef<ciphertext_message> message(raw);
  Ciphertext out;
  // The library chooses the type, depending on whether the peer has answered yet. The kind must
  // travel with the bytes, because decrypt() picks its parser by it.
  switch (ciphertext_message_get_type(message.get())) {
    case CIPHERTEXT_PREKEY_TYPE:
      out.kind = CipherKind::kPreKey;
      break;
    case CIPHERTEXT_SIGNAL_TYPE:
      out.kind = CipherKind::kWhisper;
      break;
    default:
      return Error("encrypt: unexpected message type");
  }
  out.bytes = serialized(message.get());
  return out;
}

// Parses the bytes by kind, then lets the cipher decrypt them and update the stored session. A
// successful decryption uses up the message's key, so the same ciphertext can't be decrypted
// twice. Parse failures are reported as kBadResponse, since the bytes came from the peer.
Result<std::string> Session::decrypt(const PeerAddress& peer, const Ciphertext& in) {
  auto lock = sc_.lock();
  auto store = StoreAdapter::create(sc_, store_);
  if (!store) return store.error();
  LibAddress addr(peer);
  auto cipher = newCipher(sc_, **store, addr);
  if (!cipher) return cipher.error();
  signal_buffer* plain = nullptr;
  if (in.kind == CipherKind::kPreKey) {
    pre_key_signal_message* raw = nullptr;
    if (int rc =
            pre_key_signal_message_deserialize(&raw, bytesOf(in.bytes), in.bytes.size(), sc_.get());
        rc < 0) {
      return Error(signalError("pre-key message", rc).text(), ErrKind::kBadResponse);
    }
    SignalRef<pre_key_signal_message> message(raw);
    // This path needs no session beforehand: the message carries what is needed to set one up from
    // the device's own pre-keys. A one-time pre-key it used is then removed from the store. The
    // null argument is the context for a decryption callback, which isn't used here.
    if (int rc = session_cipher_decrypt_pre_key_signal_message(cipher->get(), message.get(),
                                                               nullptr, &plain);
        rc < 0) {
      return (*store)->failure("decrypt pre-key message", rc);
    }
  } else if (in.kind == CipherKind::kWhisper) {
    signal_message* raw = nullptr;
    if (int rc = signal_message_deserialize(&raw, bytesOf(in.bytes), in.bytes.size(), sc_.get());
        rc < 0) {
      return Error(signalError("message", rc).text(), ErrKind::kBadResponse);
    }
    SignalRef<signal_message> message(raw);
    if (int rc =
            session_cipher_decrypt_signal_message(cipher->get(), message.get(), nullptr, &plain);
        rc < 0) {
      return (*store)->failure("decrypt", rc);
    }
  } else {
    return Error("decrypt: unknown ciphertext kind " + std::to_string(static_cast<int>(in.kind)),
                 ErrKind::kBadResponse);
  }
  // Ownership is taken only now because either branch may have set plain; a branch that failed has
  // returned already.
  SignalBuffer owned(plain);
  return bufferBytes(plain);
}

// Returns the message that gives other members this device's sender key for the group. The first
// call creates and stores the key, and later calls describe its current state, so this has to run
// before groupEncrypt(). Receiving devices pass the result to processGroupDistribution().
Result<std::string> Session::groupDistribution(const std::string& group, const PeerAddress& own) {
  auto lock = sc_.lock();
  auto store = StoreAdapter::create(sc_, store_);
  if (!store) return store.error();
  LibSenderKeyName name(group, own);
  group_session_builder* rawBuilder = nullptr;
  if (int rc = group_session_builder_create(&rawBuilder, (*store)->get(), sc_.get()); rc < 0) {
    return plainError((*store)->failure("group builder", rc));
  }
  std::unique_ptr<group_session_builder, GroupBuilderFree> builder(rawBuilder);
  sender_key_distribution_message* raw = nullptr;
  if (int rc = group_session_builder_create_session(builder.get(), &raw, name.get()); rc < 0) {
    return plainError((*store)->failure("group sender key", rc));
  }
  SignalRef<sender_key_distribution_message> message(raw);
  // A distribution message is a ciphertext message underneath, as the library's own are.
  return serialized(reinterpret_cast<const ciphertext_message*>(message.get()));
}

// Must have succeeded for a group and sender before groupDecrypt() can read that sender's
// messages. The message is parsed before the store context is created, so malformed bytes change
// nothing stored.
Outcome Session::processGroupDistribution(const std::string& group, const PeerAddress& sender,
                                          const std::string& distribution) {
  auto lock = sc_.lock();
  sender_key_distribution_message* raw = nullptr;
  if (int rc = sender_key_distribution_message_deserialize(&raw, bytesOf(distribution),
                                                           distribution.size(), sc_.get());
      rc < 0) {
    return Error(signalError("distribution message", rc).text(), ErrKind::kBadResponse);
  }
  SignalRef<sender_key_distribution_message> message(raw);
  auto store = StoreAdapter::create(sc_, store_);
  if (!store) return store.error();
  LibSenderKeyName name(group, sender);
  group_session_builder* rawBuilder = nullptr;
  if (int rc = group_session_builder_create(&rawBuilder, (*store)->get(), sc_.get()); rc < 0) {
    return (*store)->failure("group builder", rc);
  }
  std::unique_ptr<group_session_builder, GroupBuilderFree> builder(rawBuilder);
  if (int rc = group_session_builder_process_session(builder.get(), name.get(), message.get());
      rc < 0) {
    return (*store)->failure("process distribution message", rc);
  }
  return {};
}

// Encrypts once for the whole group with this device's own sender key, which groupDistribution()
// must have created; without one the library reports an error. Each call advances the key's chain
// and saves it.
Result<std::string> Session::groupEncrypt(const std::string& group, const PeerAddress& own,
                                          const std::string& plaintext) {
  auto lock = sc_.lock();
  auto store = StoreAdapter::create(sc_, store_);
  if (!store) return store.error();
  LibSenderKeyName name(group, own);
  auto cipher = newGroupCipher(sc_, **store, name);
  if (!cipher) return plainError(cipher.error());
  ciphertext_message* raw = nullptr;
  if (int rc = group_cipher_encrypt(cipher->get(), bytesOf(plaintext), plaintext.size(), &raw);
      rc < 0) {
    return plainError((*store)->failure("group encrypt", rc));
  }
  SignalRef<ciphertext_message> message(raw);
  return serialized(message.get());
}

// The sender picks the stored sender key, so it must be the exact device that wrote the message,
// not just its user. As with decrypt(), a message can be read only once.
Result<std::string> Session::groupDecrypt(const std::string& group, const PeerAddress& sender,
                                          const std::string& ciphertext) {
  auto lock = sc_.lock();
  sender_key_message* raw = nullptr;
  if (int rc =
          sender_key_message_deserialize(&raw, bytesOf(ciphertext), ciphertext.size(), sc_.get());
      rc < 0) {
    return Error(signalError("group message", rc).text(), ErrKind::kBadResponse);
  }
  SignalRef<sender_key_message> message(raw);
  auto store = StoreAdapter::create(sc_, store_);
  if (!store) return store.error();
  LibSenderKeyName name(group, sender);
  auto cipher = newGroupCipher(sc_, **store, name);
  if (!cipher) return cipher.error();
  signal_buffer* plain = nullptr;
  if (int rc = group_cipher_decrypt(cipher->get(), message.get(), nullptr, &plain); rc < 0) {
    return (*store)->failure("group decrypt", rc);
  }
  SignalBuffer owned(plain);
  return bufferBytes(plain);
}

}  // namespace mx::e2ee
