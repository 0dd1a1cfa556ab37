// An account's files at creation and stop: unusable session.json files, a directory that can't
// be made, a temporary file left by a crash, and a final save that fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "base/fs.h"
#include "store/store.h"
#include "tests/account/session_file_cases.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/temp_dir.h"

namespace mx {

namespace fs = std::filesystem;

using Host = test::FakeAccountHost;

// Planted in the cases below that write text, so that one search of the log shows whether a
// warning quoted the file.
static constexpr const char* kSecret = "SECRET-cookie-value";

// c.make gets a path whose parent directory exists and where nothing stands yet. External linkage,
// unlike that of write below, lets other test files call this.
void expectUnusableSessionFile(const UnusableSessionFile& c) {
  SCOPED_TRACE(c.name);
  test::TempDir tmp;
  Host host(tmp.path());
  const fs::path dir = tmp.path() / "acc" / "n1";
  fs::create_directories(dir);
  const fs::path file = dir / "session.json";
  c.make(file);
  // symlink_status doesn't follow links, so for a link this is the type of the link itself and not
  // of its target.
  const auto before = fs::symlink_status(file).type();

  auto a = Account::newAccount(host, "n1");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->HasSession());
  EXPECT_EQ(host.log.count({"WRN", file.string(), c.reason}), 1u) << host.log.text();
  // The empty list asks for no particular text and so counts every line: the warning matched above
  // must be the only thing logged.
  EXPECT_EQ(host.log.count({}), 1u) << host.log.text();
  EXPECT_EQ(host.log.text().find(kSecret), std::string::npos) << "file contents logged";
  a->Stop();
  // Read after Stop, so a final save that put a regular file in place of a directory or a link
  // would show.
  EXPECT_EQ(fs::symlink_status(file).type(), before) << "file replaced";
}

namespace {

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Links and FIFOs are in account_files_posix_test.cpp.
TEST(AccountFiles, AnUnusableSessionFileIsNoSessionWithOneWarning) {
  const std::string secret = kSecret;
  const std::string good = R"({"cookies":{"xs":")" + secret + R"(","c_user":"7"},"uid":7)";
  const UnusableSessionFile cases[] = {
      {"cut short", [&](auto& p) { write(p, good); }, "not valid JSON"},
      {"random bytes", [&](auto& p) { write(p, "\x01\xfe" + secret); }, "not valid JSON"},
      {"invalid UTF-8", [&](auto& p) { write(p, R"({"cookies":{"xs":")" + secret + "\xff\"}}"); },
       "not valid JSON"},
      {"nested too deeply",
       [&](auto& p) {
         write(p, R"({"name":")" + secret + "\",\"x\":" + std::string(100000, '[') +
                      std::string(100000, ']') + "}");
       },
       "nested deeper"},
      {"a number beyond any double",
       [&](auto& p) { write(p, R"({"cookies":{"xs":")" + secret + R"("},"uid":1e999})"); },
       "not valid JSON"},
      {"not an object", [&](auto& p) { write(p, "[\"" + secret + "\"]"); }, "not a JSON object"},
      {"wrong types",
       [&](auto& p) {
         write(p, R"({"cookies":{"xs":")" + secret + R"(","c_user":7},"uid":"7","name":5})");
       },
       "wrong type or range: cookies uid name"},
      {"a directory", [](auto& p) { fs::create_directory(p); }, "directory"},
      {"over the size cap",
       [&](auto& p) {
         write(p, R"({"name":")" + secret + std::string(kMaxSessionBytes, 'x') + "\"}");
       },
       "larger than"},
  };
  for (const auto& c : cases) expectUnusableSessionFile(c);
}

// Unlike in the wrong-types case above, cookies and uid are good here, so there is a session. The
// device id is a number but out of range, and stays 0.
TEST(AccountFiles, AFieldOfTheWrongTypeStaysEmptyWhileTheOthersAreTaken) {
  test::TempDir tmp;
  Host host(tmp.path());
  fs::create_directories(tmp.path() / "acc" / "n1");
  write(tmp.path() / "acc" / "n1" / "session.json",
        R"({"cookies":{"xs":"a","c_user":"7"},"uid":7,"name":["x"],"wa_device_id":70000})");
  auto a = Account::newAccount(host, "n1");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->HasSession());
  EXPECT_EQ(a->uid(), 7);
  EXPECT_EQ(a->session().WADeviceID, 0);
  EXPECT_EQ(host.log.count({"WRN", "wrong type or range: name wa_device_id"}), 1u)
      << host.log.text();
}

// The leftover holds JSON cut off in the middle, as a crash during a save would leave it. It must
// neither disturb the loading of session.json nor cause a log line.
TEST(AccountFiles, AGoodSessionLoadsQuietlyAndALeftoverTemporaryFileGoes) {
  test::TempDir tmp;
  Host host(tmp.path());
  const fs::path dir = tmp.path() / "acc" / "n1";
  fs::create_directories(dir);
  write(dir / "session.json", R"({"cookies":{"xs":"a","c_user":"7"},"uid":7,"name":"Lan"})");
  write(dir / "session.json.tmp", "{\"cookies\":");
  auto a = Account::newAccount(host, "n1");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->HasSession());
  EXPECT_FALSE(fs::exists(dir / "session.json.tmp"));
  EXPECT_EQ(host.log.text(), "");
}

TEST(AccountFiles, ADirectoryThatCannotBeMadeRefusesTheAccountWithAnError) {
  test::TempDir tmp;
  Host host(tmp.path());
  write(tmp.path() / "acc", "a file where the accounts' directory belongs");
  EXPECT_EQ(Account::newAccount(host, "n1"), nullptr);
  EXPECT_EQ(host.log.count({"ERR", (tmp.path() / "acc").string()}), 1u) << host.log.text();
}

TEST(AccountFiles, AFailedFinalSaveAtStopIsLoggedAsAWarning) {
  test::TempDir tmp;
  Host host(tmp.path());
  auto a = Account::newAccount(host, "n1");
  ASSERT_TRUE(a);
  {
    MutexLock l(a->store().mu);
    a->store().thread("1").Name = "MSG-CONTENT-17";
    a->store().markDirty();
  }
  // A directory under the temporary file's name makes opening it for writing fail, whatever rights
  // the test runs with.
  fs::create_directory(a->dir / "store.json.tmp");  // the save can't write its file
  a->Stop();
  // The save timer tries again, so nothing is lost yet: a warning, not an error.
  EXPECT_EQ(host.log.count({"WRN", "store.json"}), 1u) << host.log.text();
  EXPECT_EQ(host.log.count({"ERR"}), 0u) << host.log.text();
  EXPECT_EQ(host.log.text().find("MSG-CONTENT-17"), std::string::npos) << "message content logged";
  // The change is still pending and saved once the disk is usable again.
  fs::remove(a->dir / "store.json.tmp");
  host.timers.fireAll();
  EXPECT_TRUE(fs::is_regular_file(a->dir / "store.json"));
}

}  // namespace
}  // namespace mx
