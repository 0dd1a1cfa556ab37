// Store load/save throughput against simdjson's own parse-and-walk of the same file, addMsg cost
// by chat length, and resident memory of a process holding a full store.
//
//   store_bench                     all benchmarks
//   store_bench --generate <dir>    write a full store to dir/store.json and exit
//   store_bench --rss-child <dir>   (internal) load dir/store.json, print resident kB before/after
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/timer.h"
#include "store/store.h"

namespace fs = std::filesystem;

namespace {

// Timers are never fired: saves happen only through explicit Flush calls.
class NoTimers final : public mx::Scheduler {
 public:
  void after(std::chrono::milliseconds, std::function<void()>) override {}
};
NoTimers noTimers;

const char* const kWords[] = {
    "không", "được",   "người", "chúng", "tôi",   "nhà",  "đi",   "ăn",   "cơm",  "chưa",  "hôm",
    "nay",   "trời",   "đẹp",   "quá",   "bạn",   "ơi",   "mình", "gặp",  "nhau", "lúc",   "mấy",
    "giờ",   "nhé",    "cảm",   "ơn",    "nhiều", "vâng", "ạ",    "thế",  "nào",  "rồi",   "anh",
    "em",    "chị",    "đang",  "làm",   "gì",    "đấy",  "tuần", "sau",  "về",   "quê",   "mua",
    "sắm",   "điện",   "thoại", "mới",   "tiền",  "gửi",  "hàng", "đơn",  "giao", "khách", "công",
    "việc",  "họp",    "sáng",  "mai",   "nhớ",   "mang", "theo", "hồ",   "sơ",   "ký",    "hợp",
    "đồng",  "giá",    "bao",   "nhiêu", "shop",  "ship", "COD",  "ok",   "haha", "thật",  "sự",
    "xin",   "lỗi",    "muộn",  "đường", "tắc",   "lắm",  "Hà",   "Nội",  "Sài",  "Gòn",   "Đà",
    "Nẵng",  "chuyển", "khoản", "rồi",   "nha",   "kiểm", "tra",  "giúp", "với",  "ảnh",   "đây"};
const char* const kFamily[] = {"Nguyễn", "Trần", "Lê",  "Phạm", "Hoàng", "Huỳnh", "Phan",  "Vũ",
                               "Võ",     "Đặng", "Bùi", "Đỗ",   "Hồ",    "Ngô",   "Dương", "Lý"};
const char* const kGiven[] = {"An",   "Bình",  "Chi",   "Dũng",   "Giang", "Hà",    "Hải",  "Hạnh",
                              "Hiếu", "Hoa",   "Hùng",  "Hương",  "Khánh", "Linh",  "Long", "Mai",
                              "Minh", "Nam",   "Ngọc",  "Phương", "Quân",  "Quỳnh", "Sơn",  "Tâm",
                              "Thảo", "Trang", "Trung", "Tuấn",   "Vy",    "Yến"};

struct Gen {
  std::mt19937_64 rng{42};
  size_t below(size_t n) { return rng() % n; }

  // A sentence of 20 to 200 characters (code points).
  std::string text() {
    size_t want = 20 + below(181), chars = 0;
    std::string s;
    while (chars < want) {
      const char* w = kWords[below(std::size(kWords))];
      if (!s.empty()) {
        s += ' ';
        ++chars;
      }
      s += w;
      for (const char* p = w; *p; ++p) chars += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    }
    if (below(3) == 0) s += below(2) ? "?" : " 😂";
    return s;
  }
  std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }
  std::string b64(size_t n) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += a[below(64)];
    return s;
  }
  std::string userID() { return "1000" + digits(11); }
  std::string name() {
    return std::string(kFamily[below(std::size(kFamily))]) + " Văn " +
           kGiven[below(std::size(kGiven))];
  }
  std::string cdn(const char* ext) {
    return "https://scontent.xx.fbcdn.net/v/t1.15752-9/" + digits(9) + "_" + digits(15) + "_" +
           digits(19) + "_n." + ext + "?stp=dst-jpg_s2048x2048&_nc_cat=10" + digits(1) +
           "&ccb=1-7&_nc_sid=5f2048&_nc_ohc=" + b64(11) + "&_nc_ht=scontent.xx&oh=03_" + b64(40) +
           "&oe=66" + digits(6);
  }
};

std::string ownID = "100004000000001";

// Builds a full store in dir: 360 one-to-one chats of 300 messages, 40 groups of 150, 2,000
// contacts.
void generate(const fs::path& dir) {
  Gen g;
  auto st = mx::OpenStore(dir, noTimers);
  mx::MutexLock l(st->mu);
  for (int c = 0; c < 2000; ++c) {
    mx::Contact ct{g.name(), g.below(5) ? g.cdn("jpg") : std::string()};
    st->Contacts.emplace(g.userID(), std::move(ct));
  }
  int64_t now = 1'700'000'000;
  for (int i = 0; i < 400; ++i) {
    bool group = i % 10 == 0;
    mx::Thread& t = st->thread(group ? "7" + g.digits(15) : g.userID());
    t.Group = group;
    t.Name = group ? "Nhóm " + g.text().substr(0, 30) : g.name();
    t.Avatar = g.cdn("jpg");
    std::vector<std::string> people{group ? 8u : 1u};
    for (auto& p : people) p = g.userID();
    if (group) t.Members.insert(people.begin(), people.end());
    size_t n = group ? 150 : 300;
    int64_t date = now - static_cast<int64_t>(g.below(30 * 86400)) - 86400 * 60;
    for (size_t k = 0; k < n; ++k) {
      mx::Msg m;
      m.ID = "mid.$cAA" + g.b64(26);
      m.Out = g.below(5) < 2;
      m.Sender = m.Out ? ownID : people[g.below(people.size())];
      if (group && !m.Out) m.SenderName = g.name();
      date += static_cast<int64_t>(g.below(3600));
      m.Date = date;
      size_t kind = g.below(100);
      if (kind < 8) {
        m.Kind = mx::kKindPhoto;
        m.Photo = g.cdn("jpg");
        if (g.below(2)) m.Text = g.text();
      } else if (kind < 10) {
        m.Kind = mx::kKindSticker;
        m.Photo = g.cdn("png");
      } else {
        m.Text = g.text();
      }
      if (g.below(20) == 0) m.Reacts[people[0]] = "❤";
      if (g.below(50) == 0) m.ReplyTo = "mid.$cAA" + g.b64(26);
      st->addMsg(t, std::move(m));
    }
    t.ReadTS = t.Date * 1000;
  }
  st->markDirty();
  st->mu.unlock();
  if (!st->Flush()) std::abort();  // the fixture is worthless without its file
  st->mu.lock();
}

struct Fixture {
  fs::path dir;
  size_t bytes = 0;
  simdjson::padded_string text;
  Fixture() {
    dir = fs::temp_directory_path() / ("mx_store_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    generate(dir);
    bytes = fs::file_size(dir / "store.json");
    text = simdjson::padded_string::load((dir / "store.json").string()).value();
  }
  ~Fixture() { fs::remove_all(dir); }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

double mbps(benchmark::State& st, size_t bytes) {
  return static_cast<double>(bytes) * static_cast<double>(st.iterations());
}

void BM_Load(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto st = mx::OpenStore(f.dir, noTimers);
    benchmark::DoNotOptimize(st.get());
    state.PauseTiming();
    st.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(mbps(state, f.bytes)));
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Reference: simdjson's DOM parse of the same text plus a walk touching every value.
size_t walk(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      size_t n = 0;
      for (auto [k, v] : simdjson::dom::object(e)) n += k.size() + walk(v);
      return n;
    }
    case element_type::ARRAY: {
      size_t n = 0;
      for (auto v : simdjson::dom::array(e)) n += walk(v);
      return n;
    }
    case element_type::STRING:
      return std::string_view(e).size();
    default:
      return 1;
  }
}

void BM_SimdjsonParseWalk(benchmark::State& state) {
  auto& f = fixture();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root = parser.parse(f.text).value();
    benchmark::DoNotOptimize(walk(root));
  }
  state.SetBytesProcessed(static_cast<int64_t>(mbps(state, f.bytes)));
}
BENCHMARK(BM_SimdjsonParseWalk)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_Save(benchmark::State& state) {
  auto& f = fixture();
  auto st = mx::OpenStore(f.dir, noTimers);
  for (auto _ : state) {
    state.PauseTiming();
    {
      mx::MutexLock l(st->mu);
      st->markDirty();
    }
    state.ResumeTiming();
    if (!st->Flush()) state.SkipWithError("save failed");  // prune, encode, write, fsync, rename
  }
  state.SetBytesProcessed(static_cast<int64_t>(mbps(state, f.bytes)));
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// addMsg of a message newer than all others, in a chat of the given length.
void BM_AddMsgNewest(benchmark::State& state) {
  Gen g;
  auto dir = fixture().dir / "add";
  auto st = mx::OpenStore(dir, noTimers);
  mx::MutexLock l(st->mu);
  mx::Thread& t = st->thread("100004123456789");
  auto len = static_cast<size_t>(state.range(0));
  t.Msgs.reserve(len + 1);
  for (size_t i = 0; i < len; ++i) {
    mx::Msg m;
    m.ID = "mid.$cAA" + g.b64(26);
    m.Text = g.text();
    m.Date = 1'700'000'000 + static_cast<int64_t>(i);
    t.Msgs.push_back(std::move(m));
  }
  mx::Msg next;
  next.ID = "mid.$cAA" + g.b64(26);
  next.Text = g.text();
  next.Date = 1'800'000'000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(st->addMsg(t, next));
    t.Msgs.pop_back();
  }
}
BENCHMARK(BM_AddMsgNewest)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

long residentKB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory of a fresh process (this program started again) before and after it loads
// the full store.
void BM_ResidentMemory(benchmark::State& state) {
  auto& f = fixture();
  long before = 0, after = 0;
  for (auto _ : state) {
    std::string cmd = "/proc/" + std::to_string(::getpid()) + "/exe";
    cmd = fs::read_symlink(cmd).string() + " --rss-child '" + f.dir.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%ld %ld", &before, &after) != 2) {
      state.SkipWithError("child failed");
    }
    if (p) ::pclose(p);
  }
  double file = static_cast<double>(f.bytes) / 1024;
  state.counters["file_MB"] = file / 1024;
  state.counters["rss_before_MB"] = static_cast<double>(before) / 1024;
  state.counters["rss_after_MB"] = static_cast<double>(after) / 1024;
  state.counters["rss_over_file"] = static_cast<double>(after) / file;
  state.counters["growth_over_file"] = static_cast<double>(after - before) / file;
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int rssChild(const char* dir) {
  long before = residentKB();
  auto st = mx::OpenStore(dir, noTimers);
  long after = residentKB();
  size_t threads = 0;
  {
    mx::MutexLock l(st->mu);
    threads = st->Threads.size();
  }
  std::printf("%ld %ld %zu\n", before, after, threads);
  return threads == 400 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--rss-child") == 0) return rssChild(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) {
    fs::create_directories(argv[2]);
    generate(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
