// Two devices talk over Session: X3DH from a published bundle (whose one-time pre-key the first
// message uses up), the double ratchet both ways and out of order, input that was tampered with
// or signed by the wrong key, group sender keys, and a peer's changed identity.
#include "clients/e2ee/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "clients/e2ee/signal_context.h"

namespace mx::e2ee {
namespace {

// One device: its own library context, keys and store in memory.
struct SessPeer {
  // Each step needs the one before it: keys are generated with the context, the store is filled
  // from the keys, and the session works on the context and store that this object owns. With the
  // default of five, the one-time pre-keys have ids 1 to 5, which the tests name directly.
  explicit SessPeer(std::string name, int32_t device = 1, size_t preKeys = 5)
      : address{std::move(name), device}, sc(SignalContext::create()) {
    auto k = generateLocalKeys(*sc, preKeys, 1);
    EXPECT_TRUE(k) << k.error().text();
    keys = *k;
    store = memoryKeyStore(keys);
    session = std::make_unique<Session>(*sc, *store);
  }
  // Makes the bundle from the keys member, not from the store. Decrypting removes a used pre-key
  // from the store alone, so a bundle can still be made for an id that is already spent, as
  // carol's attempt in the first test requires. Id 0 matches none of a default peer's one-time
  // pre-keys.
  PreKeyBundle bundle(uint32_t preKeyId) {
    auto b = publicBundle(*sc, keys, address.device, preKeyId);
    EXPECT_TRUE(b) << b.error().text();
    return *b;
  }

  // Members are destroyed in reverse order, so the session goes first, then the store, and the
  // context last. Keep the session below the two objects it works on.
  PeerAddress address;
  std::unique_ptr<SignalContext> sc;
  LocalKeys keys;
  std::unique_ptr<KeyStore> store;
  std::unique_ptr<Session> session;
};

// from sends text to to and to decrypts it; returns the ciphertext's kind.
CipherKind sessDeliver(SessPeer& from, SessPeer& to, const std::string& text) {
  // This function returns a value, so it can't use the ASSERT macros, which return void. A failed
  // encrypt is recorded by EXPECT, and the kWhisper returned then is only a filler that lets the
  // test carry on.
  auto c = from.session->encrypt(to.address, text);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return CipherKind::kWhisper;
  auto p = to.session->decrypt(from.address, *c);
  EXPECT_TRUE(p) << p.error().text();
  if (p) {
    EXPECT_EQ(*p, text);
  }
  return c->kind;
}

TEST(Session, FirstMessageIsAPreKeyMessageThatUsesUpItsPreKey) {
  SessPeer alice("alice"), bob("bob");
  EXPECT_FALSE(alice.session->hasSession(bob.address));
  // Encrypting needs a session record for that exact address and does not start one by itself, so
  // the call has to fail until startSession has run.
  EXPECT_FALSE(alice.session->encrypt(bob.address, "too early")) << "no session yet";

  // Starting a session changes only alice's side. bob learns of it when he decrypts her first
  // message, which carries what he needs to derive the same secret; that is why his hasSession is
  // checked only after the decrypt.
  ASSERT_TRUE(alice.session->startSession(bob.address, bob.bundle(3)));
  EXPECT_TRUE(alice.session->hasSession(bob.address));
  auto first = alice.session->encrypt(bob.address, "hello");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, CipherKind::kPreKey);

  auto plain = bob.session->decrypt(alice.address, *first);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, "hello");
  EXPECT_TRUE(bob.session->hasSession(alice.address));
  // loadPreKey has two layers: the outer result says whether the store could be read, the inner
  // optional whether the record exists. A missing key is a successful load holding nothing, so
  // both layers are checked here and in the loop below.
  auto used = bob.store->loadPreKey(3);
  ASSERT_TRUE(used);
  EXPECT_FALSE(used->has_value()) << "pre-key 3 must be gone once used";
  for (uint32_t other : {1u, 2u, 4u, 5u}) {
    auto kept = bob.store->loadPreKey(other);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->has_value()) << other;
  }
  auto saved = bob.store->identity(alice.address);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, std::optional(alice.keys.identityPublic)) << "trusted on first use";

  // Another device starting from the same bundle names a pre-key that no longer exists.
  SessPeer carol("carol");
  // carol's side succeeds because the signature in the bundle is still valid and nothing tells her
  // that pre-key 3 is spent. Only bob can notice, when he looks the id up while decrypting.
  ASSERT_TRUE(carol.session->startSession(bob.address, bob.bundle(3)));
  auto late = carol.session->encrypt(bob.address, "me too");
  ASSERT_TRUE(late);
  auto refused = bob.session->decrypt(carol.address, *late);
  ASSERT_FALSE(refused);
  // A message naming a pre-key that isn't there is reported as bad input from the peer. The store
  // itself worked, so this must stay distinct from a storage error.
  EXPECT_TRUE(is(refused.error(), ErrKind::kBadResponse)) << refused.error().text();
}

TEST(Session, RatchetsBothWaysAndAcceptsMessagesOutOfOrder) {
  SessPeer alice("alice"), bob("bob");
  ASSERT_TRUE(alice.session->startSession(bob.address, bob.bundle(1)));
  // Until bob answers, every message alice sends carries the pre-key header.
  EXPECT_EQ(sessDeliver(alice, bob, "a1"), CipherKind::kPreKey);
  // bob already built his session from a1 and pre-key 1 is gone by now, so this second pre-key
  // message has to be read with the existing session instead of being set up again.
  EXPECT_EQ(sessDeliver(alice, bob, "a2"), CipherKind::kPreKey);
  EXPECT_EQ(sessDeliver(bob, alice, "b1"), CipherKind::kWhisper);
  // b1 was the first answer alice decrypted. It proves that bob has the session, so from here her
  // messages drop the pre-key header.
  EXPECT_EQ(sessDeliver(alice, bob, "a3"), CipherKind::kWhisper);
  // A change of speaker brings a new Diffie-Hellman ratchet step, while several messages in a row
  // from one side only advance that side's chain. Three from bob followed by two from alice,
  // repeated three times, go through both kinds of step. The texts run from b00 to b22 and from
  // a00 to a21.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      sessDeliver(bob, alice, "b" + std::to_string(round) + std::to_string(i));
    }
    for (int i = 0; i < 2; ++i) {
      sessDeliver(alice, bob, "a" + std::to_string(round) + std::to_string(i));
    }
  }

  // Two messages that arrive the other way round; the first then can't be read again.
  auto m1 = alice.session->encrypt(bob.address, "first");
  auto m2 = alice.session->encrypt(bob.address, "second");
  ASSERT_TRUE(m1 && m2);
  // Reading m2 first makes bob's chain step past m1. The message key for m1 has to be derived on
  // the way and kept in the session record, or the next decrypt could not succeed.
  auto p2 = bob.session->decrypt(alice.address, *m2);
  auto p1 = bob.session->decrypt(alice.address, *m1);
  ASSERT_TRUE(p2) << p2.error().text();
  ASSERT_TRUE(p1) << p1.error().text();
  EXPECT_EQ(*p2, "second");
  EXPECT_EQ(*p1, "first");
  // The kept key is deleted once m1 has been read, so the same bytes no longer have a key. The
  // delivery that follows shows that this refusal did no harm to the session.
  auto again = bob.session->decrypt(alice.address, *m1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), ErrKind::kBadResponse));
  sessDeliver(bob, alice, "still talking");
}

TEST(Session, DamagedCiphertextFailsAndLeavesTheSessionWorking) {
  SessPeer alice("alice"), bob("bob");
  ASSERT_TRUE(alice.session->startSession(bob.address, bob.bundle(1)));
  sessDeliver(alice, bob, "hello");
  // bob's reply is needed to move alice past the pre-key stage. Without it the next message would
  // be kPreKey, and the cases below, which label the bytes kWhisper, would test the wrong format.
  sessDeliver(bob, alice, "hi");
  auto good = alice.session->encrypt(bob.address, "the real one");
  ASSERT_TRUE(good);
  ASSERT_EQ(good->kind, CipherKind::kWhisper);

  // Takes the string by value, so the good ciphertext stays intact for the last decrypt. The
  // position must lie inside the string.
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  const std::string& b = good->bytes;
  // A Signal message ends with an 8-byte MAC. Flipping the byte at size - 1 therefore damages the
  // MAC, while cutting 9 bytes removes the whole MAC and one byte before it. The last two cases
  // keep the good bytes and change only the kind.
  const struct {
    const char* name;
    Ciphertext in;
  } cases[] = {
      {"body byte flipped", {CipherKind::kWhisper, flip(b, b.size() / 2)}},
      {"MAC byte flipped", {CipherKind::kWhisper, flip(b, b.size() - 1)}},
      {"truncated", {CipherKind::kWhisper, b.substr(0, b.size() - 9)}},
      {"empty", {CipherKind::kWhisper, ""}},
      {"read as a pre-key message", {CipherKind::kPreKey, b}},
      {"unknown kind", {static_cast<CipherKind>(9), b}},
  };
  // All cases run on the same session of bob's, one after another. A failed decrypt must not save
  // a changed ratchet state, or the cases after it and the good message would suffer.
  for (const auto& c : cases) {
    auto p = bob.session->decrypt(alice.address, c.in);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(is(p.error(), ErrKind::kBadResponse)) << c.name << ": " << p.error().text();
  }
  // The damaged copies were made from this very message, so this succeeds only if none of them
  // used up its message key.
  auto p = bob.session->decrypt(alice.address, *good);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, "the real one");
}

TEST(Session, BundleWithABadSignatureStartsNoSession) {
  SessPeer alice("alice"), bob("bob"), mallory("mallory");
  const PreKeyBundle good = bob.bundle(1);
  EXPECT_TRUE(bundleSignatureValid(*alice.sc, good));

  PreKeyBundle flipped = good;
  // Changes one bit and leaves the length alone, so the refusal has to come from checking the
  // signature and not from a size check.
  flipped.signedPreKeySignature[5] ^= 0x20;
  PreKeyBundle foreignIdentity = good;  // bob's signed pre-key under mallory's identity
  // The signature is verified with the identity key inside the bundle. bob's signature was made
  // with his own identity key, so it can't match mallory's. The next case keeps bob's identity and
  // changes the signed data instead.
  foreignIdentity.identityKey = mallory.keys.identityPublic;
  PreKeyBundle foreignPreKey = good;  // mallory's signed pre-key, bob's signature
  foreignPreKey.signedPreKeyPublic = mallory.bundle(0).signedPreKeyPublic;
  PreKeyBundle noSignature = good;
  noSignature.signedPreKeySignature.clear();
  const std::pair<const char*, PreKeyBundle> cases[] = {
      {"signature flipped", flipped},
      {"identity of another", foreignIdentity},
      {"signed pre-key of another", foreignPreKey},
      {"no signature", noSignature},
  };
  for (const auto& [name, bundle] : cases) {
    EXPECT_FALSE(bundleSignatureValid(*alice.sc, bundle)) << name;
    auto started = alice.session->startSession(bob.address, bundle);
    ASSERT_FALSE(started) << name;
    EXPECT_TRUE(is(started.error(), ErrKind::kBadResponse)) << name;
    // alice had no session with bob before, so a true answer here would mean that a refused bundle
    // had left a record behind.
    EXPECT_FALSE(alice.session->hasSession(bob.address)) << name;
  }
  EXPECT_TRUE(alice.session->startSession(bob.address, good));
}

TEST(Session, APeersNewIdentityIsSavedAndTrusted) {
  SessPeer alice("alice"), bob("bob");
  ASSERT_TRUE(alice.session->startSession(bob.address, bob.bundle(1)));
  sessDeliver(alice, bob, "before");
  sessDeliver(bob, alice, "reply");

  // bob reinstalls: same address, new keys.
  SessPeer bob2("bob");
  ASSERT_NE(bob2.keys.identityPublic, bob.keys.identityPublic);
  // alice still holds a working session with the old bob under this address. The new one has to
  // take its place, which shows in the next delivery being kPreKey again and being readable by
  // bob2.
  ASSERT_TRUE(alice.session->startSession(bob2.address, bob2.bundle(2)));
  EXPECT_EQ(sessDeliver(alice, bob2, "after"), CipherKind::kPreKey);
  sessDeliver(bob2, alice, "back");
  auto saved = alice.store->identity(bob2.address);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, std::optional(bob2.keys.identityPublic));

  // And the other way: alice reinstalls and writes to bob2 first.
  SessPeer alice2("alice");
  // Pre-key 2 went with alice's message, so this start uses 3. bob2 has the old alice's identity
  // and session on record, and her new pre-key message must replace both.
  ASSERT_TRUE(alice2.session->startSession(bob2.address, bob2.bundle(3)));
  sessDeliver(alice2, bob2, "new alice");
  auto aliceSaved = bob2.store->identity(alice2.address);
  ASSERT_TRUE(aliceSaved);
  EXPECT_EQ(*aliceSaved, std::optional(alice2.keys.identityPublic));
}

TEST(Session, GroupSenderKeysReachEveryReceiver) {
  SessPeer alice("alice"), bob("bob"), carol("carol");
  const std::string group = "thread-42";
  auto dist = alice.session->groupDistribution(group, alice.address);
  ASSERT_TRUE(dist) << dist.error().text();
  auto again = alice.session->groupDistribution(group, alice.address);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dist) << "one sender key per group, made once";

  // A message before bob has the key can't be read by him.
  auto early = alice.session->groupEncrypt(group, alice.address, "early");
  ASSERT_TRUE(early);
  auto unread = bob.session->groupDecrypt(group, alice.address, *early);
  ASSERT_FALSE(unread);
  EXPECT_TRUE(is(unread.error(), ErrKind::kBadResponse));

  // Pointers are used because a SessPeer owns its parts through unique_ptr and can't be copied
  // into the list.
  for (SessPeer* r : {&bob, &carol}) {
    ASSERT_TRUE(r->session->processGroupDistribution(group, alice.address, *dist));
  }
  std::vector<std::string> sent;
  for (int i = 0; i < 4; ++i) {
    // One ciphertext serves the whole group: it is encrypted once with alice's sender key, and the
    // same bytes are handed to both receivers below.
    auto c = alice.session->groupEncrypt(group, alice.address, "msg " + std::to_string(i));
    ASSERT_TRUE(c) << c.error().text();
    sent.push_back(*c);
  }
  // carol reads in order; bob reads the last one first.
  for (size_t i = 0; i < sent.size(); ++i) {
    auto p = carol.session->groupDecrypt(group, alice.address, sent[i]);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, "msg " + std::to_string(i));
  }
  // Reading index 3 first moves bob's chain past 0, 1 and 2. Their message keys have to be kept
  // for the three reads that follow.
  for (size_t i : {3u, 0u, 1u, 2u}) {
    auto p = bob.session->groupDecrypt(group, alice.address, sent[i]);
    ASSERT_TRUE(p) << i << ": " << p.error().text();
    EXPECT_EQ(*p, "msg " + std::to_string(i));
  }

  // The key belongs to one group and one sender.
  EXPECT_FALSE(bob.session->groupDecrypt("other-group", alice.address, sent[0]));
  EXPECT_FALSE(bob.session->groupDecrypt(group, carol.address, sent[0]));
  std::string tampered = sent[1];
  tampered[tampered.size() / 2] ^= 0x04;
  auto bad = carol.session->groupDecrypt(group, alice.address, tampered);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), ErrKind::kBadResponse));
  auto junk = bob.session->processGroupDistribution(group, carol.address, "not a distribution");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(is(junk.error(), ErrKind::kBadResponse));
}

// A store whose calls all fail once broken: the library gets an error code back through the C
// callbacks, and the caller the store's own error.
class SessFailingStore final : public KeyStore {
 public:
  explicit SessFailingStore(std::unique_ptr<KeyStore> inner) : inner_(std::move(inner)) {}
  // Switched by the test while a session is using the store, so one store object can work, fail
  // and work again.
  bool broken = false;

  // The inner call runs before pass looks at the flag. A broken store therefore still carries out
  // the operation, writes included, and only its result is replaced by the error. This holds for
  // every override below.
  Result<LocalKeys> localKeys() override { return pass(inner_->localKeys()); }
  Outcome saveIdentity(const PeerAddress& a, const std::string& k) override {
    return pass(inner_->saveIdentity(a, k));
  }
  Result<std::optional<std::string>> identity(const PeerAddress& a) override {
    return pass(inner_->identity(a));
  }
  Result<std::optional<std::string>> loadSession(const PeerAddress& a) override {
    return pass(inner_->loadSession(a));
  }
  Result<std::vector<int32_t>> sessionDevices(const std::string& n) override {
    return pass(inner_->sessionDevices(n));
  }
  Outcome storeSession(const PeerAddress& a, const std::string& r) override {
    return pass(inner_->storeSession(a, r));
  }
  Outcome deleteSession(const PeerAddress& a) override { return pass(inner_->deleteSession(a)); }
  Outcome deleteAllSessions(const std::string& n) override {
    return pass(inner_->deleteAllSessions(n));
  }
  Result<std::optional<std::string>> loadPreKey(uint32_t id) override {
    return pass(inner_->loadPreKey(id));
  }
  Outcome storePreKey(uint32_t id, const std::string& r) override {
    return pass(inner_->storePreKey(id, r));
  }
  Outcome removePreKey(uint32_t id) override { return pass(inner_->removePreKey(id)); }
  Result<std::optional<std::string>> loadSignedPreKey(uint32_t id) override {
    return pass(inner_->loadSignedPreKey(id));
  }
  Outcome storeSignedPreKey(uint32_t id, const std::string& r) override {
    return pass(inner_->storeSignedPreKey(id, r));
  }
  Outcome removeSignedPreKey(uint32_t id) override { return pass(inner_->removeSignedPreKey(id)); }
  Result<std::optional<std::string>> loadSenderKey(const std::string& g,
                                                   const PeerAddress& s) override {
    return pass(inner_->loadSenderKey(g, s));
  }
  Outcome storeSenderKey(const std::string& g, const PeerAddress& s,
                         const std::string& r) override {
    return pass(inner_->storeSenderKey(g, s, r));
  }

 private:
  // Works for Outcome and for each Result type alike, since all of them can be built from an
  // Error. A new override only has to wrap its inner call in the same way.
  template <class R>
  R pass(R r) {
    if (broken) return Error("disk unplugged");
    return r;
  }
  std::unique_ptr<KeyStore> inner_;
};

TEST(Session, AStoreFailureComesBackAsTheStoresError) {
  SessPeer alice("alice"), bob("bob");
  auto failing = std::make_unique<SessFailingStore>(memoryKeyStore(bob.keys));
  // The reference is taken before the move, because failing is null afterwards and bob.store only
  // offers the KeyStore interface, which has no broken flag.
  SessFailingStore& store = *failing;
  bob.store = std::move(failing);
  // The session made by the constructor works on the store that was just replaced and destroyed,
  // so a new one is needed for the wrapper to be used at all.
  bob.session = std::make_unique<Session>(*bob.sc, *bob.store);

  ASSERT_TRUE(alice.session->startSession(bob.address, bob.bundle(1)));
  auto first = alice.session->encrypt(bob.address, "hello");
  ASSERT_TRUE(first);
  // Set only after alice has encrypted. She uses her own store, so the ciphertext is good and
  // bob's decrypt has nothing but the store to fail on.
  store.broken = true;
  auto p = bob.session->decrypt(alice.address, *first);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("disk unplugged"), std::string::npos) << p.error().text();
  EXPECT_FALSE(is(p.error(), ErrKind::kBadResponse)) << "the input was fine";
  EXPECT_FALSE(bob.session->groupDistribution("g", bob.address));
  EXPECT_FALSE(bob.session->hasSession(alice.address));

  store.broken = false;  // nothing was used up by the failed attempt
  // The same pre-key message is given again. It can be read only if the failed attempt removed
  // neither pre-key 1 nor left a half-made session.
  auto retry = bob.session->decrypt(alice.address, *first);
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(*retry, "hello");
}

}  // namespace
}  // namespace mx::e2ee
