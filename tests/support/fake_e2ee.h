// An E2EE platform a test scripts: key stores kept in memory per path (each open also creates the
// file, so tests see what is deleted), registrations that answer in order, and clients that
// record what they were asked and let the test play the connection's events.
#pragma once

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "clients/e2ee.h"

namespace mx::test {

class FakeE2EE;

// Its methods lock either its own state (mu_) or the platform's (p_.mu), never both at once. Those
// that need the platform's scripts are defined at the end of the file, where FakeE2EE is complete.
class FakeWAClient final : public WAClient {
 public:
  // Keeps a plain reference, so the platform must outlive the use of its clients.
  explicit FakeWAClient(FakeE2EE& p) : p_(p) {}

  void setEventHandler(WAEventHandler h) override {
    MutexLock call(callMu_);  // waits for a handler call in progress
    MutexLock l(mu_);
    handler_ = std::move(h);
  }
  Outcome connect() override;
  bool isConnected() const override {
    MutexLock l(mu_);
    return connected_;
  }
  // Counts every call, also one on a client that is not connected, and fires no event.
  void disconnect() override {
    MutexLock l(mu_);
    connected_ = false;
    ++disconnects_;
  }
  Outcome markRead(const ContextPtr&, const std::vector<std::string>& ids, int64_t ts,
                   const WAAddress& chat, const WAAddress& sender) override {
    // The context is ignored and the call succeeds every time; tests check the recorded arguments
    // through reads().
    MutexLock l(mu_);
    reads_.push_back({ids, ts, chat, sender});
    return {};
  }
  Result<int64_t> sendMessage(const ContextPtr&, const WAAddress& chat,
                              const WAConsumerMessage& message, const std::string& id) override;
  Result<WAUpload> upload(const ContextPtr&, const std::string& data,
                          std::string_view type) override;
  Result<std::string> download(const ContextPtr&, const WAIntegral& integral,
                               std::string_view type) override;

  // Plays the connection: the event goes to the installed handler, if any. With connected set
  // (or cleared by a disconnected event) the client reports itself so.
  bool fire(const WAEvent& ev) {
    // Held during the whole handler call, so once setEventHandler returns, the previous handler is
    // no longer running. mu_ is released before the call, which lets the handler use isConnected,
    // disconnect or sendMessage on this client.
    MutexLock call(callMu_);
    WAEventHandler h;
    {
      MutexLock l(mu_);
      // Set before the handler runs, so that it already sees the new state. The state changes even
      // when no handler is installed and fire returns false.
      if (std::holds_alternative<WAConnectedEvent>(ev)) connected_ = true;
      if (std::holds_alternative<WADisconnectedEvent>(ev)) connected_ = false;
      h = handler_;
    }
    if (!h) return false;
    h(ev);
    return true;
  }
  bool hasHandler() const {
    MutexLock l(mu_);
    return handler_ != nullptr;
  }
  int disconnects() const {
    MutexLock l(mu_);
    return disconnects_;
  }

  struct Sent {
    WAAddress chat;
    WAConsumerMessage message;
    std::string id;
  };
  std::vector<Sent> sent() const {
    MutexLock l(mu_);
    return sent_;
  }
  struct Read {
    std::vector<std::string> ids;
    int64_t ts;
    WAAddress chat;
    WAAddress sender;
  };
  std::vector<Read> reads() const {
    MutexLock l(mu_);
    return reads_;
  }

 private:
  FakeE2EE& p_;
  // Serializes handler calls and handler changes; where both are needed it is taken before mu_.
  Mutex callMu_;
  mutable Mutex mu_;
  WAEventHandler handler_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  int disconnects_ GUARDED_BY(mu_) = 0;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  std::vector<Read> reads_ GUARDED_BY(mu_);
};

// A device whose keys are a serial number.
class FakeWADevice final : public WADevice {
 public:
  // newDevice numbers devices from 1, so a test can tell a device loaded again from a newly made
  // one.
  explicit FakeWADevice(int keys) : keys(keys) {}
  const int keys;
};

// Holds no devices itself: they live in the platform's saved map under path_, so another store
// opened on the same path finds them.
class FakeWAStore final : public WAStore {
 public:
  FakeWAStore(FakeE2EE& p, std::string path) : p_(p), path_(std::move(path)) {}
  Outcome upgrade(const ContextPtr&) override;
  Result<std::shared_ptr<WADevice>> getDevice(const ContextPtr&, const WAAddress& a) override;
  Result<std::shared_ptr<WADevice>> newDevice() override;
  Outcome saveDevice(const ContextPtr&, const std::shared_ptr<WADevice>& d) override;
  void close() override;

 private:
  FakeE2EE& p_;
  const std::string path_;
};

// The platform: the key store factory, the registrations and the clients made.
class FakeE2EE final : public E2EEStoreFactory {
 public:
  Result<std::shared_ptr<WAStore>> open(const std::filesystem::path& path, const Logger&) override {
    MutexLock l(mu);
    // Counts failed opens too, while openNow rises only for stores handed out.
    ++opens;
    // A scripted error is used up by one open and leaves the file and the saved devices untouched.
    if (!openErrors.empty()) {
      Error e = openErrors.front();
      openErrors.pop_front();
      return e;
    }
    // A new file is a new database: what was saved under a deleted one is gone.
    if (!std::filesystem::exists(path)) saved.erase(path.string());
    // Append mode creates a missing file and keeps the content of an existing one.
    std::ofstream(path, std::ios::app).flush();
    ++openNow;
    return std::shared_ptr<WAStore>(std::make_shared<FakeWAStore>(*this, path.string()));
  }

  // The Messenger client's device operations, for the scripted Messenger client.
  void setDevice(std::shared_ptr<WADevice> d) {
    MutexLock l(mu);
    device = std::move(d);
  }
  Outcome registerDevice() {
    std::function<void()> during;
    {
      MutexLock l(mu);
      // Copied out so that it runs without mu; it may then call the platform's own locking
      // methods, even setDevice.
      during = duringRegistration;
    }
    if (during) during();  // what happens elsewhere while the registration is under way
    MutexLock l(mu);
    ++registrations;
    // A scripted failure ends here with the device's address unchanged. A scripted success, like
    // an empty queue, goes on to assign the address.
    if (!registerAnswers.empty()) {
      Outcome r = registerAnswers.front();
      registerAnswers.pop_front();
      if (!r) return r;
    }
    if (!device) return Error("no device");
    // nextNumber starts at 7, so the first successful registration gets 7 and the next 8.
    device->address = {"100001", nextNumber++, std::string(kWAServerUser)};
    return {};
  }
  Result<std::shared_ptr<WAClient>> prepare() {
    auto c = std::make_shared<FakeWAClient>(*this);
    MutexLock l(mu);
    // Kept here as well, so a test can reach a client by its order of creation even after the
    // tested code has dropped it.
    clients.push_back(c);
    return std::shared_ptr<WAClient>(c);
  }

  std::shared_ptr<FakeWAClient> client(size_t i) const {
    MutexLock l(mu);
    // Null when fewer than i + 1 clients were prepared.
    return i < clients.size() ? clients[i] : nullptr;
  }
  size_t clientCount() const {
    MutexLock l(mu);
    return clients.size();
  }
  int registered() const {
    MutexLock l(mu);
    return registrations;
  }
  // The devices saved under a path.
  size_t savedDevices(const std::filesystem::path& path) const {
    MutexLock l(mu);
    auto it = saved.find(path.string());
    return it == saved.end() ? 0 : it->second.size();
  }

  // Guards all the fields below. They are public for tests to script and inspect, which must hold
  // mu while doing so; the methods above take it themselves.
  mutable Mutex mu;
  // Path, then the device's address as text, then the device.
  std::map<std::string, std::map<std::string, std::shared_ptr<WADevice>>> saved GUARDED_BY(mu);
  // In this and the other queues, each call takes one entry from the front; an empty queue means
  // the default success.
  std::deque<Error> openErrors GUARDED_BY(mu);
  std::deque<Error> upgradeErrors GUARDED_BY(mu);
  std::deque<Outcome> registerAnswers GUARDED_BY(mu);
  std::function<void()> duringRegistration GUARDED_BY(mu);
  std::deque<Outcome> connectAnswers GUARDED_BY(mu);
  std::deque<Result<int64_t>> sendAnswers GUARDED_BY(mu);
  std::deque<Result<WAUpload>> uploadAnswers GUARDED_BY(mu);
  std::map<std::string, std::string> files GUARDED_BY(mu);  // direct path -> plain bytes
  std::vector<std::string> uploadTypes GUARDED_BY(mu);
  std::shared_ptr<WADevice> device GUARDED_BY(mu);
  std::vector<std::shared_ptr<FakeWAClient>> clients GUARDED_BY(mu);
  uint16_t nextNumber GUARDED_BY(mu) = 7;
  int registrations GUARDED_BY(mu) = 0;
  int opens GUARDED_BY(mu) = 0;
  int openNow GUARDED_BY(mu) = 0;  // stores open and not closed
  int devicesMade GUARDED_BY(mu) = 0;
  // The answer of sendMessage when none is scripted; it does not advance by itself.
  int64_t serverMs GUARDED_BY(mu) = 1'700'000'500'000;
};

// Success here does not make the client connected: isConnected turns true only when the test fires
// a WAConnectedEvent.
inline Outcome FakeWAClient::connect() {
  MutexLock l(p_.mu);
  if (p_.connectAnswers.empty()) return {};
  Outcome r = p_.connectAnswers.front();
  p_.connectAnswers.pop_front();
  return r;
}

inline Result<int64_t> FakeWAClient::sendMessage(const ContextPtr&, const WAAddress& chat,
                                                 const WAConsumerMessage& message,
                                                 const std::string& id) {
  {
    MutexLock l(mu_);
    // Recorded before the answer is chosen, so sent() also lists messages whose sending fails. The
    // block ends mu_ before the platform's lock is taken.
    sent_.push_back({chat, message, id});
  }
  MutexLock l(p_.mu);
  if (p_.sendAnswers.empty()) return p_.serverMs;
  auto r = p_.sendAnswers.front();
  p_.sendAnswers.pop_front();
  return r;
}

inline Result<WAUpload> FakeWAClient::upload(const ContextPtr&, const std::string& data,
                                             std::string_view type) {
  MutexLock l(p_.mu);
  // Noted for failing uploads as well.
  p_.uploadTypes.emplace_back(type);
  if (!p_.uploadAnswers.empty()) {
    auto r = p_.uploadAnswers.front();
    p_.uploadAnswers.pop_front();
    // Stores the data under the scripted path, so a later download finds it; a failed upload
    // stores nothing.
    if (r) p_.files[r->directPath] = data;
    return r;
  }
  // With no files yet the path is /v/f0 and the object id obj/v/f0; with one file stored, the
  // number is 1.
  const std::string path = "/v/f" + std::to_string(p_.files.size());
  p_.files[path] = data;
  return WAUpload{path, "obj" + path, "key", "sha", "encsha", "sidecar"};
}

// Looks only at the direct path and returns the bytes as they were uploaded; type and the other
// fields of integral are not checked. An unknown path gives an HTTP 404 error, which a test can
// provoke by erasing the entry from files.
inline Result<std::string> FakeWAClient::download(const ContextPtr&, const WAIntegral& integral,
                                                  std::string_view) {
  MutexLock l(p_.mu);
  auto it = p_.files.find(integral.directPath);
  if (it == p_.files.end()) return Error("download: HTTP 404", ErrKind::kHttpStatus, 404);
  return it->second;
}

// Each scripted error fails one upgrade, so a retry succeeds once the queue is empty.
inline Outcome FakeWAStore::upgrade(const ContextPtr&) {
  MutexLock l(p_.mu);
  if (p_.upgradeErrors.empty()) return {};
  Error e = p_.upgradeErrors.front();
  p_.upgradeErrors.pop_front();
  return e;
}

inline Result<std::shared_ptr<WADevice>> FakeWAStore::getDevice(const ContextPtr&,
                                                                const WAAddress& a) {
  MutexLock l(p_.mu);
  // Creates an empty entry for an unknown path, which savedDevices still counts as 0.
  auto& devices = p_.saved[path_];
  auto it = devices.find(a.text());
  // An unknown address is a success holding a null pointer, not an Error.
  if (it == devices.end()) return std::shared_ptr<WADevice>();
  return it->second;
}

// The device is not saved yet; getDevice finds it only after saveDevice.
inline Result<std::shared_ptr<WADevice>> FakeWAStore::newDevice() {
  MutexLock l(p_.mu);
  return std::shared_ptr<WADevice>(std::make_shared<FakeWADevice>(++p_.devicesMade));
}

inline Outcome FakeWAStore::saveDevice(const ContextPtr&, const std::shared_ptr<WADevice>& d) {
  MutexLock l(p_.mu);
  // Files the device under the address it has now, so it should be registered first. The pointer
  // is shared, not copied: getDevice returns this same object, and saving another device with the
  // same address replaces it.
  p_.saved[path_][d->address.text()] = d;
  return {};
}

// Saved devices stay, as they would in a closed database; only the count of open stores drops,
// which lets tests check that each one was closed.
inline void FakeWAStore::close() {
  MutexLock l(p_.mu);
  --p_.openNow;
}

}  // namespace mx::test
