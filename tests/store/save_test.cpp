// Save scheduling: the debounce, empty saves, a store gone before its timer, and racing saves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/fs.h"
#include "store/store_codec.h"
#include "tests/store/store_test_util.h"

namespace mx {
namespace {

using test::ManualScheduler;
using TempDir = test::StoreDir;

class StoreSave : public ::testing::Test {
 protected:
  void change(const std::string& name) {
    MutexLock l(st->mu);
    st->thread("1").Name = name;
    st->markDirty();
  }
  std::string savedName() {
    ThreadMap threads;
    ContactMap contacts;
    HybridMap hybrid;
    if (!loadStore(dir.file(), threads, contacts, hybrid)) return "(no file)";
    return threads.count("1") ? threads.at("1").Name : "(no thread)";
  }

  ManualScheduler sched;
  TempDir dir;
  std::shared_ptr<Store> st = OpenStore(dir.path(), sched);
};

TEST_F(StoreSave, ABurstOfChangesIsSavedOnceAfterTheDelay) {
  for (int i = 0; i < 5; ++i) change("v" + std::to_string(i));
  ASSERT_EQ(sched.pending(), 1u);
  EXPECT_EQ(sched.lastDelay(), std::chrono::milliseconds(2000));
  EXPECT_FALSE(std::filesystem::exists(dir.file()));
  sched.fireAll();
  EXPECT_EQ(savedName(), "v4");
  struct stat sb {};
  ASSERT_EQ(::stat(dir.file().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The next change schedules the next save.
  change("v5");
  EXPECT_EQ(sched.pending(), 1u);
}

TEST_F(StoreSave, NothingChangedWritesNothing) {
  st->Flush();
  EXPECT_FALSE(std::filesystem::exists(dir.file()));
  change("a");
  st->Flush();  // e.g. the account stops before the timer fires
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

TEST_F(StoreSave, AFailedWriteIsSilentAndRetriedWithTheNextChange) {
  change("a");
  std::filesystem::remove_all(dir.path());
  st->Flush();
  std::filesystem::create_directories(dir.path());
  change("b");
  st->Flush();
  EXPECT_EQ(savedName(), "b");
}

TEST_F(StoreSave, RacingSavesLeaveTheNewestSnapshot) {
  auto worker = [this](int id) {
    for (int i = 0; i < 30; ++i) {
      change("w" + std::to_string(id) + "-" + std::to_string(i));
      st->Flush();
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
