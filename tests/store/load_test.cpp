// Opening a store from a damaged or unusable store.json: an empty store, one warning that names
// the file and the reason but none of its contents, and the file left alone until a real change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "tests/store/load_cases.h"
#include "tests/store/store_test_util.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"

namespace mx {

namespace fs = std::filesystem;
using test::ManualScheduler;

// Every bad file below carries this, so a log line quoting the file would show it.
static constexpr std::string_view kSecret = "SECRET-do-not-log";

// The case makes its file before the store is opened, since opening is what reads it. The type and
// bytes noted beforehand are compared again after a Flush, which shows that neither opening nor
// flushing replaced the file.
void expectUnusableStoreFile(const UnusableStoreFile& c) {
  SCOPED_TRACE(c.name);
  test::TempDir dir;
  const fs::path file = dir.path() / "store.json";
  c.make(file);
  // symlink_status looks at the link itself, so a link replaced by a regular file would show up as
  // a changed type.
  const auto before = fs::symlink_status(file).type();
  // Only regular files are read: opening a FIFO would wait for a writer, and /dev/zero never ends.
  const std::string bytes = fs::is_regular_file(file) ? readFile(file).value_or("") : "";
  test::CapturedLog log;
  ManualScheduler sched;

  auto st = OpenStore(dir.path(), sched, log.logger());
  {
    MutexLock l(st->mu);
    EXPECT_TRUE(st->Threads.empty() && st->Contacts.empty() && st->Hybrid.empty());
  }
  EXPECT_EQ(log.count({"WRN", file.string(), c.reason}), 1u) << log.text();
  // No words to match means that every line counts, so the warning found above must be the whole
  // log.
  EXPECT_EQ(log.count({}), 1u) << log.text();
  EXPECT_EQ(log.text().find(kSecret), std::string::npos) << "file contents logged";

  // Nothing is written over it until the account really changes.
  ASSERT_TRUE(st->Flush().ok());
  // Opening an unusable file must not schedule a save, or the empty store would later overwrite
  // it.
  EXPECT_EQ(sched.pending(), 0u);
  EXPECT_EQ(fs::symlink_status(file).type(), before);
  if (fs::is_regular_file(file)) {
    EXPECT_EQ(readFile(file).value_or(""), bytes);
  }
}

namespace {

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Links and FIFOs are in load_posix_test.cpp.
TEST(StoreLoad, AnUnusableFileGivesAnEmptyStoreAndOneWarning) {
  // A std::string is needed because the cases join it to literals with +, which a string_view
  // doesn't offer.
  const std::string secret(kSecret);
  const UnusableStoreFile cases[] = {
      {"cut short", [&](auto& p) { write(p, R"({"threads":{"1":{"name":")" + secret); },
       "not valid JSON"},
      {"random bytes", [&](auto& p) { write(p, "\x93\x01\xff" + secret + "\x00\x7f"); },
       "not valid JSON"},
      {"invalid UTF-8 in a text",
       [&](auto& p) { write(p, R"({"threads":{"1":{"name":")" + secret + "\xc3\x28\"}}}"); },
       "not valid JSON"},
      {"nested too deeply",
       [&](auto& p) {
         // The 5000 lists are all closed again and the rest is well formed, so the depth alone
         // makes the parser refuse it.
         write(p, R"({"threads":{"1":{"name":")" + secret + "\",\"x\":" + std::string(5000, '[') +
                      std::string(5000, ']') + "}}}");
       },
       "not valid JSON"},
      {"a list, not an object", [&](auto& p) { write(p, "[\"" + secret + "\"]"); },
       "not a JSON object"},
      {"a directory", [](auto& p) { fs::create_directory(p); }, "directory"},
  };
  for (const auto& c : cases) expectUnusableStoreFile(c);
}

// Only the map of the wrong type is lost. Contacts is a string here, yet the one thread and the
// one hybrid entry on either side of it are still loaded.
TEST(StoreLoad, AMapOfTheWrongTypeIsReportedAndTheRestKept) {
  test::TempDir dir;
  write(dir.path() / "store.json",
        R"({"threads":{"1":{"name":"An"}},"contacts":"x","hybrid":{"5":"1"}})");
  test::CapturedLog log;
  ManualScheduler sched;
  auto st = OpenStore(dir.path(), sched, log.logger());
  MutexLock l(st->mu);
  EXPECT_EQ(st->Threads.size(), 1u);
  EXPECT_EQ(st->Hybrid.size(), 1u);
  EXPECT_EQ(log.count({"WRN", "not an object: contacts"}), 1u) << log.text();
}

TEST(StoreLoad, AGoodOrMissingFileIsOpenedWithoutAWord) {
  test::TempDir dir;
  test::CapturedLog log;
  ManualScheduler sched;
  // The first open finds no store.json and the second a valid one with empty maps. Both write to
  // the same log, so one check at the end covers them.
  auto none = OpenStore(dir.path(), sched, log.logger());
  write(dir.path() / "store.json", R"({"threads":{},"contacts":{},"hybrid":{}})");
  auto good = OpenStore(dir.path(), sched, log.logger());
  EXPECT_EQ(log.text(), "");
}

// The file order c, a, b1, b2 has the dates 30, 10, 20, 20. Sorting must be stable, as b1 and b2
// share a date and only their order in the file puts b1 first.
TEST(StoreLoad, MessagesOutOfDateOrderAreSortedKeepingTheOrderOfEqualDates) {
  test::TempDir dir;
  write(dir.path() / "store.json", R"({"threads":{"1":{"msgs":[
      {"id":"c","date":30},{"id":"a","date":10},{"id":"b1","date":20},{"id":"b2","date":20}]}}})");
  ManualScheduler sched;
  auto st = OpenStore(dir.path(), sched);
  MutexLock l(st->mu);
  std::string ids;
  for (const Msg& m : st->Threads.at("1").Msgs) ids += std::string(m.id()) + " ";
  EXPECT_EQ(ids, "a b1 b2 c ");
}

TEST(StoreLoad, ATemporaryFileLeftByACrashIsRemovedOnOpen) {
  test::TempDir dir;
  write(dir.path() / "store.json", R"({"threads":{"1":{"name":"An"}}})");
  // The leftover is not valid JSON, so the name "An" can only have come from store.json.
  write(dir.path() / "store.json.tmp", std::string(4096, '{'));
  ManualScheduler sched;
  auto st = OpenStore(dir.path(), sched);
  EXPECT_FALSE(fs::exists(dir.path() / "store.json.tmp"));
  MutexLock l(st->mu);
  EXPECT_EQ(st->Threads.at("1").Name, "An");
}

}  // namespace
}  // namespace mx
