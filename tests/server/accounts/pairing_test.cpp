// Television pairing over the real server with a fake clock: the code and secret handed out,
// the forms a typed code may take, the path from start to a device session, the lifetimes,
// the attempt limits, who may confirm, races between confirmations and between status
// questions, a suspended account, and the account's list of devices and their removal.
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "server/assembly/detail/hourly.h"
#include "server/accounts/accounts.h"
#include "server/accounts/detail/pairing.h"
#include "server/core/hourly.h"
#include "server/logcapture.h"
#include "server/profiles/household.h"

namespace pairing_test {
namespace {

using namespace household;
using namespace std::chrono_literals;

// Drives the pairing endpoints of a running server over HTTP and compares the answers with the
// rows in devices, sessions and logins. A pairing is a chain: start hands out a code and a secret,
// a signed-in session confirms the code, and the next status question with the secret turns the
// confirmed row into a session and delivers its token. The fixture's helpers wrap these steps and
// share clock_ and ann's token, so a test reaches a state by moving time or by editing rows
// directly. Mistyped, expired and spent codes all get the one text below.
constexpr const char* kUnknownCode = "This code is unknown or has expired. Check the code shown on your TV.";

class PairingFixture : public Household {
 protected:
  // Turns on the request log, which the test of the log's contents depends on. The variable
  // belongs to the whole process, so TearDown has to remove it again or it would reach later
  // tests.
  void configure(server::Config&) override { ::setenv("BRINDEL_DEBUG_HTTP", "1", 1); }
  // The limiter gets the fake clock before the server takes requests, so that clock_.advance()
  // also moves the attempt windows.
  void beforeStart() override {
    Household::beforeStart();
    server::signInLimiter(*app_).setClock(&clock_);
  }
  void TearDown() override {
    Household::TearDown();
    ::unsetenv("BRINDEL_DEBUG_HTTP");
  }
  // Passing the same id twice to actingAs makes ann_ a session of the account itself and not of
  // one of its profiles.
  void SetUp() override {
    Household::SetUp();
    annID_ = account("ann");
    ann_ = actingAs(annID_, annID_);
  }

  // Without a body the request carries no Content-Type either, which is a different case from an
  // empty JSON object. Callers running on several threads pass a client of their own through the
  // last parameter of these helpers.
  http::testkit::Reply start(const std::optional<std::string>& body = std::nullopt,
                             http::testkit::Client* own = nullptr) {
    std::vector<std::string> h{"User-Agent: TestTV/1.0"};
    if (body) h.push_back("Content-Type: application/json");
    auto c = mk("POST", "/api/pair/start", h, body);
    return own ? own->call(base_, c) : call(c);
  }
  // A started pairing: its answer.
  base::Json started(const std::string& body = "{}") {
    auto r = start(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
  // No cookie is sent: the secret alone identifies the television, which has no session yet.
  http::testkit::Reply status(const std::string& secret, http::testkit::Client* own = nullptr) {
    auto c = mk("GET", "/api/pair/status?secret=" + secret, {"User-Agent: TestTV/1.0"});
    return own ? own->call(base_, c) : call(c);
  }
  // Serializing the code as JSON escapes control characters, so a typed tab or newline reaches the
  // server intact.
  http::testkit::Reply ask(const char* what, const std::string& tok, const std::string& code,
                           http::testkit::Client* own = nullptr) {
    auto c = mk("POST", std::string("/api/pair/") + what,
                {"X-Brindel: 1", "Cookie: brindel_session=" + tok, "Content-Type: application/json"},
                base::Json{{"code", code}}.dump());
    return own ? own->call(base_, c) : call(c);
  }
  http::testkit::Reply me(const std::string& bearer) {
    return call(mk("GET", "/api/me", {"Authorization: Bearer " + bearer}));
  }
  // A device paired with ann's account: its token.
  std::string paired(const std::string& name) {
    auto s = started(base::Json{{"name", name}}.dump());
    EXPECT_EQ(ask("confirm", ann_, s["code"]).status, 200);
    auto r = status(s["secret"]);
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r).value("token", "");
  }

  int64_t annID_ = 0;
  std::string ann_;
};

class Pairing : public PairingFixture {};
class Devices : public PairingFixture {};

TEST_F(Pairing, StartHandsOutACodeASecretAndTheLink) {
  auto a = started(R"({"name":"  Living room  "})");
  EXPECT_TRUE(std::regex_match(a["code"].get<std::string>(), std::regex("^[A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}$")))
      << a;
  EXPECT_EQ(a["secret"].get<std::string>().size(), 32u);
  EXPECT_EQ(a["expires_in"], 600);
  EXPECT_TRUE(a["link"].get<std::string>().ends_with("/link")) << a;
  const int64_t id = a["device"];
  // The row holds a hash of the secret, so the plain secret exists in the answer to start and
  // cannot be read back from the table.
  EXPECT_EQ(scalar<std::string>("SELECT secret FROM devices WHERE id = ?", id), server::tokenHash(a["secret"].get<std::string>()));
  EXPECT_EQ(scalar<std::string>("SELECT name FROM devices WHERE id = ?", id), "Living room");
  EXPECT_EQ(scalar<std::string>("SELECT state FROM devices WHERE id = ?", id), "pending");
  EXPECT_EQ(scalar("SELECT expires_at - created_at FROM devices WHERE id = ?", id), 600);
  EXPECT_EQ(scalar<std::string>("SELECT ip FROM devices WHERE id = ?", id), "127.0.0.1");
  // No name, an empty one, or a body that does not read: "TV".
  for (std::optional<std::string> body : {std::optional<std::string>(), std::optional<std::string>(R"({"name":""})"),
                                          std::optional<std::string>("not json"), std::optional<std::string>("[1]")}) {
    auto r = start(body);
    ASSERT_EQ(r.status, 200) << body.value_or("(none)") << ": " << r.body;
    EXPECT_EQ(scalar<std::string>("SELECT name FROM devices WHERE id = ?", json(r)["device"].get<int64_t>()), "TV")
        << body.value_or("(none)");
  }
  // The letters leave out I, O, 0 and 1; each is a letter of the alphabet.
  std::set<char> seen;
  // 2000 codes of six characters are 12000 draws from 32 symbols, so a symbol missing by chance is
  // practically impossible. The set also sorts them, digits before letters, which gives the order
  // of the expected string.
  for (int i = 0; i < 2000; ++i)
    for (char c : server::pairCode()) seen.insert(c);
  seen.erase('-');
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "23456789ABCDEFGHJKLMNPQRSTUVWXYZ");
}

TEST_F(Pairing, TypedCodesFindTheDeviceInAnyCaseWithOrWithoutTheDash) {
  auto a = started(R"({"name":"Den"})");
  // Codes are random, so a known one is written into the row to let the table below list fixed
  // spellings.
  exec("UPDATE devices SET code = 'ABC-DEF' WHERE id = ?", a["device"].get<int64_t>());
  // Case, surrounding white space and a missing dash are forgiven. A dash in the wrong place
  // (AB-CDEF) or a space inside (ABC DEF) is not. The five misses count toward the address's
  // fifteen wrong codes, so a much longer list of misses would start to answer 429.
  struct Case {
    const char* typed;
    bool found;
  } cases[] = {
      {"ABC-DEF", true}, {"abcdef", true},   {" ABC-DEF ", true}, {"abc-def", true}, {"\tabcdef\n", true},
      {"ABCDEFG", false}, {"ABC-DEG", false}, {"AB-CDEF", false}, {"", false},       {"ABC DEF", false},
  };
  for (const Case& c : cases) {
    auto r = ask("check", ann_, c.typed);
    if (c.found) {
      ASSERT_EQ(r.status, 200) << c.typed << ": " << r.body;
      auto j = json(r);
      EXPECT_EQ(j["device"], "Den") << c.typed;
      EXPECT_EQ(j["asked_at"], scalar("SELECT created_at FROM devices")) << c.typed;
      EXPECT_EQ(j["ip"], "127.0.0.1") << c.typed;
      EXPECT_EQ(j["local"], true) << c.typed;
    } else {
      EXPECT_EQ(r.status, 404) << c.typed;
      EXPECT_EQ(error(r), kUnknownCode) << c.typed;
    }
  }
  EXPECT_EQ(scalar<std::string>("SELECT state FROM devices"), "pending") << "a check changes nothing";
  // An address outside the local network, or none, is not local.
  exec("UPDATE devices SET ip = '203.0.113.9'");
  EXPECT_EQ(json(ask("check", ann_, "ABC-DEF"))["local"], false);
  exec("UPDATE devices SET ip = ''");
  EXPECT_EQ(json(ask("check", ann_, "ABC-DEF"))["local"], false);
  // ask() can send nothing but well-formed JSON, so the broken body needs a request built by hand.
  auto bad = call(mk("POST", "/api/pair/check", {"X-Brindel: 1", "Cookie: brindel_session=" + ann_}, "{code"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(error(bad).starts_with("invalid request: ")) << bad.body;
}

TEST_F(Pairing, AConfirmedCodeGivesTheTelevisionASessionOnce) {
  // Declared before the first request so that the log lines of the whole exchange are captured.
  libtest::LogCapture log;
  auto a = started(R"({"name":"Bedroom TV"})");
  const std::string secret = a["secret"];
  auto waiting = status(secret);
  ASSERT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.body, "{\"state\":\"pending\"}\n");
  auto ok = ask("confirm", ann_, a["code"]);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json(ok)["device"], "Bedroom TV");
  EXPECT_EQ(log.with("paired with ann's account").size(), 1u);
  const int64_t id = a["device"];
  // Confirming moves the row from pending to confirmed and clears its code, but makes no session;
  // that waits for the television's next status question.
  EXPECT_EQ(scalar<std::string>("SELECT state FROM devices WHERE id = ?", id), "confirmed");
  EXPECT_EQ(scalar("SELECT code IS NULL FROM devices WHERE id = ?", id), 1);
  EXPECT_EQ(ask("confirm", ann_, a["code"]).status, 404) << "the code is spent";

  auto done = status(secret);
  ASSERT_EQ(done.status, 200) << done.body;
  auto j = json(done);
  EXPECT_EQ(j["state"], "paired");
  const std::string token = j["token"];
  // The token comes twice, in the body and as the session cookie; me() then uses it as a bearer
  // token.
  EXPECT_TRUE(done.header("set-cookie").starts_with("brindel_session=" + token + ";")) << done.header("set-cookie");
  auto who = me(token);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(json(who)["id"], annID_);
  EXPECT_EQ(scalar("SELECT device_id FROM sessions WHERE token = ?", server::tokenHash(token)), id);
  // 7776000 s is 90 days of 86400 s. Pairing replaces the short lifetime of the confirmation with
  // this one, counted from the fake clock, which stands still in this test.
  EXPECT_EQ(scalar("SELECT expires_at - ? FROM devices WHERE id = ?", base::unixSeconds(clock_.now()), id), 7776000);
  // The sign-in is recorded as "device" with the User-Agent that the helpers send for the
  // television.
  EXPECT_EQ(scalar<std::string>("SELECT how || ' ' || agent FROM logins WHERE user_id = ? ORDER BY id DESC LIMIT 1",
                                annID_),
            "device TestTV/1.0");
  // The stored hash was replaced: the secret finds nothing any more.
  auto again = status(secret);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error(again), "unknown pairing");
  EXPECT_NE(scalar<std::string>("SELECT secret FROM devices WHERE id = ?", id), server::tokenHash(secret));
  EXPECT_EQ(error(status("not-a-secret")), "unknown pairing");
  // The repeated status question above must not have created a second session.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE device_id = ?", id), 1);
  // The request log printed the failing status questions without the secret.
  EXPECT_FALSE(log.with("/api/pair/status").empty()) << "the request log is on";
  // This would also hold for an empty log, which is why the line before first proves that status
  // requests were logged.
  EXPECT_TRUE(log.with(secret).empty());
}

TEST_F(Pairing, CodesAndConfirmationsExpireAndTheHourlySweepDropsThem) {
  // Both start at second 0 and expire at 600. The one confirmed at 300 then expires at 900. At 600
  // the other's code is already refused while its status still answers; at 601 the status is 410.
  // The last advance reaches 901, one second past the confirmation's end.
  auto lapsed = started(), confirmed = started();
  clock_.advance(300s);
  ASSERT_EQ(ask("confirm", ann_, confirmed["code"]).status, 200);
  clock_.advance(300s);
  // The expiry second itself: a code no longer finds its device, a status question still
  // reads it.
  EXPECT_EQ(ask("check", ann_, lapsed["code"]).status, 404);
  EXPECT_EQ(ask("confirm", ann_, lapsed["code"]).status, 404);
  EXPECT_EQ(status(lapsed["secret"]).status, 200);
  clock_.advance(1s);
  auto gone = status(lapsed["secret"]);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(error(gone), "code expired");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), 2) << "the rows stay until the sweep";
  // A confirmation lives 600 s from its own second, not from the code's.
  EXPECT_EQ(scalar("SELECT expires_at - created_at FROM devices WHERE id = ?", confirmed["device"].get<int64_t>()), 900);
  clock_.advance(300s);
  auto late = status(confirmed["secret"]);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(error(late), "code expired");
  // A device paired meanwhile survives the sweep while it has a session.
  const std::string tv = paired("Kitchen");
  // Calls the sweep directly. At second 901 the rows that ended at 600 and 900 are both due, while
  // Kitchen was paired in this same second.
  server::hourly(*app_);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT name FROM devices"), "Kitchen");
  // Without its sessions, a paired device goes at the next sweep.
  exec("DELETE FROM sessions WHERE device_id IS NOT NULL");
  // The row's own 90 days have hardly begun, so it is the missing session that makes it go.
  server::hourly(*app_);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), 0);
}

TEST_F(Pairing, AttemptLimitsPerAddress) {
  // Thirty starts from one address, then 429; never given back.
  auto a = started();
  // Counting from 1 includes the start above: 1 + 29 makes thirty. The clock stands still, so they
  // all fall into one window.
  for (int i = 1; i < 30; ++i) ASSERT_EQ(start().status, 200) << i;
  auto refused = start();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error(refused), "too many requests");
  // The refused start left no row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), 30);

  // Fifteen wrong codes answer 404, the sixteenth 429; a right code in between counts nothing.
  for (int i = 0; i < 15; ++i) {
    // Check and confirm alternate to show that they share one count. The last character runs from
    // 2 to 9 and then repeats, so each code is well formed and a repeated wrong code counts again.
    auto r = ask(i % 2 ? "check" : "confirm", ann_, "ZZZ-ZZ" + std::string(1, char('2' + i % 8)));
    EXPECT_EQ(r.status, 404) << i;
    EXPECT_EQ(error(r), kUnknownCode) << i;
    // Placed after the eighth miss: if the right code were counted, the fifteenth miss would be
    // the sixteenth attempt and answer 429 instead of 404.
    if (i == 7) {
      EXPECT_EQ(ask("check", ann_, a["code"]).status, 200);
    }
  }
  // Even the right code is refused now, so a blocked address learns nothing about whether a code
  // exists.
  auto blocked = ask("check", ann_, a["code"]);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(error(blocked), "too many attempts");
  EXPECT_EQ(ask("confirm", ann_, a["code"]).status, 429);
  // Fifteen minutes on, the address may ask again (the code itself expired meanwhile).
  clock_.advance(15min + 1s);
  // 404 instead of 429 is the proof that the window reopened; the code ended at 600 s and 901 s
  // have passed.
  EXPECT_EQ(ask("check", ann_, a["code"]).status, 404);
  EXPECT_EQ(start().status, 200);
}

TEST_F(Pairing, KidsProfilesAndProfilesWithScreenTimeCheckButDoNotConfirm) {
  const std::string chooser = signIn(annID_);
  const int64_t kid = profile(chooser, R"({"name":"Kid","kids":true})");
  const int64_t timed = profile(chooser, R"({"name":"Timed"})");
  const int64_t free = profile(chooser, R"({"name":"Free"})");
  // Profiles are rows of users as well. A limit on one of the seven days is enough to count as
  // screen time.
  exec(R"(UPDATE users SET screen_time = '{"days":[null,null,null,null,null,null,90]}' WHERE id = ?)", timed);
  auto a = started();
  for (int64_t refusedBy : {kid, timed}) {
    const std::string tok = actingAs(annID_, refusedBy);
    EXPECT_EQ(ask("check", tok, a["code"]).status, 200) << refusedBy;
    // The refusals come before the successful confirmation because that one spends the code; a
    // refusal leaves the row pending and the code usable.
    auto r = ask("confirm", tok, a["code"]);
    EXPECT_EQ(r.status, 403) << refusedBy;
    EXPECT_EQ(error(r), "a TV is connected from the account") << refusedBy;
  }
  EXPECT_EQ(scalar<std::string>("SELECT state FROM devices"), "pending");
  // Another profile confirms: the device belongs to the account.
  ASSERT_EQ(ask("confirm", actingAs(annID_, free), a["code"]).status, 200);
  // The owner is the account's id, not that of the profile that confirmed, and the session made
  // from the device follows it.
  EXPECT_EQ(scalar("SELECT user_id FROM devices"), annID_);
  auto done = json(status(a["secret"]));
  EXPECT_EQ(scalar("SELECT user_id FROM sessions WHERE token = ?", server::tokenHash(done.value("token", ""))), annID_);
}

TEST_F(Pairing, ParallelConfirmationsAndStatusQuestionsHaveOneWinner) {
  const int64_t bobID = account("bob");
  const std::string bob = actingAs(bobID, bobID);
  // Repeated because a race may not show itself in one round. Six rounds use six of the thirty
  // starts and at most six of the fifteen wrong codes allowed to the address, so more rounds can
  // run into 429.
  for (int round = 0; round < 6; ++round) {
    auto a = started();
    const std::string code = a["code"], secret = a["secret"];
    // std::launch::async forces a real thread; the default policy may defer the call until get()
    // and run the two one after the other. The captured references stay valid because the futures
    // are read within the round.
    auto first = std::async(std::launch::async, [&] {
      http::testkit::Client own;
      return ask("confirm", ann_, code, &own).status;
    });
    auto second = std::async(std::launch::async, [&] {
      http::testkit::Client own;
      return ask("confirm", bob, code, &own).status;
    });
    // Either account may win, so the two results are compared without regard to order.
    EXPECT_EQ((std::multiset<long>{first.get(), second.get()}), (std::multiset<long>{200, 404})) << round;
    std::vector<std::future<http::testkit::Reply>> questions;
    for (int i = 0; i < 4; ++i)
      questions.push_back(std::async(std::launch::async, [&] {
        http::testkit::Client own;
        return status(secret, &own);
      }));
    int delivered = 0;
    for (auto& q : questions) {
      auto r = q.get();
      if (r.status == 200) {
        ++delivered;
        EXPECT_EQ(json(r)["state"], "paired") << round;
      } else {
        // A question arriving after the stored hash was replaced finds no row and gets 404; one
        // that overlaps the winner may get 410 instead. Both are correct, depending on timing.
        EXPECT_TRUE((r.status == 410 && error(r) == "token already delivered") ||
                    (r.status == 404 && error(r) == "unknown pairing"))
            << round << ": " << r.status << " " << r.body;
      }
    }
    EXPECT_EQ(delivered, 1) << round;
    const int64_t id = a["device"];
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE device_id = ?", id), 1) << round;
    EXPECT_EQ(scalar<std::string>("SELECT state FROM devices WHERE id = ?", id), "paired") << round;
  }
}

TEST_F(Pairing, ASuspendedAccountGetsNoDeviceSessionUntilResumed) {
  auto a = started();
  ASSERT_EQ(ask("confirm", ann_, a["code"]).status, 200);
  exec("UPDATE users SET suspended = 1 WHERE id = ?", annID_);
  // Asked twice to show that a refusal does not use up the confirmation: the row stays confirmed,
  // and the same secret works once the account is resumed, as long as the confirmation has not
  // expired.
  for (int i = 0; i < 2; ++i) {
    auto r = status(a["secret"]);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(error(r), "this account is suspended");
  }
  EXPECT_EQ(scalar<std::string>("SELECT state FROM devices"), "confirmed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE device_id IS NOT NULL"), 0);
  exec("UPDATE users SET suspended = 0 WHERE id = ?", annID_);
  EXPECT_EQ(json(status(a["secret"]))["state"], "paired");
}

TEST_F(Devices, ListedNewestFirstAndRemovedAtOnce) {
  const std::string kitchen = paired("Kitchen");
  // Times are stored in whole seconds; without this step both devices could share one created_at
  // and the order would prove nothing.
  clock_.advance(10s);
  const std::string hall = paired("Hall");
  // Left pending on purpose: the list below must hold two entries, not three.
  started(R"({"name":"Waiting"})");
  auto list = json(send("GET", "/api/me/devices", ann_));
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["name"], "Hall");
  EXPECT_EQ(list[1]["name"], "Kitchen");
  EXPECT_GT(list[0]["created_at"].get<int64_t>(), list[1]["created_at"].get<int64_t>());
  // Another account neither sees nor removes ann's devices.
  const int64_t bobID = account("bob");
  const std::string bob = actingAs(bobID, bobID);
  EXPECT_EQ(json(send("GET", "/api/me/devices", bob)).size(), 0u);
  const std::string hallID = std::to_string(list[0]["id"].get<int64_t>());
  // The answer is the same as for an id that matches nothing, so it does not tell bob that the
  // device exists. The next check shows that it was not removed.
  auto foreign = send("DELETE", "/api/me/devices/" + hallID, bob);
  EXPECT_EQ(foreign.body, "{\"ok\":true}\n");
  // Besides proving that hall is still signed in, this request puts its session into the cache,
  // which the removal then has to overcome.
  ASSERT_EQ(me(hall).status, 200);
  // Removing signs the television out at once, although its session was just cached.
  EXPECT_EQ(send("DELETE", "/api/me/devices/" + hallID, ann_).status, 200);
  EXPECT_EQ(me(hall).status, 401);
  EXPECT_EQ(me(kitchen).status, 200);
  EXPECT_EQ(json(send("GET", "/api/me/devices", ann_)).size(), 1u);
  EXPECT_EQ(send("DELETE", "/api/me/devices/999999", ann_).body, "{\"ok\":true}\n") << "nothing matched";
  // A password change of the account leaves its television signed in.
  ASSERT_TRUE(server::setPassword(*app_, annID_, "a new password"));
  auto changed = send("PUT", "/api/me/password", ann_, R"({"current":"a new password","new":"another password"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(me(kitchen).status, 200);
}

}  // namespace
}  // namespace pairing_test
