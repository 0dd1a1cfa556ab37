/*
 * Connects the Signal library's C callbacks to a KeyStore. StoreAdapter::create registers the
 * functions below in a store context, with the adapter itself as their user_data; each callback
 * then recovers the adapter through guarded() and makes its KeyStore calls. The library can carry
 * back only an integer, so storeFailed() keeps the real Error on the adapter, and the code that
 * made the library call fetches it with failure(). The adapter must therefore outlive any use of
 * its context.
 */
#include "clients/e2ee/store_adapter.h"

#include <string>

#include "clients/e2ee/signal_context.h"
#include "clients/e2ee/signal_util.h"

namespace mx::e2ee {

namespace {

// Every callback is a C entry point: nothing may be thrown through it. A store failure is kept
// on the adapter and reported to the library as SG_ERR_UNKNOWN.

template <class F>
int guarded(void* self, F&& fn) {
  // Valid only because create() stores exactly a StoreAdapter pointer in each user_data; a void
  // pointer carries no type to check.
  auto& a = *static_cast<StoreAdapter*>(self);
  try {
    return fn(a);
  } catch (const std::bad_alloc&) {
    // Neither catch records a store error, so failure() has just the code to report for an
    // exception.
    return SG_ERR_NOMEM;
  } catch (...) {
    return SG_ERR_UNKNOWN;
  }
}

// The name is copied by its length and is not assumed to end in a zero byte.
PeerAddress peerOf(const signal_protocol_address* a) {
  return PeerAddress{std::string(a->name, a->name_len), a->device_id};
}

// Borrows the library's memory, so the callbacks copy it into a std::string before passing it to
// the store.
std::string_view bytes(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Hands a record to the library in a buffer of its own; 1 as "found".
int giveRecord(signal_buffer** out, const std::string& record) {
  *out = newBuffer(record);
  // The buffer now belongs to the library, which frees it. The 1 suits sessions and sender keys;
  // the pre-key loaders turn it into SG_SUCCESS, which is 0.
  return *out ? 1 : SG_ERR_NOMEM;
}

// The library calls this when the store context is destroyed. The context does not own the
// adapter: that destruction starts in ~StoreAdapter, so deleting the adapter here would free it
// twice.
void noDestroy(void*) {}

// Sessions.

int loadSession(signal_buffer** record, signal_buffer**, const signal_protocol_address* addr,
                void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().loadSession(peerOf(addr));
    if (!r) return a.storeFailed(r.error());
    // 0 tells the library that there is no session, which is a normal answer and not a failure.
    // The second buffer, for user data, is left untouched.
    return *r ? giveRecord(record, **r) : 0;
  });
}

int subDeviceSessions(signal_int_list** sessions, const char* name, size_t nameLen, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().sessionDevices(std::string(name, nameLen));
    if (!r) return a.storeFailed(r.error());
    signal_int_list* list = signal_int_list_alloc();
    if (!list) return SG_ERR_NOMEM;
    for (int32_t d : *r) {
      if (signal_int_list_push_back(list, d) < 0) {
        // The list has not been handed over yet, so it must be freed here or it would leak.
        signal_int_list_free(list);
        return SG_ERR_NOMEM;
      }
    }
    *sessions = list;
    // The result is the number of devices: sessions on devices 0 and 5 give a list of two and the
    // value 2. With no sessions the library still gets a list, an empty one, and 0.
    return static_cast<int>(r->size());
  });
}

int storeSession(const signal_protocol_address* addr, uint8_t* record, size_t len, uint8_t*, size_t,
                 void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().storeSession(peerOf(addr), std::string(bytes(record, len)));
    return r ? SG_SUCCESS : a.storeFailed(r.error());
  });
}

int containsSession(const signal_protocol_address* addr, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().loadSession(peerOf(addr));
    if (!r) return a.storeFailed(r.error());
    // Presence is decided by the optional, so a stored record of zero bytes still counts as a
    // session.
    return r->has_value() ? 1 : 0;
  });
}

int deleteSession(const signal_protocol_address* addr, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().deleteSession(peerOf(addr));
    // The store reports only success or failure, so the answer is 1 whether or not a session was
    // there.
    return r ? 1 : a.storeFailed(r.error());
  });
}

int deleteAllSessions(const char* name, size_t nameLen, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    const std::string n(name, nameLen);
    // Counted before the delete because the library expects the number of sessions removed and the
    // store's delete does not return one.
    auto devices = a.store().sessionDevices(n);
    if (!devices) return a.storeFailed(devices.error());
    auto r = a.store().deleteAllSessions(n);
    return r ? static_cast<int>(devices->size()) : a.storeFailed(r.error());
  });
}

// One-time pre-keys and signed pre-keys: the library wants SG_ERR_INVALID_KEY_ID for a
// missing one.

int loadPreKey(signal_buffer** record, uint32_t id, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().loadPreKey(id);
    if (!r) return a.storeFailed(r.error());
    if (!*r) return SG_ERR_INVALID_KEY_ID;
    // Only the sign of giveRecord matters here: its 1 for "found" must become SG_SUCCESS, as this
    // callback reports success and not a count.
    return giveRecord(record, **r) < 0 ? SG_ERR_NOMEM : SG_SUCCESS;
  });
}

int storePreKey(uint32_t id, uint8_t* record, size_t len, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().storePreKey(id, std::string(bytes(record, len)));
    return r ? SG_SUCCESS : a.storeFailed(r.error());
  });
}

int containsPreKey(uint32_t id, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().loadPreKey(id);
    if (!r) return a.storeFailed(r.error());
    return r->has_value() ? 1 : 0;
  });
}

int removePreKey(uint32_t id, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    // With the SQLite store, removing an id that is already gone succeeds as well.
    auto r = a.store().removePreKey(id);
    return r ? SG_SUCCESS : a.storeFailed(r.error());
  });
}

int loadSignedPreKey(signal_buffer** record, uint32_t id, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().loadSignedPreKey(id);
    if (!r) return a.storeFailed(r.error());
    // Must stay apart from a store failure: this code tells the library that the id is unknown,
    // while storeFailed() says that the lookup could not be made.
    if (!*r) return SG_ERR_INVALID_KEY_ID;
    return giveRecord(record, **r) < 0 ? SG_ERR_NOMEM : SG_SUCCESS;
  });
}

int storeSignedPreKey(uint32_t id, uint8_t* record, size_t len, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().storeSignedPreKey(id, std::string(bytes(record, len)));
    return r ? SG_SUCCESS : a.storeFailed(r.error());
  });
}

int containsSignedPreKey(uint32_t id, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().loadSignedPreKey(id);
    if (!r) return a.storeFailed(r.error());
    return r->has_value() ? 1 : 0;
  });
}

int removeSignedPreKey(uint32_t id, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().removeSignedPreKey(id);
    return r ? SG_SUCCESS : a.storeFailed(r.error());
  });
}

// Identities.

int identityKeyPair(signal_buffer** pub, signal_buffer** priv, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto keys = a.store().localKeys();
    if (!keys) return a.storeFailed(keys.error());
    *pub = newBuffer(keys->identityPublic);
    *priv = newBuffer(keys->identityPrivate);
    // The library gets both buffers or neither; a half-filled pair is undone below.
    if (*pub && *priv) return SG_SUCCESS;
    // The library frees neither on failure.
    if (*pub) signal_buffer_free(*pub);
    // Wipes the private key's bytes before the memory is released, which a plain free would not
    // do.
    if (*priv) signal_buffer_bzero_free(*priv);
    *pub = *priv = nullptr;
    return SG_ERR_NOMEM;
  });
}

int registrationId(void* self, uint32_t* id) {
  return guarded(self, [&](StoreAdapter& a) {
    // Reads the whole set of local keys for one number, so it fails in the same cases as
    // identityKeyPair, such as when no device is saved.
    auto keys = a.store().localKeys();
    if (!keys) return a.storeFailed(keys.error());
    *id = keys->registrationId;
    return SG_SUCCESS;
  });
}

int saveIdentity(const signal_protocol_address* addr, uint8_t* key, size_t len, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    if (!key) return SG_SUCCESS;  // "forget the key": this store keeps the last one seen
    std::string given(bytes(key, len));
    // Asked after every message: a key already saved costs a read, not another committed write.
    auto known = a.store().identity(peerOf(addr));
    if (!known) return a.storeFailed(known.error());
    // An empty optional never equals a string, so a peer's first key goes on to be saved, as does
    // a changed one, which replaces the old.
    if (*known == given) return SG_SUCCESS;
    auto r = a.store().saveIdentity(peerOf(addr), given);
    return r ? SG_SUCCESS : a.storeFailed(r.error());
  });
}

// Trust on first use, and a changed key is trusted as well: the library saves the new key once
// its message or bundle checks out, and the caller reports the change.
int isTrustedIdentity(const signal_protocol_address* addr, uint8_t*, size_t, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().identity(peerOf(addr));
    // A known, an unknown and a changed key all give 1. The lookup is there for its failure: when
    // the store cannot be read, the library's operation stops instead of going on.
    return r ? 1 : a.storeFailed(r.error());
  });
}

// Group sender keys.

int storeSenderKey(const signal_protocol_sender_key_name* name, uint8_t* record, size_t len,
                   uint8_t*, size_t, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    // The group id and the sender's address together form the key, and loadSenderKey must build it
    // the same way to find the record.
    auto r = a.store().storeSenderKey(std::string(name->group_id, name->group_id_len),
                                      peerOf(&name->sender), std::string(bytes(record, len)));
    return r ? SG_SUCCESS : a.storeFailed(r.error());
  });
}

int loadSenderKey(signal_buffer** record, signal_buffer**,
                  const signal_protocol_sender_key_name* name, void* self) {
  return guarded(self, [&](StoreAdapter& a) {
    auto r = a.store().loadSenderKey(std::string(name->group_id, name->group_id_len),
                                     peerOf(&name->sender));
    if (!r) return a.storeFailed(r.error());
    // 0 means that no record exists yet for this sender in this group.
    return *r ? giveRecord(record, **r) : 0;
  });
}

}  // namespace

Result<std::unique_ptr<StoreAdapter>> StoreAdapter::create(SignalContext& sc, KeyStore& store) {
  // The adapter lives on the heap because its address is registered below; moving the unique_ptr
  // to the caller leaves that address unchanged. The private constructor rules out make_unique.
  std::unique_ptr<StoreAdapter> a(new StoreAdapter(store));
  if (int rc = signal_protocol_store_context_create(&a->ctx_, sc.get()); rc < 0) {
    return signalError("store context", rc);
  }
  void* self = a.get();

  // The braces zero the struct, so a callback that is not assigned is null and not garbage.
  signal_protocol_session_store sessions{};
  sessions.load_session_func = loadSession;
  sessions.get_sub_device_sessions_func = subDeviceSessions;
  sessions.store_session_func = storeSession;
  sessions.contains_session_func = containsSession;
  sessions.delete_session_func = deleteSession;
  sessions.delete_all_sessions_func = deleteAllSessions;
  sessions.destroy_func = noDestroy;
  sessions.user_data = self;

  signal_protocol_pre_key_store preKeys{};
  preKeys.load_pre_key = loadPreKey;
  preKeys.store_pre_key = storePreKey;
  preKeys.contains_pre_key = containsPreKey;
  preKeys.remove_pre_key = removePreKey;
  preKeys.destroy_func = noDestroy;
  preKeys.user_data = self;

  signal_protocol_signed_pre_key_store signedPreKeys{};
  signedPreKeys.load_signed_pre_key = loadSignedPreKey;
  signedPreKeys.store_signed_pre_key = storeSignedPreKey;
  signedPreKeys.contains_signed_pre_key = containsSignedPreKey;
  signedPreKeys.remove_signed_pre_key = removeSignedPreKey;
  signedPreKeys.destroy_func = noDestroy;
  signedPreKeys.user_data = self;

  signal_protocol_identity_key_store identities{};
  identities.get_identity_key_pair = identityKeyPair;
  identities.get_local_registration_id = registrationId;
  identities.save_identity = saveIdentity;
  identities.is_trusted_identity = isTrustedIdentity;
  identities.destroy_func = noDestroy;
  identities.user_data = self;

  signal_protocol_sender_key_store senderKeys{};
  senderKeys.store_sender_key = storeSenderKey;
  senderKeys.load_sender_key = loadSenderKey;
  senderKeys.destroy_func = noDestroy;
  senderKeys.user_data = self;

  // The library copies the structs.
  int rc = signal_protocol_store_context_set_session_store(a->ctx_, &sessions);
  // Each registration runs only if those before it succeeded, so rc ends up as the first failing
  // code.
  if (rc >= 0) rc = signal_protocol_store_context_set_pre_key_store(a->ctx_, &preKeys);
  if (rc >= 0) {
    rc = signal_protocol_store_context_set_signed_pre_key_store(a->ctx_, &signedPreKeys);
  }
  if (rc >= 0) rc = signal_protocol_store_context_set_identity_key_store(a->ctx_, &identities);
  if (rc >= 0) rc = signal_protocol_store_context_set_sender_key_store(a->ctx_, &senderKeys);
  // Returning here destroys the adapter, and with it the context already created.
  if (rc < 0) return signalError("store context", rc);
  return a;
}

StoreAdapter::~StoreAdapter() {
  // Null when creating the context failed in create(), which still destroys the adapter.
  if (ctx_) signal_protocol_store_context_destroy(ctx_);
}

int StoreAdapter::storeFailed(const Error& e) {
  // A later failure overwrites an earlier one, so failure() reports the last.
  storeError_ = e;
  return SG_ERR_UNKNOWN;
}

Error StoreAdapter::failure(std::string_view what, int rc) {
  // The store's error wins over rc, which would only say SG_ERR_UNKNOWN. With what as "decrypt",
  // the prefix is "decrypt: key store: ".
  if (storeError_) {
    Error e = Error::wrap(std::string(what) + ": key store: ", *storeError_);
    // Cleared once reported, so that a later library failure is not blamed on this store error.
    storeError_.reset();
    return e;
  }
  return signalError(what, rc);
}

}  // namespace mx::e2ee
