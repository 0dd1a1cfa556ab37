// Which media links the Instagram fetch follows: only https hosts under a CDN domain, and none
// that another URL reader could take for a different host.
#include "ig/cdn_link.h"

#include <gtest/gtest.h>

namespace mx::ig {
namespace {

// Written without a leading dot, yet a host must be a real subdomain: x.fbcdn.net passes, while
// cdninstagram.com itself and evilcdninstagram.com, which merely ends in the same letters, do not.
const std::vector<std::string> kCdnDomains = {"cdninstagram.com", "fbcdn.net"};

TEST(CdnLink, AllowList) {
  struct Case {
    const char* url;
    const char* host;  // null: refused
    // Cases that leave the port out expect the https default.
    int port = 443;
  };
  // The backslash case shows why odd links are refused and not repaired: a browser reads "\" as
  // "/" and goes to scontent.cdninstagram.com, while a reader that splits at "@" goes to evil.com.
  // Ports must be whole numbers from 1 to 65535, so 0, 99999, an empty port and 443x fail.
  const Case cases[] = {
      {"https://scontent.cdninstagram.com/v/t51/1.jpg?x=1", "scontent.cdninstagram.com"},
      {"https://a.b.fbcdn.net/v.mp4", "a.b.fbcdn.net"},
      {"HTTPS://SCONTENT-HKG4-1.CDNINSTAGRAM.COM/p.jpg", "scontent-hkg4-1.cdninstagram.com"},
      {"https://scontent.cdninstagram.com:8443/p.jpg", "scontent.cdninstagram.com", 8443},
      {"https://x.fbcdn.net", "x.fbcdn.net"},
      {"http://scontent.cdninstagram.com/p.jpg", nullptr},
      {"https://cdninstagram.com/p.jpg", nullptr},  // the bare domain
      {"https://evilcdninstagram.com/p.jpg", nullptr},
      {"https://scontent.cdninstagram.com.evil.com/p.jpg", nullptr},
      {"https://scontent.cdninstagram.com./p.jpg", nullptr},
      {"https://user@scontent.cdninstagram.com/p.jpg", nullptr},
      {"https://evil.com@scontent.cdninstagram.com/p.jpg", nullptr},
      {"https://scontent.cdninstagram.com\\@evil.com/p.jpg", nullptr},
      {"https://scontent%2Ecdninstagram.com/p.jpg", nullptr},
      {"https://127.0.0.1/p.jpg", nullptr},
      {"https://[::1]/p.jpg", nullptr},
      {"https://a..cdninstagram.com/p.jpg", nullptr},
      {"https://scontent.cdninstagram.com:0/p.jpg", nullptr},
      {"https://scontent.cdninstagram.com:99999/p.jpg", nullptr},
      {"https://scontent.cdninstagram.com:/p.jpg", nullptr},
      {"https://scontent.cdninstagram.com:443x/p.jpg", nullptr},
      {"https://scon tent.cdninstagram.com/p.jpg", nullptr},
      {"https://scontent.cdninstagram.com/p\n.jpg", nullptr},
      {"//scontent.cdninstagram.com/p.jpg", nullptr},
      {"scontent.cdninstagram.com/p.jpg", nullptr},
      {"", nullptr},
      {"javascript:alert(1)", nullptr},
  };
  for (const auto& c : cases) {
    auto link = cdnLink(c.url, kCdnDomains);
    if (!c.host) {
      EXPECT_FALSE(link) << c.url;
      // A refused link has no host or port to compare.
      continue;
    }
    ASSERT_TRUE(link) << c.url;
    // The host comes back in lower case and without its port, ready to be compared or connected
    // to.
    EXPECT_EQ(link->host, c.host) << c.url;
    EXPECT_EQ(link->port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace mx::ig
