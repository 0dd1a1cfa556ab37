#include "base/http_loop.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace mx {
namespace {

// A stream's bytes not yet read by its caller, past which the transfer is paused.
constexpr size_t kMaxUnread = 1u << 20;
// The longest the loop sleeps without a reason; libcurl's own timers wake it sooner.
constexpr int kIdlePollMs = 1000;
// The connections a client keeps, in use or idle, when one of its transfers ends (each client's
// are its own): an account's live stream and two for its requests. Files are a limited
// resource of a process that holds hundreds of accounts.
constexpr long kConnectionsPerClient = 3;

struct Job {
  explicit Job(CURL* handle) : h(handle) {}
  CURL* const h;
  Mutex mu;
  CondVar cv;
  bool finished GUARDED_BY(mu) = false;
  CURLcode result GUARDED_BY(mu) = CURLE_OK;
  bool ctxEnded GUARDED_BY(mu) = false;
  // A stream's body, from the loop's write function to the caller.
  std::string unread GUARDED_BY(mu);
  bool paused GUARDED_BY(mu) = false;   // the write function paused the transfer
  bool refused GUARDED_BY(mu) = false;  // the reader wants no more
};

// The write function of a stream: hands the bytes to the caller's thread.
size_t handOver(char* p, size_t size, size_t n, void* ud) {
  auto* job = static_cast<Job*>(ud);
  const size_t len = size * n;
  MutexLock l(job->mu);
  if (job->refused) return 0;
  if (!job->unread.empty() && job->unread.size() + len > kMaxUnread) {
    // libcurl keeps these bytes and hands them over again once the transfer is resumed.
    job->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  job->unread.append(p, len);
  job->cv.notifyAll();
  return len;
}

void finish(const std::shared_ptr<Job>& job, CURLcode rc) {
  MutexLock l(job->mu);
  job->finished = true;
  job->result = rc;
  job->cv.notifyAll();
}

class HttpLoop {
 public:
  enum class Cmd { kAdd, kAbort, kResume };

  static HttpLoop& instance() {
    static HttpLoop loop;
    return loop;
  }

  // At exit: transfers still under way end as aborted.
  ~HttpLoop() {
    {
      MutexLock l(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [h, job] : active_) {
      curl_multi_remove_handle(multi_, h);
      finish(job, CURLE_ABORTED_BY_CALLBACK);
    }
    curl_multi_cleanup(multi_);
  }

  void post(Cmd cmd, std::shared_ptr<Job> job) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      cmds_.emplace_back(cmd, std::move(job));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  HttpLoop() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kConnectionsPerClient);
    thread_ = std::thread([this] { run(); });
  }

  void run() EXCLUDES(mu_) {
    while (true) {
      std::vector<std::pair<Cmd, std::shared_ptr<Job>>> cmds;
      {
        MutexLock l(mu_);
        if (stopping_) return;
        cmds.swap(cmds_);
      }
      for (auto& [cmd, job] : cmds) apply(cmd, job);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi_, h);  // msg is gone from here on
        auto it = active_.find(h);
        if (it == active_.end()) continue;
        auto job = std::move(it->second);
        active_.erase(it);
        finish(job, rc);
      }
      curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    }
  }

  void apply(Cmd cmd, const std::shared_ptr<Job>& job) {
    switch (cmd) {
      case Cmd::kAdd:
        if (curl_multi_add_handle(multi_, job->h) != CURLM_OK) {
          finish(job, CURLE_FAILED_INIT);
        } else {
          active_[job->h] = job;
        }
        break;
      case Cmd::kAbort:
        if (active_.erase(job->h) != 0) {
          curl_multi_remove_handle(multi_, job->h);
          finish(job, CURLE_ABORTED_BY_CALLBACK);
        }
        break;
      case Cmd::kResume:
        if (active_.count(job->h) != 0) curl_easy_pause(job->h, CURLPAUSE_CONT);
        break;
    }
  }

  CURLM* const multi_;
  Mutex mu_;
  std::vector<std::pair<Cmd, std::shared_ptr<Job>>> cmds_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // The loop thread's own.
  std::unordered_map<CURL*, std::shared_ptr<Job>> active_;
  std::thread thread_;
};

}  // namespace

int runOnHttpLoop(void* handle, const ContextPtr& ctx,
                  const std::function<bool(std::string_view)>* deliver) {
  CURL* h = static_cast<CURL*>(handle);
  auto job = std::make_shared<Job>(h);
  if (deliver) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, handOver);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, job.get());
  }
  HttpLoop& loop = HttpLoop::instance();
  uint64_t callback = 0;
  if (ctx) {
    // Holds the job: the callback may run after this function has returned.
    callback = ctx->onDone([job] {
      MutexLock l(job->mu);
      job->ctxEnded = true;
      job->cv.notifyAll();
    });
  }
  loop.post(HttpLoop::Cmd::kAdd, job);

  bool aborted = false;  // asked of the loop once; then only its end is waited for
  bool refused = false;
  CURLcode rc = CURLE_OK;
  while (true) {
    std::string chunk;
    bool resume = false;
    {
      MutexLock l(job->mu);
      while (job->unread.empty() && !job->finished && !(job->ctxEnded && !aborted)) {
        job->cv.wait(job->mu);
      }
      if (!job->unread.empty()) {
        chunk.swap(job->unread);
        resume = std::exchange(job->paused, false);
      } else if (job->finished) {
        rc = job->result;
        break;
      }
    }
    if (chunk.empty()) {  // the context ended
      loop.post(HttpLoop::Cmd::kAbort, job);
      aborted = true;
      continue;
    }
    if (aborted) continue;  // what comes after the end is dropped
    if (!(*deliver)(chunk)) {
      {
        MutexLock l(job->mu);
        job->refused = true;
      }
      refused = true;
      aborted = true;
      loop.post(HttpLoop::Cmd::kAbort, job);
    } else if (resume) {
      loop.post(HttpLoop::Cmd::kResume, job);
    }
  }
  if (callback) ctx->removeCallback(callback);
  if (refused && rc == CURLE_ABORTED_BY_CALLBACK) rc = CURLE_WRITE_ERROR;
  return rc;
}

}  // namespace mx
