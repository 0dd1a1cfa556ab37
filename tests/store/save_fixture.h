// The store save tests' fixture: a store on a temporary directory with a manual scheduler and
// a captured log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store_codec.h"
#include "tests/store/store_test_util.h"
#include "tests/support/captured_log.h"

namespace mx {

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
    if (!std::filesystem::exists(dir.file())) return "(no file)";
    if (!loadStore(dir.file(), threads, contacts, hybrid)) return "(unreadable)";
    return threads.count("1") ? threads.at("1").Name : "(no thread)";
  }
  size_t saveWarnings() const { return log.count({"WRN", "Lưu kho tin nhắn thất bại"}); }
  size_t savedAgain() const { return log.count({"INF", "Đã lưu được kho tin nhắn"}); }

  test::ManualScheduler sched;
  test::StoreDir dir;
  test::CapturedLog log;
  std::shared_ptr<Store> st = OpenStore(dir.path(), sched, log.logger());
};

}  // namespace mx
