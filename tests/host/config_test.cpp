/*
 * Checks how settings are read from named variables, when the program needs its own DNS resolver,
 * and which cached media entries are pruned by age. The settings cases go through configFrom,
 * which puts a map in place of the environment, so a case depends only on the variables it lists.
 * The pruning case builds its tree in a temporary directory and passes the current time in, which
 * lets it test the age limit to the second.
 */
#include "host/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/dns.h"
#include "host/media_prune.h"
#include "host/resolver_setup.h"
#include "tests/support/temp_dir.h"

namespace mx {
namespace {

namespace fs = std::filesystem;

// A variable that is not in the map reads as an empty string, so the defaults checked below are
// what readConfig makes of empty values.
Config configFrom(std::map<std::string, std::string> vars) {
  return readConfig([&](const char* n) {
    auto it = vars.find(n);
    return it == vars.end() ? std::string() : it->second;
  });
}

// Switches need the exact value: other case, a trailing space or "01" leaves them off. An unknown
// log level falls back to info.
TEST(Config, DefaultsAndExactMatches) {
  Config d = configFrom({});
  EXPECT_EQ(d.logLevel, LogLevel::kInfo);
  EXPECT_EQ(d.dataDir, fs::path("data"));
  EXPECT_EQ(d.port, "8013");
  EXPECT_FALSE(d.instagram);
  EXPECT_FALSE(d.exitOnStdinEof);
  EXPECT_EQ(d.eventURL, "");

  for (const char* v : {"Instagram", "instagram ", "INSTAGRAM", "ig"}) {
    EXPECT_FALSE(configFrom({{"MX_PLATFORM", v}}).instagram) << v;
  }
  EXPECT_TRUE(configFrom({{"MX_PLATFORM", "instagram"}}).instagram);
  for (const char* v : {"true", "yes", "1 ", "01"}) {
    EXPECT_FALSE(configFrom({{"EXIT_ON_STDIN_EOF", v}}).exitOnStdinEof) << v;
  }
  EXPECT_TRUE(configFrom({{"EXIT_ON_STDIN_EOF", "1"}}).exitOnStdinEof);
  EXPECT_EQ(configFrom({{"LOG_LEVEL", "loud"}}).logLevel, LogLevel::kInfo);
  EXPECT_EQ(configFrom({{"LOG_LEVEL", "debug"}}).logLevel, LogLevel::kDebug);
  EXPECT_EQ(configFrom({{"DATA_DIR", "/x/y"}, {"MESSENGER_PORT", "9000"}}).port, "9000");
}

TEST(Config, InstagramMediaSettings) {
  Config d = configFrom({});
  EXPECT_EQ(d.igMedia.cdnDomains, (std::vector<std::string>{"cdninstagram.com", "fbcdn.net"}));
  EXPECT_EQ(d.igMedia.siteRoot, "https://www.instagram.com/");
  EXPECT_EQ(d.igMedia.caFile, "");
  EXPECT_EQ(d.igMedia.hostRoutes, "");
  Config c = configFrom({{"MX_IG_CDN_DOMAINS", "cdn.test,,media.test"},
                         {"MX_IG_SITE_ROOT", "https://site.test/"},
                         {"MX_TEST_CA_FILE", "/tmp/ca.pem"},
                         {"MX_TEST_HOST_ROUTES", "*.cdn.test=127.0.0.1:8443"}});
  // A given list replaces the default domains instead of adding to them, and the empty item
  // between the two commas is dropped.
  EXPECT_EQ(c.igMedia.cdnDomains, (std::vector<std::string>{"cdn.test", "media.test"}));
  EXPECT_EQ(c.igMedia.siteRoot, "https://site.test/");
  EXPECT_EQ(c.igMedia.caFile, "/tmp/ca.pem");
  EXPECT_EQ(c.igMedia.hostRoutes, "*.cdn.test=127.0.0.1:8443");
}

TEST(Dns, ServerListSplitAndTrimmed) {
  // Items are trimmed before empty ones are dropped; the last item is a lone space and goes only
  // for that reason.
  EXPECT_EQ(splitDnsServers(" 1.1.1.1:53 ,9.9.9.9:53,, "),
            (std::vector<std::string>{"1.1.1.1:53", "9.9.9.9:53"}));
  EXPECT_TRUE(splitDnsServers("").empty());
}

// On Windows the answer is no, even with servers set. Elsewhere either a missing resolv.conf or a
// given server list is enough.
TEST(Dns, OwnResolverCondition) {
  struct Case {
    bool resolvConf, serversSet, windows, want;
  };
  const Case cases[] = {
      {true, false, false, false}, {false, false, false, true}, {true, true, false, true},
      {false, true, true, false},  {false, false, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(needOwnResolver(c.resolvConf, c.serversSet, c.windows), c.want)
        << c.resolvConf << c.serversSet << c.windows;
  }
}

TEST(Dns, UnreachableServersGiveAnErrorNotAHang) {
  // Nothing answers DNS on this loopback port; the lookup fails after its time-out.
  auto r = lookupHost(Context::background(), {"127.0.0.1:1"}, "example.invalid", kDnsServerTimeout);
  EXPECT_FALSE(r.ok());
}

TEST(MediaPrune, RemovesOnlyEntriesStrictlyOlderThanMaxAge) {
  test::TempDir tmp;
  auto media = tmp.path() / "acc" / "a1" / "media";
  fs::create_directories(media / "full_dir");  // new; an old one: config_posix_test.cpp
  // Whole seconds: some systems keep no finer file times (mingw's sets them via utime).
  auto now = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
  const auto week = std::chrono::seconds(7 * 24 * 3600);
  // Creates the file if needed and sets its time last, since writing would reset it.
  auto touch = [&](const fs::path& p, fs::file_time_type t) {
    if (!fs::exists(p)) std::ofstream(p) << "x";
    fs::last_write_time(p, t);
  };
  // An age equal to the limit stays; one second more is removed.
  touch(media / "exactly_week", now - week);
  touch(media / "week_and_second", now - week - std::chrono::seconds(1));
  touch(media / "fresh", now);
  touch(media / "full_dir" / "inner", now);
  // Two weeks old but outside the media directory, so its age must not matter.
  touch(tmp.path() / "acc" / "a1" / "old_not_media", now - week * 2);

  pruneMediaCache(tmp.path(), week, now);
  EXPECT_TRUE(fs::exists(media / "exactly_week"));
  EXPECT_FALSE(fs::exists(media / "week_and_second"));
  EXPECT_TRUE(fs::exists(media / "fresh"));
  EXPECT_TRUE(fs::exists(media / "full_dir"));
  EXPECT_TRUE(fs::exists(tmp.path() / "acc" / "a1" / "old_not_media"));
  pruneMediaCache(tmp.path() / "missing", week, now);  // no error
}

}  // namespace
}  // namespace mx
