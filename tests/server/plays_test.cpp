// Play tokens and play sessions: the token's checks in order, the registry's ends, reports
// and sweeps, its lock order, and the ended playbacks kept across a restart.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "base/base64.h"
#include "db/db.h"
#include "server/core/app.h"
#include "server/playback/plays.h"
#include "server/playback/token.h"
#include "support/tempapp.h"

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace plays_test {
namespace {

// Signs every raw token below and is the key parseToken is given, so a refusal comes from the
// token's form or time and not from a wrong key.
const std::string kSecret(32, 'k');
// Equal to the expiry written in the hand-made payloads below, so parsing at kNow is the last
// second that passes and kNow + 1 the first that fails.
constexpr int64_t kNow = 1700000000;

// A token over any payload, signed correctly (or with a MAC of macLen bytes).
std::string rawToken(std::string_view payload, size_t macLen = 18) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sum, &n);
  // SHA-256 gives 32 bytes, so lengths of 17, 18 and 19 are all true prefixes of the right MAC.
  // The 17 and 19 byte cases can therefore be refused only for their length. The zero filling
  // below matters only for a macLen above 32.
  std::string mac(reinterpret_cast<const char*>(sum), std::min<size_t>(macLen, n));
  while (mac.size() < macLen) mac += '\0';
  return base::base64Raw(payload, true) + "." + base::base64Raw(mac, true);
}

// The result differs from the input at that place and stays within the base64 alphabet, so the
// changed token still decodes and it is the MAC that must refuse it. The position must lie inside
// the string.
std::string flip(std::string s, size_t at) {
  s[at] = s[at] == 'A' ? 'B' : 'A';
  return s;
}

TEST(PlayToken, SignedTokenParsesBackWithTheLoginCut) {
  server::PlayToken t{.user = 7, .media = 42, .session = 1700000000123, .exp = kNow + 86400, .kind = "p",
                      .login = std::string(64, 'a'), .slot = 3, .part = 2};
  std::string text = server::signToken(kSecret, t);
  // The MAC half is 18 bytes, 144 bits, which at 6 bits a character is exactly 24 characters with
  // none left partly used.
  EXPECT_EQ(text.substr(text.find('.') + 1).size(), 24u);
  auto back = server::parseToken(kSecret, text, kNow);
  ASSERT_TRUE(back);
  // Signing writes only the first 16 of the login's 64 characters, so the expected token is cut
  // the same way before the comparison of all fields.
  t.login = std::string(16, 'a');
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(server::parseToken(std::string(32, 'j'), text, kNow)) << "another server's secret";
}

TEST(PlayToken, ChecksRefuseInTheirOrder) {
  std::string good = rawToken("p.1.2.3.1700000000.abcdefabcdefabcd.4.5");
  // The same payload without its last two numbers. They are optional only as a pair: 6 and 8
  // fields parse, while 7 and 9 are refused below.
  std::string six = rawToken("p.1.2.3.1700000000.abcdefabcdefabcd");
  size_t dot = good.find('.');
  // A payload of 37 bytes leaves 4 unused bits in the last character of its half.
  std::string odd = rawToken("p.1.2.3.1700000000.abcdefabcdefab.4.5");  // 37 bytes: 2 spare bits
  size_t oddDot = odd.find('.');
  std::string oddLast = odd;
  {
    // The last character of the payload half, just before the dot. 36 of the 37 bytes fill 48
    // characters; the last byte, '5' (00110101), takes two more, 001101 and 010000, whose final
    // four bits carry nothing. The character is thus Q, and the step below makes it R. A canonical
    // ending has those bits at zero, so the index is a multiple of 16 and adding one stays inside
    // the alphabet.
    char& c = oddLast[oddDot - 1];
    std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    c = alpha[alpha.find(c) + 1];  // the same bytes, the unused low bit set
  }
  // The field cases carry a correct MAC, so that only the check they name can refuse them. The
  // number out of range is one more than the largest int64_t. The non-canonical text decodes to
  // the very bytes that were signed, so its MAC matches and the spelling alone must refuse it;
  // otherwise one token would have several texts. Its canonical twin shows that the payload itself
  // is accepted.
  struct C {
    const char* what;
    std::string text;
    int64_t now;
    bool ok;
  } cases[] = {
      {"8 fields", good, kNow, true},
      {"6 fields", six, kNow, true},
      {"7 fields", rawToken("p.1.2.3.1700000000.abc.4"), kNow, false},
      {"9 fields", rawToken("p.1.2.3.1700000000.abc.4.5.6"), kNow, false},
      {"MAC of 17 bytes", rawToken("p.1.2.3.1700000000.abc", 17), kNow, false},
      {"MAC of 19 bytes", rawToken("p.1.2.3.1700000000.abc", 19), kNow, false},
      {"payload changed", flip(good, 2), kNow, false},
      {"MAC changed", flip(good, good.size() - 3), kNow, false},
      {"expiry is now", good, kNow, true},
      {"a second later", good, kNow + 1, false},
      {"padding", good + "=", kNow, false},
      {"plus", good.substr(0, dot) + "." + "+" + good.substr(dot + 2), kNow, false},
      {"slash", good.substr(0, dot - 1) + "/" + good.substr(dot), kNow, false},
      {"non-canonical last character", oddLast, kNow, false},
      {"canonical twin", odd, kNow, true},
      {"empty kind", rawToken(".1.2.3.1700000000.abc.4.5"), kNow, false},
      {"number out of range", rawToken("p.9223372036854775808.2.3.1700000000.abc"), kNow, false},
      {"negative numbers parse", rawToken("p.-1.2.3.1700000000.abc"), kNow, true},
      {"not a number", rawToken("p.1x.2.3.1700000000.abc"), kNow, false},
      {"no dot", base::base64Raw("p.1.2.3.1700000000.abc", true), kNow, false},
      {"no dot in the payload", rawToken("p"), kNow, false},
      {"empty", "", kNow, false},
  };
  for (const auto& c : cases) EXPECT_EQ(server::parseToken(kSecret, c.text, c.now).has_value(), c.ok) << c.what;
}

TEST(PlayToken, ShownInLogsByItsFirstEightCharacters) {
  EXPECT_EQ(server::tokenShown("cC4xLjIuMy4xNzAwMDAwMDAw.abcdef"), "cC4xLjIu");
}

using brindel::testing::TempApp;

// The App keeps the tokens it verified; what it kept still expires, and stands only under the
// secret that verified it.
TEST(PlayToken, AVerifiedTokenStillExpiresAndNeedsItsSecret) {
  TempApp t("plays-tokens");
  auto& a = *t.app;
  // No expiry is given: this overload takes secret and time from the App, and the last step of the
  // test shows the token ending after kTokenSeconds.
  const std::string text = server::signToken(a, server::PlayToken{.user = 7, .media = 42, .session = 9, .kind = "p"});
  // The first use verifies the token and the second meets what the App kept, so both ways must
  // give the same fields.
  for (int i = 0; i < 2; ++i) {
    auto back = server::parseToken(a, text);
    ASSERT_TRUE(back) << "use " << i;
    EXPECT_EQ(back->media, 42);
  }
  // Altered texts are tried while the good one is kept, so a kept token must not answer for a text
  // that merely resembles it.
  EXPECT_FALSE(server::parseToken(a, flip(text, 2))) << "its payload changed";
  EXPECT_FALSE(server::parseToken(a, flip(text, text.size() - 3))) << "its MAC changed";

  // The secret is put back afterwards to show that the refusal belonged to the other secret and
  // did not spoil the token for good.
  const std::string old = a.secret;
  a.secret = std::string(32, 'z');
  EXPECT_FALSE(server::parseToken(a, text)) << "under another secret";
  a.secret = old;
  EXPECT_TRUE(server::parseToken(a, text));

  // The expiry second itself still passes, so one second more is the first moment of refusal, even
  // for a token already verified.
  t.clock.advance(std::chrono::seconds(server::kTokenSeconds + 1));
  EXPECT_FALSE(server::parseToken(a, text)) << "past its expiry";
}

// User 5 and account 4 differ on purpose of the lookup: recheckPlaybacks(a, 4) further down finds
// these sessions by their account, not by their user.
std::shared_ptr<server::PlaySession> stream(server::App& a, std::string login, std::string kind = "stream") {
  return server::newSession(a, 5, 9, std::move(kind), {server::withLogin(std::move(login)), server::withAccount(4)});
}

TEST(PlaySessions, EndDevicePlaybacksEndsOnlyTheSameSignInsOtherStreams) {
  TempApp t("plays-device");
  auto& a = *t.app;
  const std::string login(64, 'c');
  auto kept = stream(a, login);
  auto same = stream(a, login);
  auto other = stream(a, std::string(64, 'd'));
  auto download = stream(a, login, "download");
  auto refused = stream(a, login);
  // Set by hand before the call, to show that ending the device's playbacks leaves a refused
  // session in its state and does not turn it into an ended one.
  refused->state = server::kRefused;
  // Rebuilt from a token after a restart: only the token's 16 characters are known.
  auto rebuilt = server::makeSession(a);
  rebuilt->id = kept->id + 1000;
  rebuilt->kind = "stream";
  // The call below passes all 64 characters, so a match has to compare the first 16 for this
  // session; comparing whole strings would leave it playing.
  rebuilt->login = login.substr(0, 16);
  ASSERT_TRUE(server::addSession(a, rebuilt));
  server::endDevicePlaybacks(a, "", kept->id);
  EXPECT_EQ(same->state, server::kLive) << "an empty login ends nothing";
  server::endDevicePlaybacks(a, login, kept->id);
  struct C {
    const char* what;
    std::shared_ptr<server::PlaySession> s;
    int32_t state;
  } cases[] = {
      {"the kept id", kept, server::kLive},       {"same login", same, server::kEnded},
      {"other login", other, server::kLive},      {"a download", download, server::kLive},
      {"a refused session", refused, server::kRefused}, {"rebuilt 16-character login", rebuilt, server::kEnded},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s->state.load(), c.state) << c.what;
  // One row each for the two sessions that were ended, "same" and "rebuilt". The failed calls
  // below must add none.
  EXPECT_EQ(t.count("SELECT count(*) FROM ended_plays"), 2);
  EXPECT_FALSE(server::endSession(a, same->id)) << "ended already";
  EXPECT_FALSE(server::endSession(a, 12345)) << "unknown";
  EXPECT_EQ(t.count("SELECT count(*) FROM ended_plays"), 2);
  EXPECT_FALSE(server::addSession(a, same)) << "an ended id is never registered again";
}

TEST(PlaySessions, EndPlaybackCallsEndPlayerEvenForUnknownIds) {
  TempApp t("plays-endplayer");
  std::vector<int64_t> freed;
  // Records each id the hook is given, in order, in place of the real work.
  t.app->play->endPlayer = [&](server::App&, int64_t id) { freed.push_back(id); };
  auto s = stream(*t.app, "x");
  server::endPlayback(*t.app, s->id);
  server::endPlayback(*t.app, s->id);
  server::endPlayback(*t.app, 77);
  // The hook runs for the live session, again once it has ended, and for an id never registered,
  // so whatever is plugged in here must accept repeated and unknown ids.
  EXPECT_EQ(freed, (std::vector<int64_t>{s->id, s->id, 77}));
}

TEST(PlaySessions, SetHeadCountsWatchedTimeAndWaits) {
  TempApp t("plays-head");
  auto& a = *t.app;
  struct Step {
    // How far the clock moves before this report is made; the figures below are what the session
    // must show right after it.
    base::Duration after;
    bool paused, waiting;
    double watched;  // after the report
    double waitingFor;
  };
  // The state told by the earlier report decides whether the time up to the next one counts: after
  // a paused report, 10 s add nothing even though the next report says playing. A gap of 59 s is
  // counted whole and one of 61 s not at all, rather than cut to a limit.
  struct C {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"59 s apart while playing", {{0s, false, false, 0, 0}, {59s, false, false, 59, 0}}},
      {"61 s apart adds nothing", {{0s, false, false, 0, 0}, {61s, false, false, 0, 0}}},
      {"paused adds nothing", {{0s, true, false, 0, 0}, {10s, false, false, 0, 0}}},
      {"waiting adds nothing and keeps when it began",
       {{0s, false, true, 0, 0}, {5s, false, true, 0, 5}, {3s, false, false, 0, 0}}},
      {"waiting while paused is not stuck", {{0s, true, true, 0, 0}, {5s, true, true, 0, 0}}},
  };
  for (const auto& c : cases) {
    auto s = stream(a, "h");
    for (const auto& st : c.steps) {
      t.clock.advance(st.after);
      // The position stays at 10 in all reports while the watched time still grows, so it is taken
      // from the clock between reports and not from the playhead's movement.
      s->setHead(st.paused, st.waiting, 10, 4);
      EXPECT_EQ(s->played().watched, st.watched) << c.what;
      EXPECT_EQ(s->waitingFor(), st.waitingFor) << c.what;
      EXPECT_EQ(s->isPaused(), st.paused) << c.what;
    }
  }
  auto s = stream(a, "p");
  // Before the first report there is no position: the flag is false, and the session does not
  // count as having told anything lately.
  EXPECT_EQ(s->playhead(), std::make_pair(false, 0.0));
  EXPECT_FALSE(s->toldSince(t.clock.now() - 30s));
  s->setHead(false, false, 100, 4);
  t.clock.advance(2s);
  // Reported at 100 and playing, so two seconds later the playhead is reckoned forward to 102
  // without another report.
  EXPECT_EQ(s->playhead(), std::make_pair(true, 102.0));
  EXPECT_TRUE(s->toldSince(t.clock.now() - 30s));
}

TEST(PlaySessions, ServedTopAndPlayed) {
  TempApp t("plays-served");
  auto s = stream(*t.app, "s");
  s->serve(720, 30);
  s->serve(1080, 30);
  s->serve(480, 40);
  // Height 0 stays out of the total: 480 gets 40 of 30 + 30 + 40 seconds, a share of 0.4, where
  // counting these 10 would give 40 / 110. The share is also of all heights served, not just of
  // the two asked for.
  s->serve(0, 10);
  s->serve(360, 0);
  s->setHead(false, false, 0, 7.5);
  auto [top, buffer] = s->servedTop(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].height, 480);
  EXPECT_DOUBLE_EQ(top[0].share, 0.4);
  EXPECT_EQ(top[1].height, 1080) << "equal seconds: the greater height first";
  EXPECT_EQ(buffer, 7.5);

  s->setSounds({{.stemID = 1, .lang = "en"}, {.stemID = 2, .lang = "fr"}});
  // The sound is an index into the list set above: 1 gives the second entry, stem 2, while -1 and
  // 2 lie outside it and must give no sound instead of reading past the list.
  for (auto [sound, want] : {std::pair{1, 2}, {-1, 0}, {2, 0}}) {
    s->setShown(720, sound, 1, "auto", 0.5);
    auto p = s->played();
    EXPECT_EQ(p.sound ? p.sound->stemID : 0, want) << sound;
  }
}

// The seconds served are added from every thread at once: the first heights into slots of
// their own without a lock, the heights past those under the head lock; none lost, none
// counted twice.
TEST(PlaySessions, ServedFromManyThreadsOverMoreHeightsThanSlots) {
  TempApp t("plays-served-threads");
  auto s = stream(*t.app, "s");
  const int heights[] = {144, 240, 360, 480, 576, 720, 1080, 1440, 2160};
  // A multiple of the nine heights, so each thread goes round the list 222 times and each height
  // gets 6 * 222 = 1332 calls.
  constexpr int kThreads = 6, kEach = 9 * 222;  // every height as often from each thread
  std::vector<std::thread> ts;
  for (int k = 0; k < kThreads; ++k)
    ts.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        // The offset k starts the threads at different heights, so they compete over first uses as
        // well as over additions to a height already known.
        const int h = heights[(i + k) % std::size(heights)];
        // Both amounts are exact in binary, so the sums do not depend on the order of the threads:
        // 1332 s for 720 and 333 s for each of the eight others, 3996 s in all.
        s->serve(h, h == 720 ? 1.0 : 0.25);
      }
    });
  for (auto& th : ts) th.join();
  // Asks for one more than there are heights, so a height split over two entries would show in the
  // size.
  auto [top, buffer] = s->servedTop(std::size(heights) + 1);
  ASSERT_EQ(top.size(), std::size(heights));
  // 720 p served four times as long as each other height: 4 / 12 of the whole.
  EXPECT_EQ(top[0].height, 720);
  EXPECT_DOUBLE_EQ(top[0].share, 4.0 / 12);
  for (size_t i = 1; i < top.size(); ++i) EXPECT_DOUBLE_EQ(top[i].share, 1.0 / 12) << top[i].height;
  EXPECT_EQ(top[1].height, 2160) << "equal seconds: the greater height first";
  EXPECT_EQ(top.back().height, 144);
}

TEST(PlaySessions, PausedAllSessionsWithinAndRecheck) {
  TempApp t("plays-paused");
  auto& a = *t.app;
  auto p1 = stream(a, "a"), p2 = stream(a, "b");
  p1->setHead(true, false, 0, 0);
  p2->setHead(true, false, 0, 0);
  // An empty list is not "all paused", and neither is a list with an unknown id, as checked below.
  EXPECT_FALSE(server::pausedAll(a, {}));
  EXPECT_TRUE(server::pausedAll(a, {p1->id, p2->id}));
  EXPECT_FALSE(server::pausedAll(a, {p1->id, 999}));
  p2->setHead(false, false, 0, 0);
  EXPECT_FALSE(server::pausedAll(a, {p1->id, p2->id}));

  // Any value but 0 serves here; a recheck sets it to 0, which makes the next request check the
  // sign-in again instead of waiting for its interval.
  p1->checked = 123;
  server::recheckPlaybacks(a, 4);
  EXPECT_EQ(p1->checked.load(), 0);

  t.clock.advance(31s);
  p2->setHead(false, false, 0, 0);  // reports, but no request seen lately
  EXPECT_TRUE(server::sessionsWithin(a, false).empty());
  // With true, a recent report is enough to be listed, so p2 appears without any request; with
  // false only requests count.
  auto within = server::sessionsWithin(a, true);
  ASSERT_EQ(within.size(), 1u);
  EXPECT_EQ(within[0]->id, p2->id);
  p1->touch();
  p2->touch();
  within = server::sessionsWithin(a, false);
  ASSERT_EQ(within.size(), 2u);
  EXPECT_LT(within[0]->id, within[1]->id);
  p1->state = server::kRefused;
  int64_t seen = p1->lastSeen;
  t.clock.advance(5s);
  p1->touch();
  EXPECT_EQ(p1->lastSeen.load(), seen) << "a refused session keeps its lastSeen";
  // Both sessions were last seen the same 5 s ago, so it is the refused state and not the time
  // that leaves p1 out.
  EXPECT_EQ(server::sessionsWithin(a, false).size(), 1u);
}

TEST(PlaySessions, SweepDropsTheEndedAndTheUnseen) {
  TempApp t("plays-sweep");
  auto& a = *t.app;
  auto ended = stream(a, "e"), refused = stream(a, "r"), live = stream(a, "l");
  server::endSession(a, ended->id);
  refused->state = server::kRefused;
  // Still under the 86400 s of a day. The ended session goes at the first sweep whatever its age,
  // while the refused one waits until 86000 + 401 = 86401 s; the touch at 86000 leaves the live
  // one only 401 s unseen by then.
  t.clock.advance(86000s);
  live->touch();
  server::sweepSessions(a);
  EXPECT_FALSE(server::getSession(a, ended->id));
  EXPECT_TRUE(server::getSession(a, refused->id)) << "unseen for less than a day";
  t.clock.advance(401s);
  server::sweepSessions(a);
  EXPECT_FALSE(server::getSession(a, refused->id)) << "a refused session is swept a day after its last request";
  EXPECT_TRUE(server::getSession(a, live->id));
}

TEST(PlaySessions, RestartRefusesTheEndedIdUntilItsTime) {
  TempApp t("plays-restart");
  auto s = stream(*t.app, "r");
  int64_t id = s->id;
  ASSERT_TRUE(server::endSession(*t.app, id));
  EXPECT_EQ(t.count("SELECT count(*) FROM ended_plays"), 1);
  // Reopening gives a new App on the same database, so the ended id can only be known from its row
  // in ended_plays.
  t.close();
  t.open();
  auto& a = *t.app;
  EXPECT_TRUE(server::isEnded(a, id));
  auto again = server::makeSession(a);
  again->id = id;
  EXPECT_FALSE(server::addSession(a, again)) << "the rebuild of an ended playback is refused";

  // A clock set back at the start never hands out the ended id again.
  auto start = t.clock.now();
  t.clock.set(start - 1h);
  // Forgets the last id given out, as a fresh start would. With the clock an hour back, new ids
  // would fall below the ended one unless keepEnded, reading the stored rows, lifts the counter
  // above it.
  a.play->ids = 0;
  server::keepEnded(a);
  EXPECT_GT(stream(a, "n")->id, id);

  t.clock.set(start + 86401s);
  server::sweepPlays(a);
  EXPECT_FALSE(server::isEnded(a, id));
  EXPECT_EQ(t.count("SELECT count(*) FROM ended_plays"), 0);
}

TEST(PlaySessions, TwoAppsKeepTheirOwnEndedPlaybacks) {
  TempApp one("plays-one"), two("plays-two");
  auto s = stream(*one.app, "x");
  ASSERT_TRUE(server::endSession(*one.app, s->id));
  EXPECT_EQ(one.count("SELECT count(*) FROM ended_plays"), 1);
  EXPECT_EQ(two.count("SELECT count(*) FROM ended_plays"), 0);
  EXPECT_FALSE(server::isEnded(*two.app, s->id));
}

// Many threads at once on one registry: run under ThreadSanitizer to see its races.
TEST(PlaySessions, ManyThreadsAtOnce) {
  TempApp t("plays-threads");
  auto& a = *t.app;
  std::vector<int64_t> ids;
  // Eight sessions for each of the eight logins, so ending one login's playbacks touches several
  // sessions other threads are using.
  for (int i = 0; i < 64; ++i) ids.push_back(stream(a, "login" + std::to_string(i % 8))->id);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k)
    ts.emplace_back([&, k] {
      for (int n = 0; n < 400; ++n) {
        // 7 and 64 share no factor, so 64 rounds in a row take a thread through every id once, in
        // an order shifted by k.
        int64_t id = ids[static_cast<size_t>((n * 7 + k) % 64)];
        // Another thread may have swept the session, so a null result is normal here. The shared
        // pointer keeps a found one alive even if it is swept during the calls below.
        if (auto s = server::getSession(a, id)) {
          s->touch();
          s->setHead(n % 3 == 0, n % 5 == 0, n, 2);
          s->serve(720 + k, 1);
          (void)s->servedTop(3);
          (void)s->playhead();
        }
        // Eight threads over four jobs, so each job also runs against itself in a second thread.
        switch (k % 4) {
          case 0: server::endDevicePlaybacks(a, "login" + std::to_string(n % 8), id); break;
          case 1: (void)server::sessionsWithin(a, n % 2 == 0); break;
          case 2: server::sweepSessions(a); break;
          case 3: stream(a, "login" + std::to_string(n % 8)); break;
        }
        (void)server::pausedAll(a, {id});
      }
    });
  for (auto& th : ts) th.join();
  for (auto& s : server::sessionsWithin(a, true)) EXPECT_EQ(s->state.load(), server::kLive);
}

TEST(PlaySessionsDeath, HeadLockThenSessionsLockIsCaught) {
  // This style runs the test program anew for each death check instead of going on in a plain
  // fork, which is unreliable once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The locks are made inside the statement, so the broken order exists only in the child process.
  // The message names the lock being taken, not the one already held.
  EXPECT_DEATH(
      {
        base::RankedSharedMutex sessions(server::kSessionsRank, "sessions lock");
        base::RankedMutex head(server::kHeadRank, "head lock");
        std::lock_guard h(head);
        std::lock_guard s(sessions);
      },
      "lock order broken: sessions lock");
  // A shared hold counts the same, both ways.
  EXPECT_DEATH(
      {
        base::RankedSharedMutex sessions(server::kSessionsRank, "sessions lock");
        base::RankedMutex head(server::kHeadRank, "head lock");
        std::lock_guard h(head);
        std::shared_lock s(sessions);
      },
      "lock order broken: sessions lock");
  // Two shared holds in the wrong order are refused as well, although they would not block each
  // other by themselves.
  EXPECT_DEATH(
      {
        base::RankedSharedMutex bw(server::kBandwidthRank, "bandwidth lock");
        base::RankedSharedMutex sessions(server::kSessionsRank, "sessions lock");
        std::shared_lock s(sessions);
        std::shared_lock b(bw);
      },
      "lock order broken: bandwidth lock");
  // The order of the registry passes, and a shared hold let go is off the thread's list.
  base::RankedSharedMutex bw(server::kBandwidthRank, "bandwidth lock");
  base::RankedSharedMutex sessions(server::kSessionsRank, "sessions lock");
  base::RankedMutex head(server::kHeadRank, "head lock");
  { std::shared_lock again(sessions); }
  // Bandwidth, then sessions, then head is the order allowed. Had the released hold on sessions
  // stayed on the thread's list, this first lock would already stop the process, as in the check
  // above.
  std::shared_lock l1(bw);
  std::lock_guard l2(sessions);
  std::lock_guard l3(head);
}

}  // namespace
}  // namespace plays_test
