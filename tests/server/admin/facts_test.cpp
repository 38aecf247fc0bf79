// The install and machine facts of a usage batch: the bands' edges on a real database, the
// settings' words, the machine facts from their values and once per process, and cpuName.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "norm/caps.h"
#include "server/admin/detail/usage.h"
#include "server/admin/usage.h"
#include "server/core/app.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using namespace std::chrono_literals;

// Checks how a server's state becomes coarse "name=value" words. The helpers seed users, titles
// and media by plain SQL, and fact() picks one value out of the full list that usageFacts()
// builds: seven install facts, read anew from the database and settings, then seven machine facts.
// The machine facts are worked out once per process, so a test must not expect them to follow its
// own changes. The functions that turn single values into words are tried last, without an app.
struct Facts : ::testing::Test {
  brindel::testing::TempApp t{"facts", {.clockAt = base::fromUnixSeconds(1800000000)}};
  server::App& app = *t.app;
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    auto r = app.db->exec(sql, a...);
    // A failed statement marks the test as failed but does not stop it; the caller goes on with id
    // 0.
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // The "=" is part of the match, so a name that begins another name cannot pick the wrong fact. A
  // missing fact gives "?", which no test expects, and so shows up as a mismatch.
  std::string fact(const std::string& name) {
    for (const std::string& f : server::usageFacts(app))
      if (f.starts_with(name + "=")) return f.substr(name.size() + 1);
    return "?";
  }
  // Series and films take turns, so both kinds have to count: titles(99) makes 50 series and 49
  // films.
  void titles(int n) {
    for (int i = 0; i < n; ++i)
      exec("INSERT INTO works(kind, playable, created_at, updated_at) VALUES (?, 1, 0, 0)", i % 2 ? "movie" : "series");
  }
  // n media, the first `encoded` with an encoded video rendition.
  void media(int n, int encoded) {
    const int64_t store = exec("INSERT INTO stores(path, position, created_at) VALUES ('/nowhere', 0, 0)");
    for (int i = 0; i < n; ++i) {
      // The numbering starts at fp0 on each call, so call this once per test or the fingerprints
      // repeat.
      const std::string fp = "fp" + std::to_string(i);
      exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
      const int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp);
      if (i < encoded)
        for (int k = 0; k < 2; ++k)  // two renditions count once
          exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, width, height, created_at) "
               "VALUES (?, 'video', 0, ?, ?, 1, 'avc1', 320, 180, 0)",
               m, store, fp + "/" + std::to_string(k));
    }
  }
};

TEST_F(Facts, NoUsersAndNothingElse) {
  const auto f = server::usageFacts(app);
  ASSERT_EQ(f.size(), 14u);
  const std::vector<std::string> install(f.begin(), f.begin() + 7);
  // With no users the age falls into the oldest band and the accounts into the lowest, which thus
  // covers zero as well.
  EXPECT_EQ(install, (std::vector<std::string>{"installed=a year or more", "library=under 100", "accounts=1",
                                               "delivery=direct", "acquisitions=off", "connect=off", "jellyfin=no"}));
#if defined(__x86_64__)
  EXPECT_EQ(f[5 + 7], "system=linux amd64");
#endif
  // The same look at the file system as the expected value, so the test holds inside a container
  // and outside one.
  EXPECT_EQ(f[6 + 7], std::string("docker=") + (std::filesystem::exists("/.dockerenv") ? "yes" : "no"));
  EXPECT_EQ(f[0 + 7], "encoders=none") << "capabilities not known yet";
  EXPECT_EQ(f[1 + 7], "decoder=none");
}

TEST_F(Facts, InstalledAndAccounts) {
  const int64_t now = 1800000000;
  // 6.9 days are 596160 s, just short of the 604800 s of a week.
  exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'ann', 'Ann', 'admin', ?)",
       now - int64_t(6.9 * 86400));
  EXPECT_EQ(fact("installed"), "under a week");
  EXPECT_EQ(fact("accounts"), "1");
  exec("INSERT INTO users(id, username, name, role, created_at) VALUES (2, 'old', 'Old', 'user', ?)", now - 7 * 86400);
  // Exactly seven days already belong to the next band. The second user is the older one, so the
  // age comes from the earliest account and not from the first id.
  EXPECT_EQ(fact("installed"), "under a month");
  exec("INSERT INTO users(username, name, role, parent_id, created_at) VALUES ('kid', 'Kid', 'user', 1, 0)");
  EXPECT_EQ(fact("accounts"), "2\u20135") << "profiles are not accounts";
  // The profile's created_at of 0 counts for the age although the profile does not count as an
  // account.
  EXPECT_EQ(fact("installed"), "a year or more");
}

TEST_F(Facts, Library) {
  // Neither row may count: the film is not playable and an episode is no title of its own. If
  // either did, the 99 titles below would already reach 100.
  exec("INSERT INTO works(kind, playable, created_at, updated_at) VALUES ('movie', 0, 0, 0), ('episode', 1, 0, 0)");
  titles(99);
  EXPECT_EQ(fact("library"), "under 100");
  titles(1);
  EXPECT_EQ(fact("library"), "100\u2013999");
}

TEST_F(Facts, DeliveryMixed) {
  media(9, 8);
  // The line is nine tenths of the media: 8 * 10 = 80 against 9 * 9 = 81. Counting renditions
  // instead of media would give 16 for 9 files and call it encoded.
  EXPECT_EQ(fact("delivery"), "mixed") << "80 is below 81";
}

TEST_F(Facts, DeliveryEncoded) {
  // Exactly on the line: 9 * 10 = 90 against 10 * 9 = 90 is enough.
  media(10, 9);
  EXPECT_EQ(fact("delivery"), "encoded");
  // Renditions of another origin, obsolete or not of video do not count.
  exec("UPDATE stems SET obsolete = 1");
  EXPECT_EQ(fact("delivery"), "direct");
}

TEST_F(Facts, Settings) {
  ASSERT_TRUE(db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}}));
  ASSERT_TRUE(db::setSetting(*app.db, "connect", base::Json{{"token", "t"}}));
  ASSERT_TRUE(db::setSetting(*app.db, "jellyfin", base::Json{{"last", {{"users", 3}}}}));
  EXPECT_EQ(fact("acquisitions"), "on");
  EXPECT_EQ(fact("connect"), "on");
  EXPECT_EQ(fact("jellyfin"), "imported");
  // The rows stay but lose what counts: an empty token is no connection, and a Jellyfin address
  // without a "last" import is no import.
  ASSERT_TRUE(db::setSetting(*app.db, "connect", base::Json{{"token", ""}}));
  ASSERT_TRUE(db::setSetting(*app.db, "jellyfin", base::Json{{"url", "http://x"}}));
  // A setting of the wrong shape has to read as off and must not break the whole list.
  ASSERT_TRUE(db::setSetting(*app.db, "acquisitions", base::Json("not an object")));
  EXPECT_EQ(fact("connect"), "off");
  EXPECT_EQ(fact("jellyfin"), "no");
  EXPECT_EQ(fact("acquisitions"), "off");
}

TEST_F(Facts, MachineFactsOncePerProcess) {
  const std::vector<std::string> first = server::machine(app);
  // Capabilities found later change nothing of this process's facts.
  norm::Capabilities caps;
  // Worked out again, these would give "encoders=nvenc", so the comparison below would notice.
  caps.encoders = {{"h264_nvenc", true}};
  caps.hwDecode = "cuda";
  app.caps.store(std::make_shared<const norm::Capabilities>(caps));
  EXPECT_EQ(server::machine(app), first);
  EXPECT_EQ(first[0], "encoders=none");
  EXPECT_TRUE(first[2].starts_with("cpu=")) << first[2];
  EXPECT_NE(first[2], "cpu=") << "unknown at worst";
}

TEST(FactsOfValues, EncodersCoresMemory) {
  norm::Capabilities caps;
  // Two qsv encoders give one word, the words come sorted whatever the order here, libx264 is left
  // out as software, and h264_amf because it is marked false.
  caps.encoders = {{"h264_qsv", true}, {"hevc_qsv", true}, {"h264_nvenc", true}, {"libx264", true},
                   {"h264_amf", false}};
  EXPECT_EQ(server::encodersFact(&caps), "encoders=nvenc, qsv");
  EXPECT_EQ(server::encodersFact(nullptr), "encoders=none");
  caps.encoders = {{"libx264", true}};
  EXPECT_EQ(server::encodersFact(&caps), "encoders=none");
  struct {
    double cores;
    const char* want;
  } cores[] = {{1, "1\u20132"}, {2, "1\u20132"}, {3, "3\u20134"}, {8, "5\u20138"}, {9, "9\u201316"}, {17, "17+"}};
  for (auto& c : cores) EXPECT_EQ(server::coresFact(c.cores), std::string("cores=") + c.want) << c.cores;
  // A band starts at its exact size with no rounding: 16 GiB less 4096 bytes falls back to 8–15
  // GB.
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  struct {
    uint64_t bytes;
    const char* want;
  } mem[] = {{0, "under 4 GB"},        {4 * kGiB - 1, "under 4 GB"}, {4 * kGiB, "4\u20137 GB"},
             {16 * kGiB, "16\u201331 GB"}, {16 * kGiB - 4096, "8\u201315 GB"}, {64 * kGiB, "32 GB +"}};
  for (auto& m : mem) EXPECT_EQ(server::memoryFact(m.bytes), std::string("memory=") + m.want) << m.bytes;
}

TEST(FactsOfValues, CpuName) {
  // The marks (R) and (TM), the words CPU and Processor and the clock speed go, and runs of spaces
  // shrink to one; "8-Core" stays. A name made of marks alone ends up empty.
  struct {
    const char* model;
    const char* want;
  } cases[] = {
      {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel Core i7-8700"},
      {"AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 7 5800X 8-Core"},
      {"  Intel(R) Xeon(R)   Gold 6130 CPU  @ 2.10GHz", "Intel Xeon Gold 6130"},
      {"Neoverse-N1", "Neoverse-N1"},
      {"(TM)", ""},
  };
  for (auto& c : cases) EXPECT_EQ(server::cpuName(c.model), c.want) << c.model;
}

}  // namespace
