// Save scheduling: the debounce, empty saves, a store gone before its timer, failed saves, and
// racing saves.
#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "store/store_codec.h"
#include "tests/store/save_fixture.h"

namespace mx {
namespace {

TEST_F(StoreSave, ABurstOfChangesIsSavedOnceAfterTheDelay) {
  for (int i = 0; i < 5; ++i) change("v" + std::to_string(i));
  ASSERT_EQ(sched.pending(), 1u);
  EXPECT_EQ(sched.lastDelay(), std::chrono::milliseconds(2000));
  EXPECT_FALSE(std::filesystem::exists(dir.file()));
  sched.fireAll();
  EXPECT_EQ(savedName(), "v4");  // owner-only: save_posix_test.cpp

  // The next change schedules the next save.
  change("v5");
  EXPECT_EQ(sched.pending(), 1u);
}

TEST_F(StoreSave, NothingChangedWritesNothing) {
  ASSERT_TRUE(st->Flush().ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file()));
  change("a");
  ASSERT_TRUE(st->Flush().ok());  // e.g. the account stops before the timer fires
  std::filesystem::remove(dir.file());
  sched.fireAll();  // the timer still fires, and finds nothing to write
  EXPECT_FALSE(std::filesystem::exists(dir.file()));
}

TEST_F(StoreSave, ATimerOutlivingItsStoreDoesNothing) {
  change("a");
  st.reset();
  sched.fireAll();
  EXPECT_FALSE(std::filesystem::exists(dir.file()));
}

// Faults that even root can't write through, each with its repair.
struct SaveFault {
  const char* name;
  void (*make)(const std::filesystem::path& dir);
  void (*repair)(const std::filesystem::path& dir);
};
const SaveFault kSaveFaults[] = {
    {"temporary file is a directory",
     [](const auto& d) { std::filesystem::create_directory(d / "store.json.tmp"); },
     [](const auto& d) { std::filesystem::remove(d / "store.json.tmp"); }},
    {"directory gone", [](const auto& d) { std::filesystem::remove_all(d); },
     [](const auto& d) { std::filesystem::create_directories(d); }},
    {"rename target is a non-empty directory",
     [](const auto& d) {
       std::filesystem::remove(d / "store.json");
       std::filesystem::create_directories(d / "store.json" / "x");
     },
     [](const auto& d) { std::filesystem::remove_all(d / "store.json"); }},
};

TEST_F(StoreSave, AFailedTimerSaveKeepsTheChangesAndRetriesWithOneWarning) {
  for (const auto& f : kSaveFaults) {
    SCOPED_TRACE(f.name);
    const size_t warned = saveWarnings(), recovered = savedAgain();
    change(std::string("before ") + f.name);
    sched.fireAll();
    ASSERT_EQ(savedName(), std::string("before ") + f.name);

    f.make(dir.path());
    change("lost?");
    sched.fireAll();
    // Still unsaved, and retried after the usual delay rather than at once.
    ASSERT_EQ(sched.pending(), 1u);
    EXPECT_EQ(sched.lastDelay(), std::chrono::milliseconds(2000));
    sched.fireAll();
    sched.fireAll();
    ASSERT_EQ(sched.pending(), 1u);
    EXPECT_EQ(saveWarnings(), warned + 1) << log.text();
    EXPECT_EQ(log.text().find("lost?"), std::string::npos) << "message content logged";

    f.repair(dir.path());
    sched.fireAll();
    EXPECT_EQ(savedName(), "lost?");
    EXPECT_EQ(sched.pending(), 0u);
    EXPECT_EQ(savedAgain(), recovered + 1);

    // A new run of failures warns again.
    f.make(dir.path());
    change("again");
    sched.fireAll();
    EXPECT_EQ(saveWarnings(), warned + 2);
    f.repair(dir.path());
    sched.fireAll();
    EXPECT_EQ(savedName(), "again");
  }
}

TEST_F(StoreSave, AFailedFinalFlushIsReturnedAndTheTimerKeepsTrying) {
  change("a");
  std::filesystem::create_directory(dir.path() / "store.json.tmp");
  auto r = st->Flush();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("store.json.tmp"), std::string::npos) << r.error().text();
  EXPECT_EQ(saveWarnings(), 0u);  // the caller reports it
  // The pending debounce timer retries; once the fault is gone the change lands.
  sched.fireAll();
  EXPECT_EQ(sched.pending(), 1u);
  std::filesystem::remove(dir.path() / "store.json.tmp");
  sched.fireAll();
  EXPECT_EQ(savedName(), "a");
}

TEST_F(StoreSave, RacingSavesLeaveTheNewestSnapshot) {
  auto worker = [this](int id) {
    for (int i = 0; i < 30; ++i) {
      change("w" + std::to_string(id) + "-" + std::to_string(i));
      ASSERT_TRUE(st->Flush().ok());
    }
  };
  std::thread a(worker, 1), b(worker, 2), c(worker, 3);
  a.join();
  b.join();
  c.join();
  std::string want;
  {
    MutexLock l(st->mu);
    want = st->Threads.at("1").Name;
  }
  EXPECT_EQ(savedName(), want);
}

}  // namespace
}  // namespace mx
