// Send latency: POST /send to mxbridge (logged in to mxsandbox) against the same send done by
// a bare sandbox client in the bench process (as another user), alternating one of each, so the
// ratio is the service's own cost; then POST /send_photo of a 1.4 MB photo end to end (Base64
// decoding, type, upload, send, store) against the bare client's upload plus send.
//   build/bench/send_latency        (MESSAGES=500, PHOTOS=20 by default)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "bench/process/accounts.h"
#include "clients/sandbox/sandbox_messenger.h"

namespace {

using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// The batch a text send runs: the message and the chat's read mark.
std::vector<mx::MessengerTask> textBatch(int64_t thread, const std::string& text) {
  mx::SendMessageTask send;
  send.threadId = thread;
  send.offlineThreadingId = mx::newOfflineThreadingId();
  send.text = text;
  mx::ThreadMarkReadTask read;
  read.threadId = thread;
  read.lastReadWatermarkMs = 1;
  return {send, read};
}

}  // namespace

int main() {
  using namespace mx;
  const int messages = bench::envInt("MESSAGES", 500);
  const int photos = bench::envInt("PHOTOS", 20);

  test::SandboxProcess sandbox("none");
  if (!sandbox.ok()) return std::fprintf(stderr, "mxsandbox did not start\n"), 1;
  auto user = sandbox.newAccount("Người Gửi");
  if (user.thread == 0) return std::fprintf(stderr, "could not make a sandbox user\n"), 1;
  test::EventSink sink;
  test::BridgeProcess bridge(sandbox, sink, {{"LOG_LEVEL", bench::logLevel()}});
  if (!bridge.ok()) return std::fprintf(stderr, "mxbridge did not start\n"), 1;
  if (!bench::loginConnected(bridge, "bench", user)) return 1;

  // The bare client: a user of its own, so that mxbridge's account doesn't receive what it sends
  // (that work would land in the middle of the next /send), connected like the service's
  // client, sending straight to the sandbox.
  auto other = sandbox.newAccount("Người Đối Chứng");
  if (other.thread == 0) return std::fprintf(stderr, "could not make a sandbox user\n"), 1;
  auto factory = makeSandboxMessengerFactory(sandbox.url());
  auto cli =
      factory->create(makeCookies(other.cookies, "messenger", false), Logger(LogLevel::kDisabled));
  auto ctx = Context::background();
  if (!cli->loadInbox(ctx)) return std::fprintf(stderr, "the bare client's inbox failed\n"), 1;
  if (!cli->connect(ctx) || !cli->waitUntilCanSend(ctx, std::chrono::seconds(10))) {
    return std::fprintf(stderr, "the bare client did not connect\n"), 1;
  }

  const std::string key = "fb:" + std::to_string(user.thread);
  // The host keeps its connection to the service open, as the bare client does its own.
  httplib::Client host("127.0.0.1", bridge.port());
  host.set_keep_alive(true);
  host.set_tcp_nodelay(true);
  host.set_read_timeout(std::chrono::seconds(180));
  const httplib::Headers auth{{"X-Internal-Key", bridge.key()}};
  auto post = [&](const std::string& path, const std::string& body) {
    auto r = host.Post(path, auth, body, "application/json");
    return r ? r->status : 0;
  };
  const std::string text = "Chiều nay 3 giờ họp ở phòng lớn nhé, nhớ mang theo hồ sơ";
  std::vector<double> bare, service, hop;
  for (int i = 0; i < messages; ++i) {
    auto t = Steady::now();
    if (!cli->executeTasks(ctx, textBatch(other.thread, text))) {
      return std::fprintf(stderr, "a bare send failed\n"), 1;
    }
    bare.push_back(msSince(t));
    t = Steady::now();
    int st = post("/send?acc=bench", nlohmann::json{{"key", key}, {"text", text}}.dump());
    if (st != 200) return std::fprintf(stderr, "/send answered %d\n", st), 1;
    service.push_back(msSince(t));
    // The loopback hop alone: a route answered on the I/O thread.
    t = Steady::now();
    if (post("/key?acc=bench", "{}") != 200) return std::fprintf(stderr, "/key failed\n"), 1;
    hop.push_back(msSince(t));
  }
  std::printf("text send, %d of each, alternating\n", messages);
  bench::printPercentiles("  bare task execution", bare);
  bench::printPercentiles("  POST /send", service);
  bench::printPercentiles("  POST /key (the hop to mxbridge alone)", hop);
  std::printf("  ratio /send to bare: median %.2fx, p99 %.2fx\n", median(service) / median(bare),
              p99(service) / p99(bare));

  // A 1.4 MB "photo": a JPEG's first bytes, then noise (nothing here decodes it).
  std::string photo(1'400'000, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : photo) c = static_cast<char>(rng());
  photo.replace(0, 4, "\xFF\xD8\xFF\xE0");
  std::string b64;
  base64Encode(photo, b64);
  const std::string body = nlohmann::json{
      {"key", key},
      {"file_b64", b64},
      {"ext", ".jpg"},
      {"width", 1080},
      {"height", 1440}}.dump();
  std::vector<double> bareMedia, serviceMedia;
  for (int i = 0; i < photos; ++i) {
    auto t = Steady::now();
    auto up = cli->upload(ctx, other.thread, "photo.jpg", "image/jpeg", photo);
    if (!up) return std::fprintf(stderr, "a bare upload failed\n"), 1;
    auto batch = textBatch(other.thread, "");
    auto& send = std::get<SendMessageTask>(batch[0]);
    send.sendType = kSendTypeAttachment;
    send.attachmentIds = {up->imageId};
    if (!cli->executeTasks(ctx, batch)) return std::fprintf(stderr, "a bare send failed\n"), 1;
    bareMedia.push_back(msSince(t));
    t = Steady::now();
    int st = post("/send_photo?acc=bench", body);
    if (st != 200) return std::fprintf(stderr, "/send_photo answered %d\n", st), 1;
    serviceMedia.push_back(msSince(t));
  }
  std::printf("photo send of %zu bytes (%zu in Base64), %d of each, alternating\n", photo.size(),
              b64.size(), photos);
  bench::printPercentiles("  bare upload + send", bareMedia);
  bench::printPercentiles("  POST /send_photo", serviceMedia);
  std::printf("  ratio /send_photo to bare: median %.2fx\n",
              median(serviceMedia) / median(bareMedia));

  cli->disconnect();
  bench::stopBoth(bridge, sandbox);
  return 0;
}
