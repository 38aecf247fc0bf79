// The first-run setup over the real server on loopback: the public status, the first
// administrator with its refusals and its lock, the setup steps and their defaults, the store
// proposal, the server name, the next steps and the server's time zone.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/settings.h"
#include "norm/caps.h"
#include "norm/profile.h"
#include "server/assembly/server.h"
#include "server/accounts/sessions.h"
#include "server/admin/onboarding.h"
#include "server/admin/detail/onboarding_defaults.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"
#include "server/accounts/screentime.h"
#include "server/admin/timezone.h"
#include "server/core/app.h"
#include "server/e2e.h"
#include "server/ident/metasettings.h"
#include "server/library/scanner.h"
#include "server/library/stores.h"
#include "server/pipeline/encodeprofiles.h"
#include "support/catalog_seed.h"
#include "support/envvar.h"
#include "support/eventually.h"

namespace brindel::testing {
namespace {

namespace fs = std::filesystem;

// The smallest body that makes an administrator: the password is 13 characters against a minimum
// of 8, and with no zone in it the "timezone" setting stays unset, which the zone test relies on.
const std::string kAda = R"({"username":"ada","password":"correct horse"})";

// Text that does not parse becomes a default Json instead of ending the test, so the caller's own
// check of a member reports the failure.
base::Json parse(const std::string& body) {
  auto j = base::parseJSON(body);
  return j ? *j : base::Json();
}

// A fresh server that has never been set up, with the real session lookup.
class OnboardingE2E : public ServerE2E {
 protected:
  // The flag has to be cleared before the base SetUp runs, since afterwards the server is already
  // up. ChoosingE2E leaves the flag alone and finds the server onboarded.
  void SetUp() override {
    setupDone_ = false;
    ServerE2E::SetUp();
  }
  // Swaps the base fixture's user hook for the real session lookup, so that the cookie kept by
  // firstAdmin is what signs a call in. A derived fixture that overrides this must call it first,
  // as StoreProposalE2E does. The empty capabilities keep the chosen encoding mode independent of
  // the machine that runs the tests.
  void beforeStart() override {
    server::chainHooks(*app_).withUser = [a = app_.get()](http::Handler next) {
      return server::withUser(*a, std::move(next));
    };
    useCaps({});
  }
  // The machine's encoders as detection would have found them.
  void useCaps(std::map<std::string, bool> tenBit) {
    norm::Capabilities c;
    c.encoders10 = std::move(tenBit);
    // Naming an encoder is enough to make it present; the flag tells only whether it works in 10
    // bits. So {"hevc_nvenc", false} gives an encoder that exists but that hevc10Encoder must pass
    // over.
    for (auto& [name, ok] : c.encoders10) c.encoders[name] = true;
    // The capabilities are replaced as one new constant object and never changed in place, because
    // the server may already be running when a test calls this.
    app_->caps.store(std::make_shared<const norm::Capabilities>(c));
  }

  // The usual way for a test to call the API: it adds the X-Brindel header, without which a write
  // is refused with 403, and the session cookie when one is kept. Content-Type goes out only with
  // a body, so a POST without one is sent bare.
  http::testkit::Reply json(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                            std::vector<std::string> extra = {}) {
    std::vector<std::string> h = {"X-Brindel: 1"};
    if (!cookie_.empty()) h.push_back("Cookie: " + cookie_);
    if (body) h.push_back("Content-Type: application/json");
    for (auto& e : extra) h.push_back(e);
    return call(mk(method, path, h, std::move(body)));
  }
  // Creates the first administrator and keeps its session cookie for later calls.
  http::testkit::Reply firstAdmin(const std::string& body = kAda) {
    // The cookie kept is what stands before the first ';' of Set-Cookie, the name=value pair, as
    // the attributes behind it do not belong in a Cookie header. A refused request leaves cookie_
    // as it was, so a second attempt does not sign the first administrator out.
    auto r = json("POST", "/api/onboarding/admin", body);
    std::string set = r.header("set-cookie");
    if (r.status == 200 && !set.empty()) cookie_ = set.substr(0, set.find(';'));
    return r;
  }
  // Reads the status as whoever cookie_ stands for, or anonymously when it is empty. It goes
  // through call and not json, so that a test decides about headers such as Origin by itself.
  base::Json status(std::vector<std::string> headers = {}) {
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    auto r = call(mk("GET", "/api/status", headers));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }
  int64_t users() {
    // Starts at -1 so that a query that fails cannot pass for an empty table, which the refusal
    // test expects as 0.
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM users").scan(n));
    return n;
  }
  // The stored JSON text as it stands: a string keeps its quotes, so the zone reads
  // "\"Europe/Paris\"". Empty text is no valid JSON and therefore marks a setting that was never
  // written.
  std::string setting(const std::string& key) { return db::settingJSON(*app_->db, key).value_or(""); }
  // A store in a fresh folder of the data folder's parent.
  void addStore() {
    // The folder lies next to the data folder, not inside it. It is noted in stores_ before the
    // request, so that TearDown removes it even when the assertion below ends this helper. That
    // assertion returns from addStore alone; the test that called it goes on.
    fs::path p = dir_.string() + "-store";
    fs::create_directories(p);
    stores_.push_back(p);
    auto r = json("POST", "/api/admin/stores", base::dumpJSON(base::Json{{"path", p.string()}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void TearDown() override {
    // The base fixture comes down first, so that the folders are removed after it is done with the
    // server and not under it.
    ServerE2E::TearDown();
    for (auto& p : stores_) fs::remove_all(p);
  }

  // The name=value pair of the current session, empty for an anonymous client. Tests clear it and
  // put it back to change who is asking without signing in again.
  std::string cookie_;
  // Folders made outside the data folder, libraries as well as stores, which TearDown removes with
  // their content.
  std::vector<fs::path> stores_;
};

// ---- The public status -------------------------------------------------------------------------

TEST_F(OnboardingE2E, AnEmptyServerAnswersTheWholeStatusAndOtherSitesOnlyItsNameAndVersion) {
  auto st = status();
  EXPECT_EQ(st["onboarded"], false);
  EXPECT_EQ(st["has_users"], false);
  EXPECT_TRUE(st["user"].is_null());
  EXPECT_EQ(st["onboarding"]["step"], "account");
  EXPECT_EQ(st["onboarding"]["completed"], false);
  // Members that do not apply are left out of the answer, not sent as false or null. That is why
  // this test and the later ones ask contains; comparing a missing member with false would say
  // something else.
  EXPECT_FALSE(st["onboarding"].contains("chosen"));
  EXPECT_EQ(st["steps"], base::Json({"account", "library", "network", "summary"}));
  EXPECT_TRUE(st.contains("system_zone"));
  EXPECT_EQ(st["img_key"].get<std::string>().size(), 10u);
  EXPECT_EQ(st["name"], "");
  EXPECT_EQ(st["local"], true);
  EXPECT_FALSE(st.contains("choose_profile"));
  EXPECT_FALSE(st.contains("profiling"));

  // The same host in Origin is the server's own page.
  std::string host = base_.substr(std::string("http://").size());
  EXPECT_TRUE(status({"Origin: " + base_, "Host: " + host}).contains("onboarded"));
  struct Case {
    const char* origin;
  } cases[] = {{"http://elsewhere.example"}, {"not a url"}, {"http://127.0.0.1:1"}};
  // Another host, text that is no URL, and the server's own address with another port: all three
  // count as other sites, so the port is part of the comparison. The answer is readable from
  // anywhere, and the exact size of 2 catches a member added to it by mistake.
  for (auto& c : cases) {
    auto r = call(mk("GET", "/api/status", {std::string("Origin: ") + c.origin}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.origin;
    auto j = parse(r.body);
    EXPECT_EQ(j.size(), 2u) << c.origin << ": " << r.body;
    EXPECT_TRUE(j["name"].is_string() && j["version"].is_string()) << r.body;
  }
}

TEST_F(OnboardingE2E, TheStoredStepReadsAsTheStepsOfToday) {
  // Once the administrator exists the step reads "library" without a write.
  ASSERT_EQ(firstAdmin().status, 200);
  // The setting is still unwritten here: the step on the next line is worked out from the
  // existence of a user, not from a stored record.
  EXPECT_EQ(setting("onboarding"), "");
  EXPECT_EQ(status()["onboarding"]["step"], "library");

  // Begins with a comma so that it can be spliced in behind the step of a stored record. Whether
  // these defaults are present decides how far a step may read: "summary" alone reads as
  // "library", while the older word "invites" with them reads as "summary".
  const std::string chosen = R"(,"chosen":{"mode":"quality","preset":"balanced","ui_lang":"en","langs":{"audio":["en"],"subs":["en"],"sub_mode":"forced"},"meta":true})";
  struct Case {
    std::string stored;
    const char* users;  // as read with and without users
    const char* none;
  } cases[] = {
      {R"({"step":"summary"})", "library", "library"},  // summary needs the defaults
      {R"({"step":"invites")" + chosen + "}", "summary", "summary"},
      {R"({"step":"stores")" + chosen + "}", "library", "library"},
      {R"({"step":"admin")" + chosen + "}", "library", "account"},
      {R"({"step":"network")" + chosen + "}", "network", "network"},
      {R"({"step":"usage"})", "library", "library"},
      {R"({"step":""})", "library", "account"},
      {R"({"step":"martian")" + chosen + "}", "martian", "martian"},
      {R"({"step":"library","completed":true})", "done", "done"},
  };
  // Users make a difference only to "admin" and the empty step, which read as "account" while
  // there are none and as "library" afterwards. A word that is not known, "martian", passes
  // unchanged when the defaults are there. The completed flag wins over the step: "library" with
  // completed reads as "done".
  for (auto& c : cases) {
    auto j = parse(c.stored);
    server::OnboardingState s = j.get<server::OnboardingState>();
    EXPECT_EQ(server::readOnboarding(s, true).step, c.users) << c.stored;
    EXPECT_EQ(server::readOnboarding(s, false).step, c.none) << c.stored;
    EXPECT_EQ(server::readOnboarding(s, true).completed, std::string(c.users) == "done") << c.stored;
  }
  // Over the route, a stored old word is read the same way.
  ASSERT_TRUE(db::setSetting(*app_->db, "onboarding", parse(R"({"step":"invites")" + chosen + "}")));
  auto st = status();
  EXPECT_EQ(st["onboarding"]["step"], "summary");
  EXPECT_EQ(st["onboarding"]["chosen"]["mode"], "quality");
}

TEST_F(OnboardingE2E, TheNameIsPublicOnlyWhenSaidAndSignedInUsersSeeBrindel) {
  ASSERT_EQ(firstAdmin().status, 200);
  auto st = status();
  // Nobody has set a name yet, so the administrator sees the fallback "Brindel", while the
  // anonymous status a few lines down stays empty: that client gets a name only after it was made
  // public.
  EXPECT_EQ(st["name"], "Brindel");
  EXPECT_EQ(st["user"]["username"], "ada");
  EXPECT_TRUE(st["user"]["menu"].is_object());
  EXPECT_EQ(st["user"]["menu"]["movies"], false);
  std::string saved = cookie_;
  cookie_.clear();
  EXPECT_EQ(status()["name"], "");
  cookie_ = saved;

  struct Case {
    std::string name;
    int status;
    std::string stored;
  } cases[] = {
      {std::string(40 / 2, 'x') + [] {  // 20 + 20 accented letters: 60 bytes, 40 characters
         std::string s;
         for (int i = 0; i < 20; ++i) s += "é";
         return s;
       }(),
       200, ""},
      {[] {
         // 41 accented letters take 82 bytes and are one character over the limit. Together with
         // the row before, 60 bytes but 40 characters, this shows that characters are counted and
         // not bytes.
         std::string s;
         for (int i = 0; i < 41; ++i) s += "é";
         return s;
       }(),
       400, ""},
      {"  Living \t room\n server ", 200, "Living room server"},
      {std::string("Den\0x", 5), 400, ""},
      {"Den\x01", 400, ""},
      {"Den\x7f", 400, ""},
      {"Den\u0085x", 400, ""},
  };
  // An empty stored text means that the name comes back as sent. Runs of white space shrink to one
  // space and the ends are trimmed, tab and newline included, so those two are accepted although
  // they are control characters; NUL, 0x01, 0x7f and U+0085 are refused.
  for (auto& c : cases) {
    auto r = json("PUT", "/api/admin/server-name", base::dumpJSON(base::Json{{"name", c.name}, {"public", true}}));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 400) {
      // The expected message is derived from the name itself: of the refused rows only the one of
      // 41 letters is above 40, so the others must name the control characters.
      EXPECT_EQ(parse(r.body)["error"], base::runeCount(c.name) > 40 ? "The name is too long: 40 characters at most."
                                                                     : "The name cannot hold control characters.");
      continue;
    }
    std::string want = c.stored.empty() ? c.name : c.stored;
    // The route is read with the administrator's cookie and the public status without it, so both
    // views of the same name are checked before the cookie is put back for the next row.
    EXPECT_EQ(parse(json("GET", "/api/admin/server-name").body), base::Json({{"name", want}, {"public", true}}));
    cookie_.clear();
    EXPECT_EQ(status()["name"], want);
    cookie_ = saved;
  }
  // A body without the name changes the switch alone.
  ASSERT_EQ(json("PUT", "/api/admin/server-name", R"({"public":true})").status, 200);
  // This is the last name accepted in the table. That it is still here also shows that the refused
  // rows after it left the stored name alone.
  EXPECT_EQ(parse(json("GET", "/api/admin/server-name").body)["name"], "Living room server");
}

TEST_F(OnboardingE2E, ARenameRenewsTheAnnouncementInTheBackground) {
  ASSERT_EQ(firstAdmin().status, 200);
  // Shared with the callback and not a plain local, because the application keeps the callback and
  // may run it on another thread, even after this test's body has ended.
  auto renewed = std::make_shared<std::atomic<int>>(0);
  app_->renamed.store(std::make_shared<std::function<void()>>([renewed] { ++*renewed; }));
  ASSERT_EQ(json("PUT", "/api/admin/server-name", R"({"name":"Den","public":true})").status, 200);
  // The route may answer before the callback has run, so the count is polled for; reading it at
  // once would fail by chance.
  brindel::testsupport::eventually([&] { return renewed->load() != 0; });
  EXPECT_EQ(renewed->load(), 1);
}

TEST_F(OnboardingE2E, TheStatusCarriesTheSwitchesOfLaterSubsystemsFromTheirSettings) {
  ASSERT_EQ(firstAdmin().status, 200);
  auto st = status();
  // Before any of the settings exists the members are absent, so the checks after the writes
  // cannot pass on values that were there from the start.
  for (const char* m : {"profiling", "usage", "acquisitions", "jellyfin_pending"}) EXPECT_FALSE(st.contains(m)) << m;
  ASSERT_TRUE(db::setSetting(*app_->db, "profiling", parse(R"({"on":true})")));
  // The usage reports' switch is cached: it changes through its route.
  ASSERT_EQ(json("PUT", "/api/admin/usage", R"({"on":true})").status, 200);
  ASSERT_TRUE(db::setSetting(*app_->db, "acquisitions", parse(R"({"on":true,"terms":0})")));
  ASSERT_TRUE(db::setSetting(*app_->db, "jellyfin", parse(R"({"pending":{"sources":[1]}})")));
  server::applyProfiling(*app_);  // the status shows the profiler's switch, set from its setting
  st = status();
  EXPECT_EQ(st["profiling"], true);
  EXPECT_EQ(st["usage"], true);
  EXPECT_EQ(st["acquisitions"], base::Json({{"accept", true}}));
  EXPECT_EQ(st["jellyfin_pending"], true);
  // A setting that cannot be read leaves its member out and the status whole.
  ASSERT_TRUE(app_->db->exec("UPDATE settings SET value = '{broken' WHERE key = 'acquisitions'"));
  // The broken text had to be written with SQL: setSetting takes a Json value and cannot store
  // text that does not parse.
  st = status();
  EXPECT_FALSE(st.contains("acquisitions"));
  EXPECT_EQ(st["profiling"], true);
  // Anonymous clients see profiling, not the user's switches.
  cookie_.clear();
  st = status();
  EXPECT_EQ(st["profiling"], true);
  EXPECT_FALSE(st.contains("usage"));
  EXPECT_FALSE(st.contains("jellyfin_pending"));
}

// The status's text is kept between writes: each change below comes right after a status
// that was kept, and the next status shows it.
TEST_F(OnboardingE2E, AKeptStatusIsNeverServedAfterAChangeOfWhatItShows) {
  ASSERT_EQ(firstAdmin().status, 200);
  const std::string admin = cookie_;
  // One change and the test of its effect on the status. The rows run in this order on one server
  // and add up, so a row must not depend on a state that an earlier one has already changed; the
  // last row needs the one before it to have cleared the cookie.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool(const base::Json&)> shows;
  } cases[] = {
      {"a renamed server (its route)",
       [&] { ASSERT_EQ(json("PUT", "/api/admin/server-name", R"({"name":"Den","public":false})").status, 200); },
       [](const base::Json& st) { return st.value("name", "") == "Den"; }},
      {"a playable film (a write beside the routes)", [&] { cattest::Seed(*app_->db).film(); },
       [](const base::Json& st) { return st["user"]["menu"].value("movies", false); }},
      {"the user's own record (its route)",
       [&] { ASSERT_EQ(json("PUT", "/api/me", R"({"name":"Ada L."})").status, 200); },
       [](const base::Json& st) { return st["user"].value("name", "") == "Ada L."; }},
      {"the acquisitions' setting", [&] { ASSERT_TRUE(db::setSetting(*app_->db, "acquisitions", parse(R"({"on":true})"))); },
       [](const base::Json& st) { return st.contains("acquisitions"); }},
      {"the profiler's switch (no write)", [&] { server::profilingOf(*app_).on = true; },
       [](const base::Json& st) { return st.value("profiling", false); }},
      {"no sign-in", [&] { cookie_.clear(); }, [](const base::Json& st) { return st["user"].is_null(); }},
      {"the sign-in again", [&] { cookie_ = admin; },
       [](const base::Json& st) { return st["user"].is_object() && st["user"].value("username", "") == "ada"; }},
  };
  // Each row reads the status twice, so that a kept text exists at the moment of the change. The
  // changes come by different ways: through a route, by a write straight to the database, by a
  // switch in memory with no write at all, and by another client asking. Keeping the text by
  // database writes alone would miss the last two.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = base::dumpJSON(status());
    EXPECT_EQ(base::dumpJSON(status()), before);  // kept: the same answer again
    // The effect must be absent before the change; otherwise the check after it would also pass on
    // an outdated text.
    EXPECT_FALSE(c.shows(parse(before)));
    c.change();
    EXPECT_TRUE(c.shows(status()));
  }
}

TEST_F(OnboardingE2E, TheListeningLineAsksToFinishTheSetupUntilItIsDone) {
  // Guards lines, as a record can reach the sink from a thread of the server as well as from this
  // one.
  std::mutex mu;
  std::vector<std::string> lines;
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    // The message and its further lines are joined into one text, so the hint is found whichever
    // of them carries it.
    std::string all = console::plain(r.msg);
    for (auto& m : r.more) all += "\n" + console::plain(m);
    lines.push_back(all);
  });
  server::logListening(*app_, "127.0.0.1:7575");
  ASSERT_TRUE(db::setSetting(*app_->db, "onboarding", base::Json{{"step", "done"}, {"completed", true}}));
  server::logListening(*app_, "127.0.0.1:7575");
  // The sink refers to mu and lines, both locals of this test, so it has to be taken out before
  // they end.
  console::setSink(nullptr);
  std::lock_guard lk(mu);
  std::vector<std::string> listening;
  for (auto& l : lines)
    if (l.find("Listening on") != std::string::npos) listening.push_back(l);
  ASSERT_EQ(listening.size(), 2u);
  const std::string hint = "Open http://127.0.0.1:7575 in a browser to finish the setup";
  // The hint is built from the address given to logListening. The first line was logged with the
  // setup open and must hold it, the second after the setup was stored as completed and must not.
  EXPECT_NE(listening[0].find(hint), std::string::npos) << listening[0];
  EXPECT_EQ(listening[1].find(hint), std::string::npos) << listening[1];
}

// An account that still has to choose a profile, from a stand-in session lookup.
class ChoosingE2E : public ServerE2E {
 protected:
  // Replaces the session lookup by a fixed user of role "user" for each request. The header
  // X-Test-Choose with the value 1 sets the third member, the flag of an account that still has to
  // choose its profile; without the header the same account counts as having chosen.
  void beforeStart() override {
    server::chainHooks(*app_).withUser = [](http::Handler next) {
      return [next](http::ResponseWriter& w, http::Request& r) {
        auto u = std::make_shared<server::User>();
        u->id = 7;
        u->username = "kim";
        u->role = "user";
        server::setRequestUser(r, {u, u, r.header("X-Test-Choose") == "1"});
        next(w, r);
      };
    };
  }
};

TEST_F(ChoosingE2E, AnAccountChoosingAProfileGetsItsUserWithoutMenuAndTheFlag) {
  auto choosing = parse(call(mk("GET", "/api/status", {"X-Test-Choose: 1"})).body);
  EXPECT_EQ(choosing["choose_profile"], true);
  EXPECT_EQ(choosing["user"]["username"], "kim");
  EXPECT_FALSE(choosing["user"].contains("menu"));
  // This fixture does not clear setupDone_, so the server counts as set up and the "onboarding"
  // member is left out.
  EXPECT_EQ(choosing["onboarded"], true);
  EXPECT_FALSE(choosing.contains("onboarding"));
  auto chosen = parse(call(mk("GET", "/api/status")).body);
  EXPECT_FALSE(chosen.contains("choose_profile"));
  EXPECT_TRUE(chosen["user"]["menu"].is_object());
  // Not an administrator: no administrator's members even when their settings are on.
  ASSERT_TRUE(db::setSetting(*app_->db, "acquisitions", parse(R"({"on":true,"terms":2})")));
  // OnboardingE2E shows that the same switch does appear for an administrator, so what keeps it
  // out here is the role and not the setting.
  EXPECT_FALSE(parse(call(mk("GET", "/api/status")).body).contains("acquisitions"));
}

// ---- The first administrator ---------------------------------------------------------------

TEST_F(OnboardingE2E, TheFirstAdministratorIsMadeOnceAndSignedIn) {
  auto r = firstAdmin(
      R"({"username":"ada","name":"Ada L","password":"correct horse","ui_lang":"fr","birthdate":"1990-12-10","timezone":"Europe/Paris"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse(r.body);
  EXPECT_EQ(j["user"]["username"], "ada");
  EXPECT_EQ(j["user"]["role"], "admin");
  EXPECT_EQ(j["user"]["ui_lang"], "fr");
  EXPECT_EQ(j["user"]["audio_langs"], base::Json({"en"}));  // the household's defaults
  EXPECT_NE(r.header("set-cookie").find("HttpOnly"), std::string::npos);
  // The zone sent with the account becomes the server's setting in the same request. The inner
  // quotes are there because setting returns raw JSON.
  EXPECT_EQ(setting("timezone"), "\"Europe/Paris\"");
  int64_t logins = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM logins WHERE how = 'setup'").scan(logins));
  EXPECT_EQ(logins, 1);
  // The cookie signs the administrator in.
  auto st = status();
  EXPECT_EQ(st["user"]["username"], "ada");
  EXPECT_EQ(st["has_users"], true);

  // Another name and a valid password, so nothing but the existing administrator can be the reason
  // for the 409. firstAdmin keeps ada's cookie, as this answer is no 200.
  auto again = firstAdmin(R"({"username":"bob","password":"correct horse"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(parse(again.body)["error"], "an administrator already exists");
  EXPECT_EQ(users(), 1);
}

TEST_F(OnboardingE2E, TheFirstAdministratorsRefusalsStoreNothing) {
  const std::string notLocal =
      "The first account can only be created from the local network. Open Brindel from a device on the same network "
      "as the server.";
  // The header X-Brindel is sent unless a row turns csrf off. An empty error means that only the
  // status code is compared, as for the body that is no object.
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> headers;
    bool csrf = true;
    int status;
    std::string error;
  } cases[] = {
      {"no header", kAda, {}, false, 403, "missing X-Brindel header"},
      {"forwarded for an outside address", kAda, {"X-Forwarded-For: 8.8.8.8"}, true, 403, notLocal},
      {"real IP outside", kAda, {"X-Real-IP: 1.2.3.4"}, true, 403, notLocal},
      {"Forwarded outside", kAda, {"Forwarded: for=203.0.113.9;proto=http"}, true, 403, notLocal},
      {"unknown zone", R"({"username":"ada","password":"correct horse","timezone":"Mars/Olympus"})", {}, true, 400,
       "unknown time zone"},
      {"no password", R"({"username":"ada"})", {}, true, 400, "password required"},
      {"7 characters", R"({"username":"ada","password":"1234567"})", {}, true, 400,
       "the password must be at least 8 characters long"},
      {"a bad birth date", R"({"username":"ada","password":"correct horse","birthdate":"1990-2-30"})", {}, true, 400,
       "invalid birth date (YYYY-MM-DD)"},
      {"a short name", R"({"username":" a ","password":"correct horse"})", {}, true, 400, "username too short"},
      {"not an object", R"([1])", {}, true, 400, ""},
  };
  // The connection itself comes from loopback in each row, so the three forwarding rows are
  // refused for the address in their header alone. Of the bodies, "1234567" is one character short
  // of the 8 required, and " a " is too short in spite of its two spaces.
  for (auto& c : cases) {
    std::vector<std::string> h = c.headers;
    if (c.csrf) h.push_back("X-Brindel: 1");
    h.push_back("Content-Type: application/json");
    auto r = call(mk("POST", "/api/onboarding/admin", h, c.body));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(parse(r.body)["error"], c.error) << c.what;
    }
    EXPECT_TRUE(r.header("set-cookie").empty()) << c.what;
  }
  // Counted once after the loop: a row that had stored an account would show here, and it would
  // also turn the later rows into 409 answers.
  EXPECT_EQ(users(), 0);
  EXPECT_EQ(setting("timezone"), "");
  // A local forwarding chain passes.
  auto r = call(mk("POST", "/api/onboarding/admin",
                   {"X-Brindel: 1", "X-Forwarded-For: 192.168.1.20", "Content-Type: application/json"}, kAda));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(OnboardingE2E, TwoFirstAdministratorsAtOnceMakeOneAccount) {
  constexpr int kN = 8;
  std::atomic<int> ok{0}, taken{0}, other{0};
  // Holds the threads until all 8 have built their client, so that the requests go out together
  // and meet in the server. Without it the first could be finished before the last begins, and
  // nothing would be tested.
  std::barrier start(kN);
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i)
    ts.emplace_back([&, i] {
      http::testkit::Client c;
      start.arrive_and_wait();
      // Each thread asks for a different username, admin0 to admin7, so a clash of names cannot be
      // what stops the others. The server itself has to join the check for an existing
      // administrator with the insertion.
      auto r = c.call(base_, mk("POST", "/api/onboarding/admin", {"X-Brindel: 1", "Content-Type: application/json"},
                                base::dumpJSON(base::Json{{"username", "admin" + std::to_string(i)},
                                                          {"password", "correct horse"}})));
      // Whatever is neither the one success nor the expected refusal is counted apart, so that a
      // server error does not pass for a lost race. The sums must be 1, 7 and 0.
      if (r.status == 200)
        ++ok;
      else if (r.status == 409 && parse(r.body)["error"] == "an administrator already exists")
        ++taken;
      else
        ++other;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(taken.load(), kN - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(users(), 1);
}

// ---- The steps -------------------------------------------------------------------------------

TEST_F(OnboardingE2E, TheSetupMovesThroughItsStepsAndRefusesWhatComesTooEarly) {
  ASSERT_EQ(firstAdmin().status, 200);
  struct Case {
    const char* step;
    int status;
    const char* error;
  } early[] = {
      {"account", 400, "unknown step"}, {"done", 400, "unknown step"}, {"welcome", 400, "unknown step"},
      {"network", 409, "set up the library first"}, {"summary", 409, "set up the library first"},
  };
  // "account" and "done" do occur as steps in the status, but this route does not accept them: the
  // first is left by creating the administrator, the second reached through the complete route.
  // "network" and "summary" are known and come too early, hence 409 and not 400.
  for (auto& c : early) {
    auto r = json("PUT", "/api/onboarding/state", base::dumpJSON(base::Json{{"step", c.step}}));
    EXPECT_EQ(r.status, c.status) << c.step;
    EXPECT_EQ(parse(r.body)["error"], c.error) << c.step;
  }
  EXPECT_EQ(setting("onboarding"), "");  // a refused advance stores nothing
  auto lib = json("PUT", "/api/onboarding/state", R"({"step":"library"})");
  EXPECT_EQ(lib.status, 200);
  EXPECT_EQ(parse(lib.body), base::Json({{"step", "library"}, {"completed", false}}));

  // Choosing the defaults also moves the setup on to "network", so no separate advance is needed
  // before the next status.
  auto chosen = json("POST", "/api/onboarding/library");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(status()["onboarding"]["step"], "network");
  // Once the defaults are chosen the steps can be taken in either direction, and going back to
  // "library" does not drop or change the choice.
  for (const char* step : {"summary", "library", "network", "summary"}) {
    auto r = json("PUT", "/api/onboarding/state", base::dumpJSON(base::Json{{"step", step}}));
    EXPECT_EQ(r.status, 200) << step << ": " << r.body;
    EXPECT_EQ(parse(r.body)["step"], step);
    EXPECT_EQ(parse(r.body)["chosen"], parse(chosen.body));
  }

  auto noStore = json("POST", "/api/onboarding/complete");
  EXPECT_EQ(noStore.status, 400);
  EXPECT_EQ(parse(noStore.body)["error"], "add at least one store");
  // The scanner asks through its own seam whether the setup is done. Both are checked before and
  // after completion, as they have to agree.
  EXPECT_FALSE(server::setupComplete(*app_));
  EXPECT_FALSE(server::scannerOf(*app_).seams.setupDone(*app_));

  addStore();
  auto done = json("POST", "/api/onboarding/complete");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(parse(done.body)["step"], "done");
  EXPECT_EQ(parse(done.body)["completed"], true);
  EXPECT_TRUE(server::scannerOf(*app_).seams.setupDone(*app_));
  auto st = status();
  EXPECT_EQ(st["onboarded"], true);
  EXPECT_FALSE(st.contains("onboarding"));
  EXPECT_FALSE(st.contains("system_zone"));
  for (auto [method, path, body] : {std::tuple{"PUT", "/api/onboarding/state", R"({"step":"library"})"},
                                    std::tuple{"POST", "/api/onboarding/library", ""},
                                    std::tuple{"POST", "/api/onboarding/complete", ""}}) {
    // An empty text in the table stands for no body at all, so it is turned into nullopt; an empty
    // string would be sent with a Content-Type.
    auto r = json(method, path, *body ? std::optional<std::string>(body) : std::nullopt);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(parse(r.body)["error"], "the setup is already complete") << path;
  }
}

TEST_F(OnboardingE2E, AnAdvanceWhoseChoiceFailsStoresNothing) {
  ASSERT_EQ(firstAdmin().status, 200);
  // Stores a record first, so that the comparisons below are made against real content and not
  // against a setting that was never written.
  ASSERT_EQ(json("PUT", "/api/onboarding/state", R"({"step":"library"})").status, 200);
  std::string before = setting("onboarding");
  // The function changes the state it is given and then fails. The record must stay as it was, so
  // advanceOnboarding may store the state only after the function has succeeded.
  auto r = server::advanceOnboarding(*app_, "network", [](server::OnboardingState& s) -> base::Result<void> {
    server::OnbChosen c;
    c.mode = "speed";
    s.chosen = c;
    return base::fail(http::errStatus(500, "the profile store failed"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the profile store failed");
  EXPECT_EQ(setting("onboarding"), before);
  // Without the function's defaults the advance is refused.
  auto none = server::advanceOnboarding(*app_, "network");
  ASSERT_FALSE(none);
  EXPECT_EQ(setting("onboarding"), before);
}

TEST_F(OnboardingE2E, TheRoutesOfTheSetupNeedTheAdministrator) {
  for (auto [method, path] : {std::pair{"PUT", "/api/onboarding/state"}, std::pair{"POST", "/api/onboarding/library"},
                              std::pair{"GET", "/api/onboarding/store-proposal"},
                              std::pair{"POST", "/api/onboarding/complete"}, std::pair{"GET", "/api/admin/caps"},
                              std::pair{"GET", "/api/admin/timezone"}, std::pair{"GET", "/api/admin/next-steps"}}) {
    // No account was made, so there is no cookie, but json still sends X-Brindel. The 401
    // therefore comes from the missing sign-in and not from the missing header, which would be a
    // 403.
    auto r = json(method, path, std::string("{}"));
    EXPECT_EQ(r.status, 401) << path;
  }
  EXPECT_EQ(call(mk("GET", "/api/ping")).body, "{}\n");
}

// ---- The defaults ----------------------------------------------------------------------------

TEST_F(OnboardingE2E, TheEncodingModeFollowsTheFirstHardwareHEVCEncoderThatWorksIn10Bits) {
  struct Case {
    std::map<std::string, bool> tenBit;
    const char* encoder;
  } cases[] = {
      {{{"hevc_nvenc", false}, {"hevc_qsv", true}, {"hevc_vaapi", true}}, "hevc_qsv"},
      {{{"libx265", true}, {"libx264", true}}, ""},
      {{{"h264_nvenc", true}, {"hevc_amf", false}}, ""},
      {{}, ""},
  };
  // The table is a map and sorted by name, so the order in which a row is written has no meaning.
  // In the first row hevc_nvenc is passed over for lacking 10 bits and hevc_qsv is taken. libx265
  // works in 10 bits but is no hardware encoder, and h264_nvenc is no HEVC encoder.
  for (auto& c : cases) {
    norm::Capabilities caps;
    caps.encoders10 = c.tenBit;
    EXPECT_EQ(server::hevc10Encoder(&caps), c.encoder);
  }
  // Null stands for capabilities that are not there, and must give "no encoder" like an empty set.
  EXPECT_EQ(server::hevc10Encoder(nullptr), "");

  // Over the route: the chosen mode is the "default" profile's, and the JSON leaves an
  // empty encoder out.
  ASSERT_EQ(firstAdmin().status, 200);
  useCaps({{"hevc_nvenc", false}, {"hevc_qsv", true}});
  auto r = json("POST", "/api/onboarding/library");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = parse(r.body);
  EXPECT_EQ(j["mode"], "speed");
  EXPECT_EQ(j["encoder"], "hevc_qsv");
  EXPECT_EQ(j["preset"], "balanced");
  // The route's answer would not show whether anything was stored, so the profile is loaded again
  // and its mode and ladder compared.
  auto p = server::loadProfile(*app_, "default");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mode, "speed");
  EXPECT_EQ(p->ladder, norm::presets()[0].profile.ladder);

  // The values go by position: mode, encoder, preset, interface language, then the languages for
  // sound, for subtitles and the subtitle mode, and last whether the metadata settings were set. A
  // member added in the middle would shift them.
  server::OnbChosen plain{"quality", "", "balanced", "en", {{"en"}, {"en"}, "forced"}, true};
  std::string text = base::dumpJSON(base::Json(plain));
  EXPECT_EQ(text.find("encoder"), std::string::npos) << text;
}

TEST_F(OnboardingE2E, TheLanguagesComeFromTheInterfaceLanguageAndTheChoiceIsMadeOnce) {
  // Points the metadata service's base at the local machine, so that the made-up key below is not
  // sent to the public service.
  testsupport::EnvVar tmdb("BRINDEL_TMDB_BASE", "http://127.0.0.1:9/3");
  ASSERT_TRUE(db::setSetting(*app_->db, "meta", parse(R"({"tmdb_key":"k123","langs":["de"],"country":"DE"})")));
  auto r = firstAdmin(R"({"username":"ada","password":"correct horse","ui_lang":"fr"})");
  ASSERT_EQ(r.status, 200);
  auto chosen = json("POST", "/api/onboarding/library");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  auto j = parse(chosen.body);
  EXPECT_EQ(j["ui_lang"], "fr");
  EXPECT_EQ(j["langs"], parse(R"({"audio":["fr","en"],"subs":["fr"],"sub_mode":"forced"})"));
  EXPECT_EQ(j["meta"], true);
  EXPECT_EQ(setting("default_langs"), R"({"audio":["fr","en"],"subs":["fr"],"sub_mode":"forced"})");
  // Only the languages and the country are replaced, "de" and "DE" by those of French; the key
  // entered earlier has to survive.
  EXPECT_EQ(setting("meta"), R"({"tmdb_key":"k123","langs":["fr","en"],"country":"FR"})");
  // The choice also reaches the administrator's own record, which was created before the
  // household's languages were known.
  auto me = parse(json("GET", "/api/me").body);
  EXPECT_EQ(me["audio_langs"], base::Json({"fr", "en"}));
  EXPECT_EQ(me["sub_langs"], base::Json({"fr"}));

  // The library step again keeps the choice and only moves back to "network".
  ASSERT_TRUE(app_->db->exec("UPDATE users SET ui_lang = 'de'"));
  // The row was changed with SQL, behind the user cache. Without this the server could still see
  // "fr", and the check that the choice is kept would pass without having tested anything.
  server::invalidateUserCache(*app_);
  ASSERT_EQ(json("PUT", "/api/onboarding/state", R"({"step":"summary"})").status, 200);
  auto again = json("POST", "/api/onboarding/library");
  EXPECT_EQ(parse(again.body), j);
  EXPECT_EQ(status()["onboarding"]["step"], "network");

  struct Case {
    const char* lang;
    const char* audio;
    const char* meta;
  } cases[] = {{"ja", R"(["ja","en"])", R"({"tmdb_key":"k123","langs":["ja","en"],"country":"JP"})"},
               {"en", R"(["en"])", R"({"tmdb_key":"k123","langs":["en"],"country":"US"})"},
               {"xx", R"(["en"])", R"({"tmdb_key":"k123","langs":["en"],"country":"US"})"}};
  // Calls chooseDefaults directly, since the route keeps its first choice. English is added behind
  // another language but not doubled for "en", and the unknown "xx" falls back to English and the
  // country US. The key stays through all three rows, though each one rewrites the setting.
  for (auto& c : cases) {
    server::User admin;
    admin.id = 1;
    admin.uiLang = c.lang;
    auto d = server::chooseDefaults(*app_, admin);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(base::dumpJSON(base::Json(d->langs.audio)), c.audio) << c.lang;
    EXPECT_EQ(setting("meta"), c.meta) << c.lang;
  }
}

TEST_F(OnboardingE2E, APendingJellyfinImportLeavesTheMetadataSettingsAlone) {
  ASSERT_TRUE(db::setSetting(*app_->db, "jellyfin", parse(R"({"pending":{"sources":[3]}})")));
  ASSERT_TRUE(db::setSetting(*app_->db, "meta", parse(R"({"langs":["it"],"country":"IT"})")));
  ASSERT_EQ(firstAdmin(R"({"username":"ada","password":"correct horse","ui_lang":"de"})").status, 200);
  auto r = json("POST", "/api/onboarding/library");
  ASSERT_EQ(r.status, 200);
  // The answer says that the metadata settings were not touched, and the next line proves it. The
  // household's languages are still set from the interface language, so the pending import holds
  // back just the one part.
  EXPECT_EQ(parse(r.body)["meta"], false);
  EXPECT_EQ(setting("meta"), R"({"langs":["it"],"country":"IT"})");
  EXPECT_EQ(setting("default_langs"), R"({"audio":["de","en"],"subs":["de"],"sub_mode":"forced"})");
}

// ---- The store proposal ----------------------------------------------------------------------

TEST(OnboardingDefaults, BesideNamesTheFolderInTheParent) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"/media/Films", "/media/Brindel"}, {"/Films", "/Brindel"}, {"/", ""},
               {"/media/Films/", "/media/Brindel"}, {"//", ""}, {"/a/./b/../Films", "/a/Brindel"}};
  // Works on the text of the path; none of these folders has to exist. A slash at the end is
  // ignored, and "/a/./b/../Films" is first reduced to "/a/Films". The root has no parent to put a
  // folder in, so it gives an empty text, also when written "//".
  for (auto& c : cases) EXPECT_EQ(server::beside(c.path, "Brindel"), c.want) << c.path;
}

class StoreProposalE2E : public OnboardingE2E {
 protected:
  void beforeStart() override {
    OnboardingE2E::beforeStart();
    // Replaces the measuring of the disk by a fixed answer, 1000 free of 5000 in all, and notes
    // each path asked for, so that a test can see which folder was measured.
    server::storesOf(*app_).seams.diskFree = [this](const std::string& p) -> base::Result<platform::DiskSpace> {
      measured.push_back(p);
      return platform::DiskSpace{1000, 5000};
    };
  }
  void addSource(const std::string& path) {
    // Written straight into the table, so a test can add sources such as "/" without depending on
    // what a route would accept.
    ASSERT_TRUE(app_->db->exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", path))
        << path;
  }
  base::Json proposal() { return parse(json("GET", "/api/onboarding/store-proposal").body); }
  std::vector<std::string> measured;
};

TEST_F(StoreProposalE2E, TheProposalLiesBesideTheFirstSourceAndIsMeasuredOnItsNearestFolder) {
  ASSERT_EQ(firstAdmin().status, 200);
  fs::path lib = dir_.string() + "-lib";
  fs::create_directories(lib / "Films");
  stores_.push_back(lib);
  addSource((lib / "Films").string());
  auto p = proposal();
  EXPECT_EQ(p["path"], (lib / "Brindel").string());
  EXPECT_EQ(p["free"], 1000);
  EXPECT_EQ(p["total"], 5000);
  ASSERT_FALSE(measured.empty());
  EXPECT_EQ(measured.back(), lib.string());  // the candidate does not exist yet: its parent
  // A volume that cannot be measured passes the candidate over.
  server::storesOf(*app_).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
    return base::fail("no such volume");
  };
  // With no candidate left the proposal is still an answer, with an empty path and zeros, and not
  // an error.
  EXPECT_EQ(proposal(), base::Json({{"path", ""}, {"free", 0}, {"total", 0}}));
}

TEST_F(StoreProposalE2E, CandidatesThatOverlapTheDataFolderOrASourceArePassedOver) {
  ASSERT_EQ(firstAdmin().status, 200);
  fs::path lib = dir_.string() + "-lib";
  fs::create_directories(lib / "Films");
  fs::create_directories(lib / "Brindel");
  stores_.push_back(lib);
  // The first source's candidate is the second source; the second's is itself.
  addSource((lib / "Films").string());
  addSource((lib / "Brindel").string());
  // Both candidates beside the sources overlap the second source, so the proposal falls back to
  // the folder beside the data folder.
  EXPECT_EQ(proposal()["path"], (fs::path(dir_).parent_path() / "Brindel").string());
  // A data folder named Brindel: its own name is passed over, "Brindel encodes" is not.
  auto space = [](const std::string&) -> base::Result<platform::DiskSpace> { return platform::DiskSpace{1, 2}; };
  // Called directly with no sources, which leaves the data folder as the one place to start from
  // and makes its name free to choose.
  auto p = server::proposeStore({}, (lib / "Brindel").string(), space);
  EXPECT_EQ(p.path, (lib / "Brindel encodes").string());
  // A source that holds every candidate leaves none.
  ASSERT_TRUE(app_->db->exec("DELETE FROM sources"));
  // The root as a source contains every path, the one beside the data folder included, so each
  // candidate overlaps it.
  addSource("/");
  EXPECT_EQ(proposal(), base::Json({{"path", ""}, {"free", 0}, {"total", 0}}));
}

// ---- Next steps ------------------------------------------------------------------------------

TEST_F(OnboardingE2E, NextStepsAndTheirDismissal) {
  ASSERT_EQ(firstAdmin().status, 200);
  EXPECT_EQ(parse(json("GET", "/api/admin/next-steps").body), base::Json({"invites", "bandwidth", "acquisitions"}));
  // "identify" is dismissed although the list above does not offer it, and "invites" twice; the
  // stored list holds each of them once, in the order of dismissal.
  for (const char* id : {"identify", "invites", "invites"})
    ASSERT_EQ(json("DELETE", std::string("/api/admin/next-steps/") + id).status, 200);
  EXPECT_EQ(setting("next_steps_dismissed"), R"(["identify","invites"])");
  ASSERT_TRUE(db::setSetting(*app_->db, "bandwidth", parse(R"({"upload_kbps":20000})")));
  ASSERT_TRUE(db::setSetting(*app_->db, "acquisitions", parse(R"({"on":true})")));
  server::setupOf(*app_).seams.awaitsIdentification = [](server::App&) { return true; };
  // Bandwidth and acquisitions have gone because their settings now exist, not through a
  // dismissal. "identify" is listed although it was dismissed: as long as something awaits
  // identification the dismissal does not hide it.
  EXPECT_EQ(parse(json("GET", "/api/admin/next-steps").body), base::Json({"identify"}));
  server::setupOf(*app_).seams.awaitsIdentification = [](server::App&) { return false; };
  EXPECT_EQ(json("GET", "/api/admin/next-steps").body, "[]\n");
}

// ---- Capabilities ----------------------------------------------------------------------------

TEST_F(OnboardingE2E, TheCapabilitiesAreAnsweredAndDetectedAgainWhenAsked) {
  ASSERT_EQ(firstAdmin().status, 200);
  useCaps({{"hevc_vaapi", true}});
  EXPECT_EQ(parse(json("GET", "/api/admin/caps").body)["encoders10"], base::Json({{"hevc_vaapi", true}}));
  std::atomic<int> runs{0};
  // The detector keeps a reference to runs, a local of this test, and its marker "fresh" tells a
  // new detection from the capabilities stored by useCaps.
  app_->capsDetector = [&](server::App&, const std::string&, const norm::Capabilities*) {
    ++runs;
    norm::Capabilities c;
    c.ffmpeg = "fresh";
    return c;
  };
  auto r = json("POST", "/api/admin/caps/detect");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body)["ffmpeg"], "fresh");
  // At least one run and not exactly one, so that a further detection would not fail the test.
  EXPECT_GE(runs.load(), 1);
}

// ---- The time zone ---------------------------------------------------------------------------

TEST(Timezone, TheMachinesZoneComesFromTZThenFromTheLocaltimeLink) {
  struct Case {
    const char* tz;
    const char* link;
    const char* want;
  } cases[] = {
      {":Europe/Paris", "", "Europe/Paris"},
      {"Europe/Paris", "/usr/share/zoneinfo/Asia/Tokyo", "Europe/Paris"},
      {"Nowhere/Land", "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"", "/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"", "../usr/share/zoneinfo/right/America/New_York", "America/New_York"},
      {"", "/etc/elsewhere", ""},
      {"EST5EDT,M3.2.0,M11.1.0", "", ""},
      {"", "", ""},
  };
  // A known zone in TZ wins over the link, with or without the leading colon. An unknown one,
  // "Nowhere/Land", falls back to the link. From the link the part behind "zoneinfo/" counts, less
  // a "posix/" or "right/" before it. A rule such as the EST5EDT text is no zone name and gives
  // nothing.
  for (auto& c : cases) EXPECT_EQ(server::systemZoneFrom(c.tz, c.link), c.want) << c.tz << " " << c.link;
  struct Known {
    std::string name;
    bool ok;
  } names[] = {{"UTC", true},  {"America/Argentina/Buenos_Aires", true}, {"Local", false}, {"", false},
               {"Europe.Paris", false}, {"../etc/passwd", false}, {std::string(65, 'A'), false},
               {"Etc/GMT+5", true}, {"Mars/Olympus", false}};
  // Beside names that do not exist, it must refuse "Local", the empty text, a name of 65
  // characters and a path that climbs out of the zone folder, while a plus sign and two slashes
  // are allowed.
  for (auto& n : names) EXPECT_EQ(server::knownZone(n.name), n.ok) << n.name;
}

TEST_F(OnboardingE2E, TheZoneRouteStoresAKnownZoneAndAppliesItOnlyAtTheNextStart) {
  ASSERT_EQ(firstAdmin().status, 200);
  auto before = parse(json("GET", "/api/admin/timezone").body);
  for (std::string bad : std::vector<std::string>{"Local", "", std::string(65, 'a'), "Europe.Paris", "Nowhere/Land"}) {
    auto r = json("PUT", "/api/admin/timezone", base::dumpJSON(base::Json{{"zone", bad}}));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(parse(r.body)["error"], "unknown time zone") << bad;
  }
  EXPECT_EQ(setting("timezone"), "");
  // Picks a zone that differs from the applied one: on a machine that runs in Pacific/Auckland it
  // takes UTC. Otherwise "applied" staying the same would prove nothing.
  std::string next = before["applied"] == "Pacific/Auckland" ? "UTC" : "Pacific/Auckland";
  auto r = json("PUT", "/api/admin/timezone", base::dumpJSON(base::Json{{"zone", next}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto view = parse(r.body);
  EXPECT_EQ(view["zone"], next);
  EXPECT_EQ(view["applied"], before["applied"]);
  EXPECT_EQ(view["system"], before["system"]);
  auto utc = json("PUT", "/api/admin/timezone", R"({"zone":"UTC"})");
  EXPECT_EQ(parse(utc.body)["zone"], "UTC");
  // A stored zone that no longer resolves shows the machine's.
  ASSERT_TRUE(db::setSetting(*app_->db, "timezone", base::Json("Gone/Away")));
  // setSetting goes past the route's check, which is how a name that does not resolve gets into
  // the setting. Reading it must then fall back to the machine's zone.
  EXPECT_EQ(server::serverZone(*app_), server::systemZone());
}

}  // namespace
}  // namespace brindel::testing
