// An account's files carry the owner-only modes of POSIX systems.
#include <gtest/gtest.h>

#include <filesystem>

#include "account/account.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

TEST(AccountPosix, SaveSessionWritesOwnerOnlyFile) {
  test::TempDir tmp;
  test::FakeAccountHost host(tmp.path());
  auto a = Account::newAccount(host, "n1");
  ASSERT_TRUE(a);
  a->saveSession();
  auto file = tmp.path() / "acc" / "n1" / "session.json";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace mx
