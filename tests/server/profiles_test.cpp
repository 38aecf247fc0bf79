// The stored encoding profiles: the default one made at start, versions and obsolete
// renditions, overrides by kind and by media, and the profile editor's routes over HTTP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "server/assembly/assembly.h"
#include "server/e2e.h"
#include "server/pipeline/encodeprofiles.h"

using namespace brindel;
using namespace brindel::testing;

namespace profilestest {

// Runs a test server and checks how encoding profiles are saved, versioned, refused, chosen,
// deleted and turned into size estimates. The fixture's request helpers go through the HTTP
// routes, while its row helpers work on the same server's database directly, so a test can set up
// rows a route would refuse and see effects a reply does not show. The fixture's tests start from
// the default@1 row made at start, and some carry one edited body through several saves, each step
// counting on the version the last one left. The EnsureDefaults tests instead prepare a data
// directory and start servers on it themselves.
const std::vector<std::string> kAsAdmin = {"X-Test-User: admin", "X-Brindel: 1"};

class ProfilesE2E : public ServerE2E {
 protected:
  // Sends as the administrator unless told otherwise. The viewer's refused writes pass the same
  // X-Brindel header, so the user is the sole difference from a write that is accepted.
  http::testkit::Reply send(const std::string& method, const std::string& path, const std::string& body,
                            const std::vector<std::string>& who = kAsAdmin) {
    return call(mk(method, path, who, body));
  }
  // Hands the reply back without looking at its status, because the refusal tests use it as well
  // as the successful saves.
  http::testkit::Reply put(const std::string& path, const base::Json& body) { return send("PUT", path, base::dumpJSON(body)); }
  // A wrong status or an unreadable body is recorded as a failure but does not stop the test: the
  // caller then gets a null value.
  base::Json getJSON(const std::string& path) {
    auto r = call(mk("GET", path, {"X-Test-User: admin"}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : base::Json();
  }
  // Falls back to the raw body when there is no "error" member, so a failed comparison shows what
  // the server really sent.
  static std::string errorOf(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    return j && j->is_object() && j->contains("error") ? (*j)["error"].get<std::string>() : r.body;
  }
  // The stored default profile as the editor would send it back.
  base::Json storedDefault() {
    // Takes the first profile of the list, which is the default one as long as no stored name
    // sorts before it; "films" comes after.
    base::Json p = getJSON("/api/admin/profiles")["profiles"][0];
    // The list adds the passes to each profile for display; they are dropped here so that the body
    // holds just what an editor submits.
    p.erase("passes");
    return p;
  }
  // Adds a source file and its media, tied by the same fp. The defaults are one minute and 1000
  // bytes; the estimate test passes its own, since both values show up in its totals. Gives the
  // media's id, or 0 after a recorded failure.
  int64_t addMedia(const std::string& fp, double duration = 60, int64_t size = 1000) {
    EXPECT_TRUE(app_->db->exec("INSERT INTO source_files (fp, size, first_seen) VALUES (?, ?, 0)", fp, size));
    auto r = app_->db->exec(
        "INSERT INTO media (fp, kind_guess, duration, created_at, updated_at) VALUES (?, 'movie', ?, 0, 0)", fp,
        duration);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // Adds a finished rendition carrying a "name@version" label. The label is plain text here, so a
  // test may use a version that is not stored yet.
  int64_t addStem(int64_t media, const std::string& label) {
    (void)app_->db->exec("INSERT OR IGNORE INTO stores (id, path, position, created_at) VALUES (1, '/st', 0, 0)");
    auto r = app_->db->exec(
        "INSERT INTO stems (media_id, kind, pass, store_id, path, size, profile, created_at) "
        "VALUES (?, 'video', 0, 1, 'x', 1, ?, 0)",
        media, label);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  int64_t obsolete(int64_t stem) {
    // Starts at -1 so that a failed read cannot pass for either flag value, 0 or 1.
    int64_t o = -1;
    EXPECT_TRUE(app_->db->queryRow("SELECT obsolete FROM stems WHERE id = ?", stem).scan(o));
    return o;
  }
  // Reads the table itself rather than the route's list, so older versions and rows with an
  // unreadable body count too.
  std::vector<std::string> versions() {
    std::vector<std::string> out;
    auto rows = app_->db->query("SELECT name || '@' || version FROM profiles ORDER BY name, version");
    while (rows && rows->next()) out.push_back(rows->str(0));
    return out;
  }
};

TEST_F(ProfilesE2E, AFreshServerHasTheDefaultProfileWithItsPasses) {
  auto all = getJSON("/api/admin/profiles");
  ASSERT_EQ(all["profiles"].size(), 1u);
  const auto& p = all["profiles"][0];
  EXPECT_EQ(p["name"], "default");
  EXPECT_EQ(p["version"], 1);
  EXPECT_EQ(p["loudness"], -23);
  EXPECT_EQ(p["trickplay"], 10);
  EXPECT_EQ(p["keep_original"], "inbox");
  // The first pass has fewer video renditions than the second, 2 against 6, and carries the
  // extras.
  ASSERT_EQ(p["passes"].size(), 2u);
  EXPECT_EQ(p["passes"][0]["video"].size(), 2u);
  EXPECT_EQ(p["passes"][0]["video"][0]["height"], 480);
  EXPECT_EQ(p["passes"][0]["audio"].size(), 3u);
  EXPECT_EQ(p["passes"][0]["extras"], true);
  EXPECT_EQ(p["passes"][1]["video"].size(), 6u);
  EXPECT_EQ(base::dumpJSON(all["type_overrides"]), "{}");
  EXPECT_EQ(base::dumpJSON(all["media_overrides"]), "{}");
  EXPECT_EQ(versions(), std::vector<std::string>{"default@1"});
  // A stored body that no longer reads is left out of the list rather than failing it.
  ASSERT_TRUE(app_->db->exec("INSERT INTO profiles (name, version, body, created_at) VALUES ('broken', 1, '{', 0)"));
  EXPECT_EQ(getJSON("/api/admin/profiles")["profiles"].size(), 1u);

  auto presets = getJSON("/api/admin/profiles/presets");
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0]["id"], "balanced");
  EXPECT_EQ(presets[1]["id"], "home");
  EXPECT_EQ(presets[1]["profile"]["ladder"][0]["kbps"], 50000);
  EXPECT_EQ(presets[1]["profile"]["passes"].size(), 2u);
}

// Saving rewrites the version in place unless the renditions would change; a new version
// marks the renditions of the name's other versions obsolete, and only those.
TEST_F(ProfilesE2E, VersionsAndObsoleteRenditions) {
  int64_t m = addMedia("aa");
  // The second stem is labelled default@2 before that version exists. It shows both sides of the
  // marking: untouched when version 2 is saved, obsolete once version 3 is.
  int64_t v1 = addStem(m, "default@1"), v2 = addStem(m, "default@2");
  // A media of a profile named "defaults" (not stored: the obsolete marks leave its media alone).
  int64_t m2 = addMedia("bb");
  int64_t other = addStem(m2, "defaults@1");
  // Written straight to the table because the route answers 404 for a profile that is not stored.
  // The key is the media's id as text.
  ASSERT_TRUE(app_->db->exec("INSERT INTO ladder_overrides (scope, key, profile) VALUES ('media', ?, 'defaults')",
                             std::to_string(m2)));

  // This body is edited step by step down to the end of the test, so each save also contains the
  // earlier changes and the expected versions depend on the order.
  base::Json p = storedDefault();
  auto same = put("/api/admin/profiles", p);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(base::parseJSON(same.body).value()["version"], 1);
  // The live ladder is no part of the stored renditions, so this change is kept in the body of
  // version 1 and leaves its stems valid.
  p["live"] = base::Json::array({{{"height", 720}, {"kbps", 4000}}});
  auto live = put("/api/admin/profiles", p);
  ASSERT_EQ(live.status, 200) << live.body;
  EXPECT_EQ(base::parseJSON(live.body).value()["version"], 1);
  EXPECT_EQ(versions(), std::vector<std::string>{"default@1"});
  EXPECT_EQ(getJSON("/api/admin/profiles")["profiles"][0]["live"].size(), 1u);
  EXPECT_EQ(obsolete(v1), 0);

  // A new bitrate on a ladder rung changes the renditions, hence version 2. Version 1 stays in the
  // table, and its stem goes from 0 to 1.
  p["ladder"][1]["kbps"] = 9000;
  auto rate = put("/api/admin/profiles", p);
  ASSERT_EQ(rate.status, 200) << rate.body;
  EXPECT_EQ(base::parseJSON(rate.body).value()["version"], 2);
  EXPECT_EQ(versions(), (std::vector<std::string>{"default@1", "default@2"}));
  EXPECT_EQ(obsolete(v1), 1);
  EXPECT_EQ(obsolete(v2), 0);
  EXPECT_EQ(obsolete(other), 0);  // "defaults@1" lies outside the range of "default"

  // Only the live codecs changed: that counts, a new version.
  p["live_codecs"] = base::Json::array({"h264"});
  EXPECT_EQ(base::parseJSON(put("/api/admin/profiles", p).body).value()["version"], 3);
  EXPECT_EQ(obsolete(v2), 1);

  // An empty name is "default", a loudness of 0 the usual -23; the version in the body is ignored.
  p["name"] = "";
  p["loudness"] = 0;
  p["version"] = 77;
  auto blank = put("/api/admin/profiles", p);
  ASSERT_EQ(blank.status, 200) << blank.body;
  auto b = base::parseJSON(blank.body).value();
  EXPECT_EQ(b["name"], "default");
  EXPECT_EQ(b["loudness"], -23);
  // Once the blanks are filled in, the body equals what version 3 holds, so it is rewritten in
  // place: neither 4 nor the 77 that was sent.
  EXPECT_EQ(b["version"], 3);
}

// Two saves of one name at once both succeed, one version after the other.
TEST_F(ProfilesE2E, ConcurrentSavesTakeSuccessiveVersions) {
  auto p = server::loadProfile(*app_, "default");
  ASSERT_TRUE(p);
  // Sized before the threads start: each one writes its own element and only reads p, so the test
  // needs no lock of its own.
  std::vector<base::Result<norm::Profile>> got(2);
  std::vector<std::thread> savers;
  for (int i = 0; i < 2; ++i)
    savers.emplace_back([&, i] {
      norm::Profile edit = *p;
      // The two bitrates, 40000 and 40001, differ from each other and from the stored one. Were
      // they equal, the later save would find nothing changed and reuse the version.
      edit.ladder[0].kbps = 40000 + i;
      got[size_t(i)] = server::saveProfile(*app_, edit);
    });
  for (auto& t : savers) t.join();
  ASSERT_TRUE(got[0]) << got[0].error().message();
  ASSERT_TRUE(got[1]) << got[1].error().message();
  // Which thread goes first is not fixed, so the sum is checked: 2 + 3 = 5 in either order. Two
  // saves that both took version 2 would give 4.
  EXPECT_EQ(got[0]->version + got[1]->version, 5);
  EXPECT_EQ(versions(), (std::vector<std::string>{"default@1", "default@2", "default@3"}));
}

TEST_F(ProfilesE2E, RefusedProfiles) {
  base::Json good = storedDefault();
  struct Case {
    const char* name;
    std::function<void(base::Json&)> edit;
    std::string err;
  };
  // Each case spoils one thing in an otherwise valid body and expects the exact message, so a
  // check that runs earlier and refuses for another reason would show up as a different text.
  const Case cases[] = {
      {"effort", [](base::Json& p) { p["effort"] = 5; }, "invalid effort 5"},
      {"name direct", [](base::Json& p) { p["name"] = "direct"; },
       "a profile cannot be named \"direct\": files played as they are follow that one"},
      {"a name with @", [](base::Json& p) { p["name"] = "films@4k"; }, "a profile name cannot hold \"@\""},
      {"loudness -80", [](base::Json& p) { p["loudness"] = -80; }, "invalid loudness -80: -70 to -5 LUFS"},
      {"trickplay -5", [](base::Json& p) { p["trickplay"] = -5; },
       "invalid seek-thumbnail spacing -5: 0 (none) to 600 seconds"},
      {"missing members keep their empty values", [](base::Json& p) { p.erase("mode"); }, "invalid encoders \"\""},
      {"a member of another type", [](base::Json& p) { p["effort"] = "max"; },
       "invalid request: effort: a whole number expected"},
      {"not an object", [](base::Json& p) { p = base::Json::array(); }, "invalid request: a profile is a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one case's damage does not reach the next.
    base::Json p = good;
    c.edit(p);
    auto r = put("/api/admin/profiles", p);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), c.err);
  }
  // No refusal may leave a row behind, not even for the names that differ from "default".
  EXPECT_EQ(versions(), std::vector<std::string>{"default@1"});

  // Only a signed-in administrator reaches the editor.
  EXPECT_EQ(send("PUT", "/api/admin/profiles", base::dumpJSON(good), {"X-Test-User: viewer", "X-Brindel: 1"}).status, 403);
  EXPECT_EQ(call(mk("GET", "/api/admin/profiles", {"X-Test-User: viewer"})).status, 403);
  // Without any user the answer is 401; a signed-in viewer gets 403.
  EXPECT_EQ(call(mk("GET", "/api/admin/profiles/presets")).status, 401);
  EXPECT_EQ(send("DELETE", "/api/admin/profiles/x", "", {"X-Test-User: viewer", "X-Brindel: 1"}).status, 403);
}

TEST_F(ProfilesE2E, OverridesByKindAndByMediaAndDeletion) {
  int64_t m = addMedia("bb");
  EXPECT_EQ(errorOf(put("/api/admin/profiles/type/movie", {{"profile", "films"}})), "profile not found: films");
  auto unknown = put("/api/admin/media/" + std::to_string(m) + "/profile", {{"profile", "nope"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "profile not found: nope");
  // Here the profile exists and the media does not, and the plain "not found" tells this 404 from
  // the one for an unknown profile.
  auto gone = put("/api/admin/media/999/profile", {{"profile", "default"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "not found");
  EXPECT_EQ(errorOf(put("/api/admin/profiles/type/movie", {{"profile", 3}})), "invalid request: profile must be a text");

  base::Json films = storedDefault();
  // A new name starts its own count, so this is films@1 although the body was copied from the
  // default profile.
  films["name"] = "films";
  films["ladder"] = base::Json::array({{{"height", 1080}, {"kbps", 10000}}});
  ASSERT_EQ(put("/api/admin/profiles", films).status, 200);
  auto typed = put("/api/admin/profiles/type/movie", {{"profile", "films"}});
  EXPECT_EQ(typed.status, 200);
  EXPECT_EQ(typed.body, "{\"ok\":true}\n");
  // The media has no choice of its own yet, so the one made for its kind applies.
  auto r = server::resolveProfile(*app_, m, "movie");
  ASSERT_TRUE(r);
  EXPECT_EQ(server::profileLabel(*r), "films@1");

  // The media's own choice wins, "default" included.
  auto own = put("/api/admin/media/" + std::to_string(m) + "/profile", {{"profile", "default"}});
  ASSERT_EQ(own.status, 200) << own.body;
  // The media route answers with the media's detail. It keeps the kind's choice, "films", next to
  // the media's own, while the current profile shows which of them won.
  auto detail = base::parseJSON(own.body).value();
  EXPECT_EQ(detail["profile_choice"], "default");
  EXPECT_EQ(detail["type_profile"], "films");
  EXPECT_EQ(detail["current_profile"], "default@1");
  auto all = getJSON("/api/admin/profiles");
  EXPECT_EQ(base::dumpJSON(all["type_overrides"]), R"({"movie":"films"})");
  // Media overrides are given as a number of media per profile, kind overrides as the profile's
  // name.
  EXPECT_EQ(base::dumpJSON(all["media_overrides"]), R"({"default":1})");
  ASSERT_EQ(all["profiles"].size(), 2u);
  EXPECT_EQ(all["profiles"][0]["name"], "default");
  EXPECT_EQ(all["profiles"][1]["name"], "films");

  // A media played as it is follows the built-in profile whatever its overrides say.
  ASSERT_TRUE(app_->db->exec("UPDATE media SET delivery = 'direct' WHERE id = ?", m));
  auto d = server::resolveProfile(*app_, m, "movie");
  ASSERT_TRUE(d);
  // This built-in label is why RefusedProfiles expects the name "direct" to be turned down: a
  // stored profile of that name would share it.
  EXPECT_EQ(server::profileLabel(*d), "direct@1");
  // A single pass whose two lists are empty: nothing is encoded for a media played as it is.
  EXPECT_EQ(norm::passes(*d), (std::vector<norm::Pass>{{{}, {}, true, false}}));

  auto del = [&](const std::string& name) { return send("DELETE", "/api/admin/profiles/" + name, ""); };
  auto def = del("default");
  EXPECT_EQ(def.status, 400);
  EXPECT_EQ(errorOf(def), "the default profile cannot be deleted");
  // The media itself now follows another profile, so the override of the kind "movie" is what
  // still holds "films" and gives the 409.
  auto inUse = del("films");
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(errorOf(inUse), "this profile is in use: choose another one where it is used first");
  auto none = del("nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(errorOf(none), "not found");
  // "default" as the kind's choice removes the row; then the profile can go.
  EXPECT_EQ(put("/api/admin/profiles/type/movie", {{"profile", "default"}}).status, 200);
  EXPECT_EQ(base::dumpJSON(getJSON("/api/admin/profiles")["type_overrides"]), "{}");
  EXPECT_EQ(del("films").status, 200);
  EXPECT_EQ(versions(), std::vector<std::string>{"default@1"});
}

TEST_F(ProfilesE2E, Estimate) {
  auto est = [&](const base::Json& body) {
    auto r = send("POST", "/api/admin/profiles/estimate", base::dumpJSON(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body).value_or(base::Json());
  };
  // The whole reply is compared, which fixes the order of its members as well. 4403137500 bytes an
  // hour is 9784.75 kbps: 9784.75 * 3600 seconds * 125 bytes per kilobit.
  auto e = est({{"profile", nullptr}});
  EXPECT_EQ(base::dumpJSON(e), R"({"per_hour_1080p":4403137500,"per_hour_2160p":18435937500,"library":0,"media":0,)"
                               R"("source_bytes":0,"capacity":0})");
  // A media without a duration counts as two hours of 1080p; its source's size still counts.
  addMedia("cc", 0, 5000);
  // A body without a profile member gives the same rate as the null one above, so the library
  // comes to 2 * 4403137500 = 8806275000 bytes.
  e = est(base::Json::object());
  EXPECT_EQ(e["library"], 2 * int64_t(4403137500));
  EXPECT_EQ(e["media"], 1);
  EXPECT_EQ(e["source_bytes"], 5000);
  // A profile given is taken as it is: one 1080 H.264 rung, no sound.
  base::Json one = {{"ladder", {{{"height", 1080}, {"kbps", 8000}}}}, {"codecs", {"h264"}}};
  e = est({{"profile", one}});
  // 8000 kbps * 0.55 is 4400 kbps; over 3600 seconds, at 125 bytes per kilobit, that is 1980000000
  // bytes.
  EXPECT_EQ(e["per_hour_1080p"], int64_t(8000 * 0.55 * 3600 * 125));

  auto bad = send("POST", "/api/admin/profiles/estimate", R"({"profile":{"ladder":7}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "invalid request: profile: ladder: a list expected");

  // The capacity is the room of the stores that take output: a real folder's, none once it is
  // disabled.
  const std::filesystem::path disk =
      std::filesystem::temp_directory_path() / ("brindel-estimate-store-" + std::to_string(::getpid()));
  // The store is added while its folder does not exist, so the route has to cope with a path that
  // is not there yet.
  std::filesystem::remove_all(disk);
  auto added = send("POST", "/api/admin/stores", base::dumpJSON(base::Json{{"path", disk.string()}}));
  ASSERT_EQ(added.status, 200) << added.body;
  const base::Json store = base::parseJSON(added.body).value_or(base::Json());
  e = est(base::Json::object());
  EXPECT_GT(e["capacity"].get<int64_t>(), 0);
  // The free room reported when the store was added is the upper bound; the estimate may count
  // less than that, not more.
  EXPECT_LE(e["capacity"].get<int64_t>(), store["free"].get<int64_t>());
  ASSERT_EQ(send("PATCH", "/api/admin/stores/" + std::to_string(store["id"].get<int64_t>()), R"({"enabled":false})").status,
            200);
  EXPECT_EQ(est(base::Json::object())["capacity"], 0);
  std::filesystem::remove_all(disk);
}

// ---- The default profile at start --------------------------------------------------------

struct DataDir {
  // The path depends on the process id alone, so two of these in one process share a folder. They
  // must not overlap in time: making the second would wipe the first one's database.
  std::filesystem::path p = std::filesystem::temp_directory_path() /
                            ("brindel-profiles-" + std::to_string(::getpid()));
  DataDir() { std::filesystem::remove_all(p); }
  ~DataDir() { std::filesystem::remove_all(p); }
  server::Config cfg() const {
    server::Config c;
    c.dataDir = p.string();
    return c;
  }
  // Statements run on the database before the server opens it.
  void prepare(const std::string& sql) const {
    // The SQL names the profiles table on a brand-new file, so opening the database must already
    // have created the tables. A failed ASSERT leaves this function only, and the test goes on.
    std::filesystem::create_directories(p);
    auto d = db::open((p / "brindel.db").string());
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE((*d)->exec(sql)) << sql;
    // Closed before returning, so that the server that starts next does not meet a second open
    // connection.
    ASSERT_TRUE((*d)->close());
  }
};

std::vector<std::string> storedNames(server::App& app) {
  std::vector<std::string> out;
  auto rows = app.db->query("SELECT name || '@' || version FROM profiles ORDER BY name, version");
  while (rows && rows->next()) out.push_back(rows->str(0));
  return out;
}

TEST(EnsureDefaults, OnlyOnAnEmptyTable) {
  {
    DataDir d;
    // The first start fills the empty table; the second finds default@1 there and must add
    // nothing.
    for (int start = 0; start < 2; ++start) {
      auto app = server::makeNew(d.cfg());
      ASSERT_TRUE(app) << app.error().message();
      EXPECT_EQ(storedNames(**app), std::vector<std::string>{"default@1"});
      auto p = server::loadProfile(**app, "default");
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, server::defaultProfile());
      server::close(**app);
    }
  }
  // The inner block above has removed its folder by now, so this one starts empty at the same
  // path.
  DataDir d;
  d.prepare("INSERT INTO profiles (name, version, body, created_at) VALUES ('films', 1, '{}', 0)");
  auto app = server::makeNew(d.cfg());
  ASSERT_TRUE(app) << app.error().message();
  // One stored profile of any name is enough: no default is added beside it.
  EXPECT_EQ(storedNames(**app), std::vector<std::string>{"films@1"});
  server::close(**app);
}

TEST(EnsureDefaults, ARefusedInsertFailsTheStartAndLeavesNothingOpen) {
  DataDir d;
  // The trigger makes SQLite abort any insert into profiles, so the start fails at the moment it
  // stores the default profile.
  d.prepare("CREATE TRIGGER no_profiles BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'profiles are read-only'); END");
  auto app = server::makeNew(d.cfg());
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().message().find("profiles are read-only"), std::string::npos) << app.error().message();
  // The console has no sink left, and the database opens again once the trigger is gone.
  std::vector<console::Record> early;
  console::infof("after the refusal");
  // Records logged while no sink is set are kept and handed to the next one. Had the failed start
  // left its sink in place, the message would have gone there and not come through here.
  console::setSink([&](const console::Record& r) { early.push_back(r); });
  // The sink refers to a local vector, so it is taken away before the test returns.
  console::setSink(nullptr);
  ASSERT_FALSE(early.empty());
  EXPECT_EQ(early.back().msg, "after the refusal");
  d.prepare("DROP TRIGGER no_profiles");
  auto again = server::makeNew(d.cfg());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(storedNames(**again), std::vector<std::string>{"default@1"});
  server::close(**again);
}

}  // namespace profilestest
