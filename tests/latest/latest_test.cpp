/*
 * Checks how version texts are parsed and compared, how a release manifest is fetched and read,
 * and where its address comes from. Versions are compared by their three numbers, and a text that
 * does not parse is never newer nor older. The manifest cases share one fake service and one path:
 * the answer is replaced before each fetch, so a result belongs to the step set just before it.
 */
#include "latest/latest.h"

#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "support/envvar.h"
#include "support/fakeservice.h"

namespace brindel::latest {
namespace {

using testsupport::Answer;
using testsupport::FakeService;
using testsupport::Step;

TEST(Versions, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1.2.3", "1.2.3-40", false},      // the build mark never counts
      {"1.2.3", "1.2.2-900", true},
      {"1.10.0", "1.9.9", true},         // numbers, not text
      {"1.9.9", "1.10.0", false},
      {"2.0.0", "1.99.99", true},
      {"0.9.1-rc1", "0.9.0", true},
      {"1.2.3", "1.2.3", false},
      {"1.2", "0.0.1", false},           // two parts
      {"1.2.3.4", "0.0.1", false},       // four parts
      {"v1.2.3", "0.0.1", false},        // a letter before the first number
      {"1.0.x", "0.1.0", false},
      {"1..3", "0.0.1", false},
      {"1.0.0", "dev", false},
      {"99999999999999999999.0.0", "1.0.0", false},  // beyond 64 bits: not a number
  };
  // A side that does not parse makes the result false, on the left ("1.2") as on the right
  // ("dev"), so an unreadable version never prompts an update.
  for (const auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;

  // The numbers end at the first hyphen: the later "-4-5" is dropped whole, further hyphens
  // included.
  EXPECT_EQ(parse("1.2.3-4-5"), (std::array<uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(parse("0.0.0"), (std::array<uint64_t, 3>{0, 0, 0}));
  for (const char* bad : {"", "dev", "-1.2.3", "1.2.3 ", "+1.2.3", "1.2.-3"}) EXPECT_FALSE(parse(bad)) << bad;
}

TEST(Manifest, ReadingAndItsFailures) {
  FakeService srv;
  const std::string url = srv.base() + "/version.json";
  srv.on("GET /version.json", Answer::json({{"version", "1.2.0"}, {"date", "2026-02-01"}, {"notes", "Faster scans"}}));
  auto ok = latest(base::background(), url);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Info{"1.2.0", "2026-02-01", "Faster scans"}));

  struct Case {
    const char* what;
    Step step;
    std::string want;  // the whole message, or its start when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"not found", Step(404), url + ": 404 Not Found"},
      {"two parts", Step(Answer::json({{"version", "1.2"}})), url + ": no version"},
      {"four parts", Step(Answer::json({{"version", "1.2.3.4"}})), url + ": no version"},
      {"a letter first", Step(Answer::json({{"version", "v1.2.3"}})), url + ": no version"},
      {"no version", Step(Answer::json({{"date", "2026-02-01"}})), url + ": no version"},
      {"not JSON", Step(Answer::text(200, "<html>")), url + ": "},
      {"not an object", Step(Answer::json({1, 2, 3})), url + ": "},
      {"version of another type", Step(Answer::json({{"version", 123}})), url + ": version must be a text"},
      {"huge", Step::oversize(65 << 10), ""},
      {"cut connection", Step::cut(), ""},
  };
  for (const auto& c : cases) {
    // Replaces the answer for the same path, so the rows stay independent of their order.
    srv.script("GET /version.json", {c.step});
    auto r = latest(base::background(), url);
    ASSERT_FALSE(r) << c.what;
    const std::string msg = r.error().message();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.want)) << c.what << ": " << msg;
    } else if (!c.want.empty()) {
      // Rows with an empty want check just that the call fails, since the message is then not the
      // manifest reader's to fix.
      EXPECT_EQ(msg, c.want) << c.what;
    }
  }
  // A manifest just under the limit is still read.
  std::string padding(60 << 10, 'x');
  srv.on("GET /version.json", Answer::json({{"version", "1.2.0"}, {"notes", padding}}));
  EXPECT_TRUE(latest(base::background(), url));
}

TEST(Manifest, Address) {
  {
    // The inner block ends this object's life before the next one is made for the same variable.
    testsupport::EnvVar none("BRINDEL_RELEASE_MANIFEST", "");
    EXPECT_EQ(manifestURL(), "https://brindel.app/version.json");
  }
  testsupport::EnvVar env("BRINDEL_RELEASE_MANIFEST", "http://127.0.0.1:9/version.json");
  EXPECT_EQ(manifestURL(), "http://127.0.0.1:9/version.json");
}

}  // namespace
}  // namespace brindel::latest
