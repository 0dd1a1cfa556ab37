// Saving a store where only POSIX file systems show it: the file's mode, and a FIFO that holds
// a save inside its write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/store/save_fixture.h"

namespace mx {
namespace {

TEST_F(StoreSave, TheSavedFileIsOwnerOnly) {
  change("v1");
  sched.fireAll();
  ASSERT_EQ(savedName(), "v1");
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(dir.file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreSave, FlushWaitsForASaveUnderWay) {
  // The timer's save is held inside its write: store.json.tmp is a FIFO, and a snapshot larger
  // than a pipe's buffer blocks until this test reads it.
  auto fifo = dir.path() / "store.json.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big(1 << 20, 'x');
  change(big);
  std::thread timer([this] { sched.fireAll(); });
  int rd = ::open(fifo.c_str(), O_RDONLY);  // returns once the timer's save has opened it
  ASSERT_GE(rd, 0);
  std::filesystem::remove(fifo);  // later saves write an ordinary file

  Outcome flushed;
  std::thread stop([&] { flushed = st->Flush(); });
  // Let the held save go on; a FIFO can't be synced, so that save fails.
  char buf[65536];
  while (::read(rd, buf, sizeof buf) > 0) {
  }
  ::close(rd);
  stop.join();
  timer.join();
  // Flush returned only after the save under way, and left the newest snapshot on disk.
  EXPECT_TRUE(flushed.ok());
  EXPECT_TRUE(savedName() == big) << "store.json is missing or older than the last change";
}

}  // namespace
}  // namespace mx
