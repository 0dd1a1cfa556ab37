// The media route's Instagram side without a network: a cached entry is served whatever its
// link, and links that may not be fetched are refused before anything is sent.
#include <gtest/gtest.h>

#include "messenger/media.h"
#include "messenger/media_cache.h"
#include "messenger/media_in.h"
#include "tests/account/ig_fixture.h"

namespace mx {
namespace {

// Each test seeds messages into thread "t1" of the fixture's account, then calls messenger::media
// with a thread and message id and checks the bytes and type, or the error text.
class IGMediaTest : public test::IGAccountTest {
 protected:
  void addMessage(const std::string& id, const std::string& kind, const std::string& photo,
                  const std::string& video = "", const std::string& audio = "") {
    // Held until return, so the thread lookup and the insertion happen under one lock, which is
    // free again before the test calls media.
    MutexLock l(acc->store().mu);
    Msg m;
    m.setId(id);
    m.setKind(kind);
    m.setPhoto(photo);
    m.setVideo(video);
    m.setAudio(audio);
    acc->store().addMsg(acc->store().thread("t1"), m);
  }
};

TEST_F(IGMediaTest, ACachedEntryNeedsNoDownload) {
  // Nothing listens for this host: only the cache can answer.
  addMessage("m1", "photo", "https://unreachable.cdninstagram.com/p.jpg");
  // The explicit length keeps all 10 bytes: the fifth is a NUL, where a plain C string would end
  // after 4.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
  cacheMedia(acc->dir, "m1", jpeg);
  auto got = messenger::media(*acc, Context::background(), "t1", "m1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got->bytes, jpeg);
  EXPECT_EQ(got->mime, "image/jpeg");
}

TEST_F(IGMediaTest, LinksThatAreNotFetched) {
  struct Case {
    const char* id;
    const char* kind;
    const char* photo;
    const char* video;
    const char* audio;
  };
  // Each row isolates one reason: audio even on a CDN host, plain http, the bare domain without a
  // subdomain, the domain as a mere prefix of another host, a foreign video link despite an
  // acceptable photo link, and no links at all.
  const Case cases[] = {
      {"a", "audio", "", "", "https://x.cdninstagram.com/a.m4a"},
      {"b", "photo", "http://x.cdninstagram.com/p.jpg", "", ""},
      {"c", "photo", "https://cdninstagram.com/p.jpg", "", ""},
      {"d", "photo", "https://x.cdninstagram.com.evil.test/p.jpg", "", ""},
      {"e", "video", "https://x.cdninstagram.com/p.jpg", "https://evil.test/v.mp4", ""},
      {"f", "", "", "", ""},
  };
  for (const auto& c : cases) {
    addMessage(c.id, c.kind, c.photo, c.video, c.audio);
    auto got = messenger::media(*acc, Context::background(), "t1", c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().text(), "Không có ảnh") << c.id;
  }
  EXPECT_EQ(messenger::media(*acc, Context::background(), "t1", "missing").error().text(),
            "Không có ảnh");
  // Message "a" exists in "t1" by now, so here it is the unknown thread that fails.
  EXPECT_EQ(messenger::media(*acc, Context::background(), "nope", "a").error().text(),
            "Không có ảnh");
}

}  // namespace
}  // namespace mx
