// Media fetch through the account's media cache: the cache's naming, modes and whole-file
// writes, a cached entry served while no E2EE client exists, the failures and their texts, which
// copy of a repeated message id counts, and the media type from the reference or the bytes.
#include "messenger/media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "account/account.h"
#include "base/mime_sniff.h"
#include "messenger/media_cache.h"
#include "messenger/media_in.h"
#include "store/store.h"
#include "tests/support/fake_account_host.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

const std::string kNoMedia = "Không có ảnh";
const std::string kJpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
// Bytes no sniffing rule knows, and binary (a NUL), so not text either.
const std::string kUnknownBinary("\x00\x01\x02\x03\xFE\xFD", 6);

std::shared_ptr<const WAMedia> ref(std::string mime) {
  return std::make_shared<const WAMedia>(WAMedia{"image", std::move(mime), "integral"});
}

Msg msg(std::string id, int64_t date, std::shared_ptr<const WAMedia> media) {
  Msg m;
  m.setId(id);
  m.Date = date;
  m.E2EE = true;
  m.setMedia(media.get());
  return m;
}

void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

TEST(MediaCache, NamesAreTheIdsBytesInLowerCaseHex) {
  struct Case {
    std::string id;
    std::string name;
  } cases[] = {
      {"m", "6d"},
      {"mid.$gAB", "6d69642e24674142"},
      // Whatever the id holds, the name is a plain file name inside the cache directory.
      {"../x", "2e2e2f78"},
      {"/", "2f"},
      {std::string("\x00\xff\x7f", 3), "00ff7f"},
      {"Đ", "c490"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaCacheName(c.id), c.name) << c.id;
}

// The owner-only modes: media_posix_test.cpp.
TEST(MediaCache, WritesWholeFilesAndIgnoresFailures) {
  test::TempDir tmp;
  const fs::path acc = tmp.path() / "acc" / "a";
  fs::create_directories(acc);

  cacheMedia(acc, "m", "first");
  cacheMedia(acc, "m", "second");  // nothing refreshes an entry, but a racing writer's bytes land
  EXPECT_EQ(readCachedMedia(acc, "m"), "second");
  EXPECT_EQ(entries(acc / "media"), std::vector<std::string>{"6d"});  // no side files left

  // An empty id has no entry: its name would be the directory itself.
  cacheMedia(acc, "", "bytes");
  EXPECT_EQ(readCachedMedia(acc, ""), std::nullopt);
  EXPECT_EQ(readCachedMedia(acc, "other"), std::nullopt);

  // A cache directory that can't be made: the write is dropped without a trace.
  const fs::path blocked = tmp.path() / "acc" / "b";
  fs::create_directories(blocked);
  writeBytes(blocked / "media", "a file where the directory goes");
  cacheMedia(blocked, "m", "bytes");
  EXPECT_EQ(readCachedMedia(blocked, "m"), std::nullopt);
  EXPECT_EQ(entries(blocked), std::vector<std::string>{"media"});
}

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override { open(false); }

  void open(bool instagram) {
    acc.reset();
    host = std::make_unique<test::FakeAccountHost>(tmp.path(), instagram);
    acc = Account::newAccount(*host, "a");
    ASSERT_TRUE(acc);
  }
  void addThread(const std::string& id, std::vector<Msg> msgs) {
    Store& st = acc->store();
    MutexLock l(st.mu);
    st.thread(id).Msgs = std::move(msgs);
  }
  void addHybrid(const std::string& fbKey, const std::string& secureId) {
    Store& st = acc->store();
    MutexLock l(st.mu);
    st.Hybrid[fbKey] = secureId;
  }
  fs::path cacheFile(const std::string& name) const { return acc->dir / "media" / name; }
  void cache(const std::string& name, const std::string& bytes) {
    fs::create_directories(acc->dir / "media");
    writeBytes(cacheFile(name), bytes);
  }
  Result<MediaBytes> fetch(const std::string& threadId, const std::string& msgId) {
    return messenger::media(*acc, Context::background(), threadId, msgId);
  }

  test::TempDir tmp;
  std::unique_ptr<test::FakeAccountHost> host;
  std::shared_ptr<Account> acc;
};

TEST_F(MediaTest, ACachedEntryIsServedWithoutAnyE2EEClient) {
  // The chat is a secure one that replaced an ordinary thread; the host still names it by the
  // ordinary key.
  addHybrid("100", "secure1");
  addThread("secure1", {msg("m", 10, ref("image/png"))});
  cache("6d", kJpeg);
  for (int i = 0; i < 2; ++i) {
    auto got = fetch("100", "m");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got->bytes, kJpeg);
    EXPECT_EQ(got->mime, "image/png");
  }
  EXPECT_EQ(readCachedMedia(acc->dir, "m"), kJpeg);  // served, never rewritten or removed
}

TEST_F(MediaTest, FailuresAndTheirTexts) {
  const std::string kNotLoaded = "Không tải được ảnh: chưa kết nối E2EE";
  struct Case {
    const char* name;
    bool instagram;
    std::string thread;
    std::string id;
    std::string error;
  } cases[] = {
      {"no such chat", false, "nope", "m1", kNoMedia},
      {"no such message", false, "t1", "zz", kNoMedia},
      {"a link, no reference", false, "t1", "photo", kNoMedia},
      // The Instagram media fetch is not there yet; without a reference both modes answer alike.
      {"a link, no reference (Instagram)", true, "t1", "photo", kNoMedia},
      {"no entry: download, which fails", false, "t1", "m1", kNotLoaded},
      {"an unreadable entry is only a miss", false, "t1", "m2", kNotLoaded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.instagram);
    Msg photo = msg("photo", 5, nullptr);
    photo.setPhoto("https://cdn.example/p.jpg");
    addThread("t1", {photo, msg("m1", 6, ref("image/jpeg")), msg("m2", 7, ref(""))});
    fs::create_directories(cacheFile("6d32"));  // m2's entry is a directory
    auto got = fetch(c.thread, c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    // A failed download leaves no entry behind.
    EXPECT_EQ(entries(acc->dir / "media"), std::vector<std::string>{"6d32"});
  }
}

TEST_F(MediaTest, TheNewestMessageWithTheIdCounts) {
  cache("6d", kJpeg);
  struct Case {
    const char* name;
    std::shared_ptr<const WAMedia> older, newer;
    std::string mime;  // empty: "Không có ảnh"
  } cases[] = {
      {"both with a reference", ref("image/png"), ref("video/mp4"), "video/mp4"},
      {"only the older has one", ref("image/png"), nullptr, ""},
      {"only the newer has one", nullptr, ref("audio/ogg"), "audio/ogg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addThread("t1", {msg("m", 1, c.older), msg("x", 2, ref("image/gif")), msg("m", 3, c.newer)});
    auto got = fetch("t1", "m");
    if (c.mime.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), kNoMedia);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->mime, c.mime);
    }
  }
}

TEST_F(MediaTest, TheTypeIsTheReferencesElseSniffedFromTheBytes) {
  struct Case {
    const char* name;
    std::string refMime;
    std::string bytes;
    std::string mime;
  } cases[] = {
      {"the reference wins over the bytes", "video/mp4", kJpeg, "video/mp4"},
      // Holds once base/mime_sniff.cpp implements the sniffing rules (its stub answers
      // application/octet-stream for everything).
      {"sniffed JPEG", "", kJpeg, "image/jpeg"},
      {"sniffed unknown binary", "", kUnknownBinary, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    addThread("t1", {msg("m", 1, ref(c.refMime))});
    cache("6d", c.bytes);
    auto got = fetch("t1", "m");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got->bytes, c.bytes);
    EXPECT_EQ(got->mime, c.mime);
  }
}

}  // namespace
}  // namespace mx
