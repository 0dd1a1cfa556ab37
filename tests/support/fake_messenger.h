// A Messenger client that talks to nobody: every operation answers "not connected" or nothing,
// and the factory counts what it created. Tests that need a scripted platform extend it.
#pragma once

#include <atomic>
#include <memory>

#include "clients/messenger.h"

namespace mx::test {

class FakeMessengerClient : public MessengerClient {
 public:
  // Inside the parentheses `cookies` is the parameter, outside it the member of the same name.
  explicit FakeMessengerClient(CookieSet cookies) : cookies(std::move(cookies)) {}

  Result<InboxPage> loadInbox(const ContextPtr&) override { return notConnected(); }
  // The handler is dropped, so no event arrives; a subclass that plays events has to override this
  // and keep it.
  void setEventHandler(MetaEventHandler) override {}
  Outcome connect(const ContextPtr&) override { return notConnected(); }
  void disconnect() override {}
  // Succeeds with an empty optional, unlike loadInbox(): the caller sees "no table", not an error.
  Result<std::optional<SyncTable>> fetchMoreThreads(const ContextPtr&, int) override {
    return std::optional<SyncTable>();
  }
  // Answers the set given at creation, since nothing here changes it.
  Result<std::map<std::string, std::string>> currentCookies() const override {
    return cookies.values;
  }
  Result<std::optional<SyncTable>> executeTasks(const ContextPtr&,
                                                const std::vector<MessengerTask>&) override {
    return notConnected();
  }
  Outcome waitUntilCanSend(const ContextPtr&, std::chrono::milliseconds) override {
    return notConnected();
  }
  Result<UploadedMedia> upload(const ContextPtr&, int64_t, const std::string&, const std::string&,
                               const std::string&) override {
    return notConnected();
  }
  std::optional<std::string> syncCursor(int) const override { return std::nullopt; }
  std::optional<std::array<uint8_t, 16>> nativeDeviceId() const override { return std::nullopt; }
  void setDevice(std::shared_ptr<WADevice>) override {}
  Outcome registerE2EEDevice(const ContextPtr&, int64_t) override { return notConnected(); }
  Result<std::shared_ptr<WAClient>> prepareE2EE() override { return notConnected(); }

  const CookieSet cookies;

 private:
  // One error for all failing overrides: it converts to Outcome as well as to any Result, and its
  // kind is kNetwork, so callers take their network failure path.
  static Error notConnected() { return Error("fake client: not connected", ErrKind::kNetwork); }
};

class FakeMessengerFactory : public MessengerClientFactory {
 public:
  std::shared_ptr<MessengerClient> create(CookieSet cookies, const Logger&) override {
    // Atomic, so a test may read the count while another thread creates clients.
    ++created;
    return std::make_shared<FakeMessengerClient>(std::move(cookies));
  }
  std::atomic<int> created{0};
};

}  // namespace mx::test
