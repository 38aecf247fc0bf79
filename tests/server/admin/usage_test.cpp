// Usage reporting on a real App with its fake clock: what posts gather and what limits drop,
// the plays and when a send takes them, the sends against a fake endpoint on 127.0.0.1 (the
// statuses that count as delivered, the one retry, the waiting batch first), and the switch.
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "server/accounts/users.h"
#include "server/admin/detail/report.h"
#include "server/admin/detail/usage.h"
#include "server/admin/usage.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/logcapture.h"
#include "server/playback/playercaps.h"
#include "server/playback/plays.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "support/tempapp.h"
#include "usage/reader.h"

namespace {

using namespace brindel;
using namespace std::chrono_literals;
using server::UsagePost;
using testsupport::Answer;
using testsupport::Step;

UsagePost post(uint32_t tab, std::vector<std::string> s, std::vector<uint32_t> e, int64_t a = 0) {
  return UsagePost{.t = tab, .a = a, .d = 1, .p = 1, .l = "en", .s = std::move(s), .e = std::move(e)};
}

const base::SysTime kAt = base::fromUnixSeconds(1700000000);

TEST(UsagePosts, WhatDecodes) {
  struct {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"t":1,"a":0,"d":1,"p":1,"l":"en","s":[],"e":[1,2,3,4,5,6,7]})", false},  // 7 numbers
      {R"({"t":1,"a":0,"d":1,"p":1,"l":"en","s":[],"e":[]})", true},
      {R"({"t":1,"e":[0,1,1,0,0,0,5,2,1,2,0,0],"s":["/","Save"]})", true},
      {R"({"t":-1,"e":[]})", false},          // t is a u32
      {R"({"t":1,"d":300,"e":[]})", false},   // d is a byte
      {R"({"t":1,"s":[1],"e":[]})", false},   // texts only
      {R"({"t":1,"e":[1.5,0,0,0,0,0]})", false},
      {R"([1,2])", false},
      {R"({"t":1,)", false},
      {R"({"t":null,"e":null})", true},
  };
  for (auto& c : cases) EXPECT_EQ(server::readUsagePost(c.body).has_value(), c.ok) << c.body;
}

TEST(UsagePosts, SessionsEventsAndTexts) {
  server::UsageState st;
  const server::UsagePoster ann{.user = 11, .role = 1, .where = 1};
  // No events still makes the tab's session; its start is a seconds before now.
  ASSERT_TRUE(st.add(post(7, {}, {}, 5500), ann, kAt));
  // The same tab adds to it; position 9 of 3 texts and position 0 name nothing.
  ASSERT_TRUE(st.add(post(7, {"/home", "Save", "Dialog"}, {3, 2, 1, 2, 3, 9, 2000000, 0x107, 0, 1, 0, 0}), ann, kAt));
  // The same tab as another profile, and from the other side of the local-network line.
  ASSERT_TRUE(st.add(post(7, {"/home"}, {0, 1, 1, 0, 0, 0}), {.user = 12, .role = 3, .where = 1}, kAt));
  ASSERT_TRUE(st.add(post(7, {"/home"}, {0, 1, 1, 0, 0, 0}), {.user = 11, .role = 1, .where = 2}, kAt));
  // Texts are cut to 256 bytes, earlier where a character would be split.
  const std::string plain(300, 'a'), wide = std::string(255, 'b') + "\xC3\xA9" + "tail";
  ASSERT_TRUE(st.add(post(8, {plain, wide, ""}, {0, 1, 1, 2, 3, 0}), ann, kAt));
  auto b = st.take(false, kAt, "v");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->sessions.size(), 4u);
  const auto& first = b->sessions[0];
  EXPECT_EQ(first.user, 11u);
  EXPECT_EQ(first.tab, 7u);
  EXPECT_EQ(first.start, 1700000000 - 5);
  EXPECT_EQ(usagetest::text(*b, first.lang), "en");
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events[0].dt, 3u);
  EXPECT_EQ(first.events[0].kind, 2);
  EXPECT_EQ(usagetest::text(*b, first.events[0].page), "/home");
  EXPECT_EQ(usagetest::text(*b, first.events[0].ctl), "Save");
  EXPECT_EQ(usagetest::text(*b, first.events[0].ctx), "Dialog");
  EXPECT_EQ(first.events[0].val, 0u) << "position 9 of 3";
  EXPECT_EQ(first.events[1].dt, 864000u) << "at most a day";
  EXPECT_EQ(first.events[1].kind, 7) << "the low 8 bits";
  EXPECT_EQ(first.events[1].page, 0u) << "position 0";
  EXPECT_EQ(b->sessions[1].user, 12u);
  EXPECT_EQ(b->sessions[1].role, 3);
  EXPECT_EQ(b->sessions[2].where, 2);
  // Each text once in the table.
  EXPECT_EQ(std::count(b->strings.begin(), b->strings.end(), "/home"), 1);
  const auto& cut = b->sessions[3].events[0];
  EXPECT_EQ(usagetest::text(*b, cut.page), std::string(256, 'a'));
  EXPECT_EQ(usagetest::text(*b, cut.ctl), std::string(255, 'b'));
  EXPECT_EQ(cut.ctx, 0u) << "an empty text";
  // After a take the same tab starts a new session with a new start.
  ASSERT_TRUE(st.add(post(7, {}, {}), ann, kAt + 1h));
  auto next = st.take(false, kAt + 1h, "v");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->sessions.size(), 1u);
  EXPECT_EQ(next->sessions[0].start, 1700000000 + 3600);
  EXPECT_FALSE(st.take(false, kAt + 2h, "v")) << "nothing gathered: no batch";
}

TEST(UsagePosts, OverALimitTheWholePostIsDropped) {
  server::UsageState st;
  const server::UsagePoster who{.user = 1};
  std::vector<uint32_t> many(6 * 49999, 0);
  ASSERT_TRUE(st.add(post(1, {}, many), who, kAt));
  EXPECT_FALSE(st.add(post(1, {}, std::vector<uint32_t>(12, 0)), who, kAt)) << "50001 events";
  EXPECT_TRUE(st.add(post(1, {}, std::vector<uint32_t>(6, 0)), who, kAt)) << "50000 events";
  EXPECT_FALSE(st.add(post(2, {}, std::vector<uint32_t>(6, 0)), who, kAt));
  EXPECT_EQ(st.count().events, 50000u);
  EXPECT_EQ(st.count().sessions, 1u) << "a dropped post makes no session";
  ASSERT_TRUE(st.take(false, kAt, "v"));

  // Texts: the table with the post's texts and one more (its language) within 4032.
  std::vector<std::string> texts;
  for (int i = 0; i < 4029; ++i) texts.push_back("t" + std::to_string(i));
  ASSERT_TRUE(st.add(post(1, texts, {}), who, kAt));
  EXPECT_FALSE(st.add(post(1, {"x", "y"}, {}), who, kAt));
  EXPECT_TRUE(st.add(post(1, {"x"}, {}), who, kAt));
  ASSERT_TRUE(st.take(false, kAt, "v"));

  for (uint32_t tab = 0; tab < 5000; ++tab) ASSERT_TRUE(st.add(post(tab, {}, {}), who, kAt));
  EXPECT_FALSE(st.add(post(5000, {}, {}), who, kAt)) << "a 5001st session";
  EXPECT_TRUE(st.add(post(4999, {}, {0, 1, 0, 0, 0, 0}), who, kAt)) << "a known tab";
  ASSERT_TRUE(st.take(false, kAt, "v"));
  EXPECT_TRUE(st.add(post(5000, {}, {}), who, kAt)) << "the limits hold until the next batch";
}

struct UsageRig {
  testsupport::FakeService srv;
  testsupport::EnvVar env{"BRINDEL_CONNECT_API", srv.base() + "/"};
  brindel::testing::TempApp t{"usage"};
  server::App& app = *t.app;
  UsageRig() { srv.on("POST /v1/usage", Answer::text(202, "")); }
  server::UsageConf on() {
    auto c = server::switchUsage(app, true);
    EXPECT_TRUE(c);
    return c.value_or(server::UsageConf{});
  }
  void gather(uint32_t tab) {
    ASSERT_TRUE(server::usageOf(app).add(post(tab, {"/home"}, {0, 1, 1, 0, 0, 0}), {.user = 5}, app.clock->now()));
  }
  void send(bool final = false) { server::usageSendIn(app, base::background(), 10s, final); }
  std::vector<testsupport::Seen> sent() { return srv.requests("/v1/usage"); }
};

TEST(UsageSends, TheRequestAndTheSwitch) {
  UsageRig r;
  // Off: nothing is gathered and nothing leaves.
  EXPECT_EQ(r.app.usage->conf.load(), nullptr);
  EXPECT_FALSE(server::usageSettings(r.app).on);
  r.send(true);
  EXPECT_EQ(r.srv.log().size(), 0u);
  libtest::LogCapture logs;
  const auto conf = r.on();
  EXPECT_EQ(logs.with("Sending how the interface is used to Brindel's usage service: on").size(), 1u);
  ASSERT_EQ(conf.id.size(), 32u);
  EXPECT_EQ(conf.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(conf.salt.size(), 43u);
  r.gather(1);
  r.send();
  auto seen = r.sent();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("Brindel-Usage-Server"), conf.id);
  auto b = usagetest::read(usagetest::gunzip(seen[0].body));
  EXPECT_EQ(b.version, server::versionText());
  ASSERT_EQ(usagetest::facts(b).size(), 14u);
  EXPECT_TRUE(usagetest::facts(b)[0].starts_with("installed="));
  EXPECT_EQ(usagetest::facts(b)[13].substr(0, 7), "docker=");
  // The secrets are in no log line, and the diagnostic report masks both.
  const auto masked = server::storedSecrets(r.app);
  for (const std::string& secret : {conf.id, conf.salt}) {
    EXPECT_TRUE(logs.with(secret).empty());
    EXPECT_NE(std::find(masked.begin(), masked.end(), secret), masked.end());
  }
  // Off and on again: what was gathered before is forgotten, the id and salt stay.
  r.gather(2);
  ASSERT_TRUE(server::switchUsage(r.app, false));
  EXPECT_EQ(logs.with("Sending how the interface is used to Brindel's usage service: off").size(), 1u);
  r.send(true);
  EXPECT_EQ(r.sent().size(), 1u);
  const auto again = r.on();
  EXPECT_EQ(again.id, conf.id);
  EXPECT_EQ(again.salt, conf.salt);
  r.send(true);
  EXPECT_EQ(r.sent().size(), 1u) << "nothing gathered before the switch";
  // The stored setting, read by a new App.
  base::Json stored;
  ASSERT_TRUE(db::getSetting(*r.app.db, "usage", stored));
  EXPECT_EQ(stored, (base::Json{{"on", true}, {"id", conf.id}, {"salt", conf.salt}}));
}

TEST(UsageSends, WhatIsRetried) {
  struct {
    int status;
    bool retried;
  } cases[] = {{404, false}, {400, false}, {429, true}, {503, true}, {500, true}, {202, false}};
  for (auto& c : cases) {
    UsageRig r;
    r.on();
    r.srv.script("POST /v1/usage", {Step(c.status), Step(503)});
    r.gather(1);
    r.send();
    ASSERT_EQ(r.sent().size(), 1u) << c.status;
    // The next run, with nothing gathered, sends the waiting batch only: failing again, it is dropped.
    r.send();
    ASSERT_EQ(r.sent().size(), c.retried ? 2u : 1u) << c.status;
    if (c.retried) {
      EXPECT_EQ(r.sent()[1].body, r.sent()[0].body) << c.status;
    }
    r.send();
    EXPECT_EQ(r.sent().size(), c.retried ? 2u : 1u) << c.status << ": a batch is tried twice at most";
  }
}

TEST(UsageSends, TheWaitingBatchGoesFirstAndNoAnswerFails) {
  UsageRig r;
  r.on();
  r.srv.script("POST /v1/usage", {Step::cut()});
  r.gather(1);
  libtest::LogCapture logs;
  console::setDebug(true);
  r.send();
  console::setDebug(false);
  EXPECT_EQ(logs.with("The usage of the interface could not be sent to Brindel's usage service (").size(), 1u);
  ASSERT_EQ(r.sent().size(), 1u);
  const std::string first = r.sent()[0].body;
  r.gather(2);
  r.send();
  auto seen = r.sent();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].body, first);
  auto b = usagetest::read(usagetest::gunzip(seen[2].body));
  ASSERT_EQ(b.sessions.size(), 1u);
  EXPECT_EQ(b.sessions[0].tab, 2u);
  EXPECT_FALSE(r.app.usage->count().waiting);
}

TEST(UsagePlays, WhenASendTakesThem) {
  UsageRig r;
  const auto conf = r.on();
  auto caps = std::make_shared<server::ClientCaps>();
  caps->video = {"avc1", "hvc1"};
  caps->audio = {"mp4a", "ec-3"};
  caps->hdr = true;
  caps->hdrTypes = std::vector<std::string>{"HLG"};
  caps->maxHeight = 1080;
  server::User viewer;
  viewer.id = 2;
  viewer.role = "user";
  viewer.kids = true;
  auto s1 = server::newSession(r.app, 2, 1, "stream", {server::withLocal(true)}, caps);
  auto s2 = server::newSession(r.app, 2, 1, "stream", {}, caps);
  auto s3 = server::newSession(r.app, 2, 1, "stream", {}, caps);
  // s1 played 20 s and served 2 MB, s2 ended, s3 goes quiet.
  s1->setHead(false, false, 0, 5);
  r.t.clock.advance(20s);
  s1->setHead(false, false, 20, 5);
  s1->setShown(720, -1, 2, "aggressive", 1.25);
  s1->serve(720, 15);
  s1->serve(360, 5);
  s1->bytes.store(2000000);
  server::usagePlay(r.app, *s1, viewer, {.device = 2, .app = 1, .link = 5000, .first = 800, .rtt = -3});
  server::usagePlay(r.app, *s2, viewer, {.ended = true});
  server::usagePlay(r.app, *s3, viewer, {});
  r.t.clock.advance(29min);
  server::usagePlay(r.app, *s1, viewer, {.device = 2, .app = 1, .link = 5000, .first = 800, .rtt = -3});
  r.send();
  ASSERT_EQ(r.sent().size(), 1u);
  auto b = usagetest::read(usagetest::gunzip(r.sent()[0].body));
  ASSERT_EQ(b.plays.size(), 1u) << "only the ended play";
  EXPECT_EQ(b.plays[0].start, base::unixSeconds(s2->started));
  // Quiet for more than 30 minutes: s3 goes, s1 (reported 2 minutes ago) stays.
  r.t.clock.advance(2min);
  r.send();
  ASSERT_EQ(r.sent().size(), 2u);
  b = usagetest::read(usagetest::gunzip(r.sent()[1].body));
  ASSERT_EQ(b.plays.size(), 1u);
  EXPECT_EQ(b.plays[0].start, base::unixSeconds(s3->started));
  // At shutdown every play goes.
  r.send(true);
  ASSERT_EQ(r.sent().size(), 3u);
  b = usagetest::read(usagetest::gunzip(r.sent()[2].body));
  ASSERT_EQ(b.plays.size(), 1u);
  const auto& p = b.plays[0];
  EXPECT_EQ(p.user, server::usageUser(conf, 2));
  EXPECT_EQ(p.device, 2);
  EXPECT_EQ(p.app, 1);
  EXPECT_EQ(p.role, 3);
  EXPECT_EQ(p.where, 1);
  EXPECT_EQ(p.drive, 2);
  EXPECT_EQ(p.watched, 20u);
  EXPECT_EQ(p.cuts, 2u);
  EXPECT_EQ(p.cutTenths, 12u);
  EXPECT_EQ(p.kbps, 800u);  // 2 MB × 8 / 1000 / 20 s
  EXPECT_EQ(p.link, 5000u);
  EXPECT_EQ(p.first, 800u);
  EXPECT_EQ(p.rtt, 0u);
  EXPECT_EQ(p.height, 720u);
  EXPECT_EQ(p.share, 75u);
  EXPECT_EQ(p.screen, 1080u);
  EXPECT_EQ(p.can, 1u | 2u | 16u | 64u);
  EXPECT_EQ(p.best, 0u) << "no plan";
  EXPECT_EQ(p.codec, 0u);
  // A late report of a play already taken changes nothing for 24 h.
  server::usagePlay(r.app, *s1, viewer, {.ended = true});
  EXPECT_EQ(r.app.usage->count().plays, 0u);
  r.t.clock.advance(25h);
  r.send();  // forgets the ids taken more than 24 h ago
  server::usagePlay(r.app, *s1, viewer, {.ended = true});
  EXPECT_EQ(r.app.usage->count().plays, 1u);
}

TEST(UsagePlays, CanBits) {
  struct {
    std::vector<std::string> video, audio;
    bool hdr;
    std::optional<std::vector<std::string>> types;
    bool surround, pass;
    uint32_t want;
  } cases[] = {
      {{"avc1"}, {}, false, std::nullopt, false, false, 1},
      {{"av01", "hev1"}, {}, false, std::nullopt, false, false, 4},
      {{"hvc1"}, {"ec-3"}, true, std::nullopt, true, true, 2 | 8 | 16 | 64 | 128 | 256},
      {{}, {}, true, std::vector<std::string>{}, false, false, 0},  // an empty list holds nothing
      {{}, {}, true, std::vector<std::string>{"Dolby Vision", "HDR10"}, false, false, 8 | 32},
      {{}, {}, false, std::vector<std::string>{"Dolby Vision"}, false, false, 0},
  };
  for (auto& c : cases) {
    server::ClientCaps caps;
    caps.video = c.video;
    caps.audio = c.audio;
    caps.hdr = c.hdr;
    caps.hdrTypes = c.types;
    caps.surround = c.surround;
    caps.pass = c.pass;
    EXPECT_EQ(server::usageCan(caps), c.want) << c.want;
  }
}

TEST(UsagePlays, Pseudonyms) {
  server::UsageConf a{.on = true, .id = "x", .salt = "salt-one"}, b{.on = true, .id = "x", .salt = "salt-two"};
  EXPECT_EQ(server::usageUser(a, 7), server::usageUser(a, 7));
  EXPECT_NE(server::usageUser(a, 7), server::usageUser(a, 8));
  EXPECT_NE(server::usageUser(a, 7), server::usageUser(b, 7));
  // HMAC-SHA256 under the salt's bytes over the id as 8 bytes little-endian, the first 4 read little-endian.
  const char id[8] = {7, 0, 0, 0, 0, 0, 0, 0};
  const auto mac = base::hmacSHA256("salt-one", std::string_view(id, 8));
  EXPECT_EQ(server::usageUser(a, 7), uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 |
                                         uint32_t(mac[3]) << 24);
}

}  // namespace
