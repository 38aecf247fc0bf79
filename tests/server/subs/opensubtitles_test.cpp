// OpenSubtitles in the library against the fake service on 127.0.0.1: the cached client, the
// quota's merges, the languages a media lacks and the bridge language, what a media is
// searched by, the "subsearch" job's choice and waits, fetchSub's file and row, and the
// administrator's routes with their refusals and secrets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomicfile.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "db/fixture.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/accounts/users.h"
#include "logcapture.h"
#include "server/jobs/queue.h"
#include "server/pipeline/media.h"
#include "server/subs/external.h"
#include "server/subs/opensubtitles.h"
#include "subs/fixture.h"
#include "support/envvar.h"
#include "support/fakes.h"

namespace substest {
namespace {

using base::Json;
using testsupport::Answer;
using testsupport::Seen;
using testsupport::Step;

// Stored as the moviehash of the fixture's source file in SetUp, so a media starts out searchable
// by hash; tests of a media without one set the column to NULL or to an empty string.
constexpr const char* kHash = "0123456789abcdef";

// Takes the parsed value without a check, so the literal passed in has to be well-formed RFC 3339.
base::SysTime at(const char* rfc3339) { return base::parseRFC3339(rfc3339).value().at; }

// One result of the fake's search answer.
struct Found {
  // Also gives the result its id, its release name and its default file name, so one number
  // identifies a result throughout a test.
  int64_t file = 0;
  std::string lang = "en";
  // The defaults describe a result the job accepts: a hash match, neither machine translated nor
  // forced. A test names just the field that should make the job pass it over.
  bool hash = true, machine = false, forced = false;
  std::string name;  // default: "<file>.srt"
};
// Builds the service's search answer with one file per result. The flags hearing_impaired and
// ai_translated stay false for each result, so machine and forced are the two exclusions a test
// can vary here.
Json foundJSON(const std::vector<Found>& found) {
  Json data = Json::array();
  for (const Found& f : found) {
    Json a = {{"language", f.lang},
              {"release", "Rel." + std::to_string(f.file)},
              {"download_count", 10},
              {"hearing_impaired", false},
              {"foreign_parts_only", f.forced},
              {"machine_translated", f.machine},
              {"ai_translated", false},
              {"moviehash_match", f.hash},
              {"files", Json::array({Json{{"file_id", f.file},
                                          {"file_name", f.name.empty() ? std::to_string(f.file) + ".srt" : f.name}}})}};
    data.push_back(Json{{"id", std::to_string(f.file)}, {"type", "subtitle"}, {"attributes", a}});
  }
  return Json{{"total_count", found.size()}, {"data", data}};
}

class OpenSubtitlesTest : public ::testing::Test {
 protected:
  // os is declared before env_, so its base address exists when the variable is set, and f is
  // declared after both, so the variable is already in place when the app is built.
  OpenSubtitlesTest() : env_("BRINDEL_OPENSUBTITLES_BASE", os.base()) {}
  // Leaves a media with a hash, no placement, no API key, and English and French wanted. A test
  // that needs a client has to call setKey itself.
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use app without
    // checking it for null.
    ASSERT_TRUE(f.app);
    app = f.app;
    server::apiOpenSubtitles(*app, mux);
    f.exec("UPDATE source_files SET moviehash = ? WHERE fp = ?", kHash, kFP);
    wantSubs({"en", "fr"});
    // Every download answers a link to the fake's own file of that id.
    os.svc.on("POST /api/v1/download", [this](const Seen& s) {
      // os.key is read when the request arrives, so a test that assigns a new key to the fake
      // changes what this handler accepts from then on.
      if (s.header("Api-Key") != os.key) return Answer::json({{"message", "You cannot consume this service"}}, 403);
      const int64_t id = s.json().value("file_id", int64_t(0));
      // The count left is a constant 17 however many files are fetched. The tests that expect a
      // stored quota of 17 after a download rely on this answer.
      return Answer::json({{"link", os.svc.base() + "/files/" + std::to_string(id) + ".srt"},
                           {"requests", 3},
                           {"remaining", 17},
                           {"reset_time_utc", "2027-01-15T00:00:00.000Z"}});
    });
  }

  // Writes the whole setting, so arguments left out clear the stored user name and password:
  // setKey("k1") after setKey("k1", "ann", "pw") leaves an anonymous setting. The assertion
  // returns from this helper alone; the calling test goes on.
  void setKey(const std::string& key = "fake-os-key", const std::string& user = "", const std::string& pass = "") {
    ASSERT_TRUE(db::setSetting(*app->db, "opensubtitles", server::OSSettings{key, user, pass}));
  }
  // Replaces the whole default_langs setting. Audio is kept at English, so the tests vary the
  // subtitle languages and the mode alone.
  void wantSubs(const std::vector<std::string>& subs, const std::string& mode = "always") {
    ASSERT_TRUE(db::setSetting(*app->db, "default_langs",
                               Json{{"audio", Json::array({"en"})}, {"subs", subs}, {"sub_mode", mode}}));
  }
  // The fake gives this same list whatever languages or ids the request names, so picking the
  // right results is left to the server code under test.
  void found(const std::vector<Found>& results) {
    os.svc.on("GET /api/v1/subtitles", Answer::json(foundJSON(results)));
  }
  // Places the media on a film (or an episode of a series) of the catalogue; the title's id.
  struct Title {
    std::string kind = "movie";  // or "series"
    // 0 is stored as NULL through NULLIF, which stands for a title without a TMDB id.
    int64_t tmdb = 603;
    // "own" marks a cut with its own numbering. For a series that keeps the TMDB id and the
    // episode numbers out of the query; for a film the id is still used.
    std::string cutOrigin = "tmdb";
    std::string original;  // original_lang
    int season = 0, episode = 0;
  };
  // Builds the chain of rows from the media up to a title: placement, slot, version, cut, work.
  // For a series the cut belongs to the series row while the slot points to the episode, so both
  // ends of the chain have to be set.
  int64_t place(const Title& t) {
    const int64_t title = f.exec(
        "INSERT INTO works(kind, tmdb_id, original_lang, created_at, updated_at) VALUES (?, NULLIF(?, 0), ?, 0, 0)",
        t.kind, t.tmdb, t.original);
    // A film has no episode row, so its slot points to the title itself.
    int64_t ep = title;
    if (t.kind == "series") {
      // The season and episode rows carry no TMDB id and no original language. Those stand on the
      // series row, and the code under test has to find them there.
      const int64_t season = f.exec(
          "INSERT INTO works(kind, parent_id, season, created_at, updated_at) VALUES ('season', ?, ?, 0, 0)", title,
          t.season);
      ep = f.exec("INSERT INTO works(kind, parent_id, season, episode, created_at, updated_at) "
                  "VALUES ('episode', ?, ?, ?, 0, 0)",
                  season, t.season, t.episode);
    }
    const int64_t cut = f.exec("INSERT INTO cuts(title_id, origin, main, created_at) VALUES (?, ?, 1, 0)", title,
                               t.cutOrigin);
    const int64_t version = f.exec("INSERT INTO versions(cut_id, created_at) VALUES (?, 0)", cut);
    const int64_t slot = f.exec("INSERT INTO slots(version_id, episode_id) VALUES (?, ?)", version, ep);
    f.exec("INSERT INTO placements(media_id, slot_id, copy) VALUES (?, ?, ?)", f.media, slot, f.media);
    return title;
  }

  // Calls the job function directly, without the queue, so that a test sees the returned result
  // itself, including a request to run later. The row is inserted as already running with one
  // attempt, and each call adds a new one.
  base::Result<void> runJob() {
    server::Job j;
    j.id = f.exec("INSERT INTO jobs(kind, ref, arg, state, attempts, created_at) VALUES ('subsearch', ?, '', 'running', 1, 0)",
                  f.media);
    j.kind = "subsearch";
    j.ref = f.media;
    return server::jobSubSearch(*app, app->ctx, j);
  }
  // The file ids downloaded, in order.
  std::vector<int64_t> downloaded() {
    // Reads the fake's request log, so a download that was refused, for instance with 406, counts
    // too. The log covers the whole test unless clearLog is called.
    std::vector<int64_t> out;
    for (const Seen& s : os.svc.requests("POST /api/v1/download")) out.push_back(s.json().value("file_id", int64_t(0)));
    return out;
  }
  std::pair<int, std::string> serve(const std::string& method, const std::string& target, const std::string& body = "") {
    return serveAdmin(mux, method, target, body);
  }
  // A body that is not JSON becomes a null value, so the failure shows in the expectations on its
  // fields and not here.
  Json json(const std::pair<int, std::string>& r) { return base::parseJSON(r.second).value_or(Json()); }
  std::string media() const { return "/api/admin/media/" + std::to_string(f.media); }
  // Reads the row as stored, unlike server::osQuota, which refills the count in its view after the
  // reset. Empty when there is no row.
  std::optional<meta::Quota> storedQuota() {
    meta::Quota q;
    if (!db::getSetting(*app->db, "opensubtitles_quota", q)) return std::nullopt;
    return q;
  }

  // The order of these members matters: they are destroyed in reverse, so the mux and the app go
  // before the variable and the fake service they use.
  testsupport::FakeOpenSubtitles os;
  testsupport::EnvVar env_;
  SubsApp f;
  server::App* app = nullptr;
  http::Mux mux;
};

// ---- the client and the quota ----------------------------------------------------------------

TEST_F(OpenSubtitlesTest, ClientIsKeptWhileTheThreeValuesStay) {
  EXPECT_EQ(server::osClient(*app), nullptr) << "no key, no client";
  setKey("k1", "ann", "pw");
  auto c = server::osClient(*app);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key, "k1");
  EXPECT_EQ(c->user, "ann");
  EXPECT_EQ(c->pass, "pw");
  EXPECT_TRUE(c->agent.starts_with("Brindel v")) << c->agent;
  EXPECT_EQ(c->timeout, std::chrono::seconds(30));
  EXPECT_EQ(c->api, os.base());
  setKey("k1", "ann", "pw");
  // Compares pointers, so this asks for the very same client and not just one with equal values.
  EXPECT_EQ(server::osClient(*app), c) << "the same setting saved again keeps the client";
  setKey("k1", "ann", "pw2");
  auto changed = server::osClient(*app);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, c) << "a new password gives a new client";
  // The defaults of setKey empty the user name and the password, which turns the same key into an
  // anonymous client.
  setKey("k1");
  auto anonymous = server::osClient(*app);
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE(anonymous->user.empty());
  setKey("");
  EXPECT_EQ(server::osClient(*app), nullptr) << "a cleared key gives none at once";
}

TEST_F(OpenSubtitlesTest, QuotaMergesNeverRaiseTheCountWithinAPeriod) {
  // The reset time tells one quota period from another; r1 and r2 are a day apart.
  const auto r1 = at("2027-01-15T00:00:00Z"), r2 = at("2027-01-16T00:00:00Z");
  // The rule the table checks: with the same reset the lower known count wins, with a new reset
  // the reported one does, and -1 means unknown and gives way to a known count. So 5 stored and 7
  // reported gives 5 under r1, but 7 once the report carries r2.
  struct Case {
    const char* name;
    std::optional<meta::Quota> stored;
    meta::Quota reported;
    int64_t remaining;
  } cases[] = {
      {"same period, higher count", meta::Quota{20, 5, r1}, meta::Quota{20, 7, r1}, 5},
      {"same period, lower count", meta::Quota{20, 5, r1}, meta::Quota{20, 4, r1}, 4},
      {"new period", meta::Quota{20, 5, r1}, meta::Quota{20, 7, r2}, 7},
      {"count unknown", meta::Quota{20, 5, r1}, meta::Quota{20, -1, r1}, 5},
      {"stored count unknown", meta::Quota{20, -1, r1}, meta::Quota{20, 7, r1}, 7},
      {"nothing stored", std::nullopt, meta::Quota{20, 7, r1}, 7},
      {"nothing stored, count unknown", std::nullopt, meta::Quota{20, -1, r1}, -1},
  };
  for (const Case& c : cases) {
    // The merge depends on what is stored, so each case starts without a row.
    f.exec("DELETE FROM settings WHERE key = 'opensubtitles_quota'");
    // The braces keep the if inside the assertion macro from pairing with the outer one.
    if (c.stored) { ASSERT_TRUE(db::setSetting(*app->db, "opensubtitles_quota", *c.stored)); }
    server::osSetQuota(*app, c.reported);
    auto q = storedQuota();
    ASSERT_TRUE(q) << c.name;
    EXPECT_EQ(q->remaining, c.remaining) << c.name;
    EXPECT_EQ(q->reset, c.reported.reset) << c.name;
  }
  // The -1 expected below is what the last case of the table left in the row, so a case added at
  // the end changes this expectation.
  server::osSetQuota(*app, std::nullopt);
  EXPECT_EQ(storedQuota()->remaining, -1) << "a missing quota changes nothing";
}

TEST_F(OpenSubtitlesTest, QuotaRefillsInTheViewOnceItsResetHasPassed) {
  // 20 allowed, 0 left, and a reset one hour in the past, so the view should show the full 20
  // again. The app's clock is used because the server compares the reset with it.
  const meta::Quota spent{20, 0, app->clock->now() - std::chrono::hours(1)};
  ASSERT_TRUE(db::setSetting(*app->db, "opensubtitles_quota", spent));
  auto q = server::osQuota(*app);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->remaining, 20);
  EXPECT_EQ(storedQuota()->remaining, 0) << "the stored row is not rewritten";
  // The same spent quota with its reset still an hour ahead: the 0 has to stand.
  ASSERT_TRUE(db::setSetting(*app->db, "opensubtitles_quota", meta::Quota{20, 0, app->clock->now() + std::chrono::hours(1)}));
  EXPECT_EQ(server::osQuota(*app)->remaining, 0);
  f.exec("DELETE FROM settings WHERE key = 'opensubtitles_quota'");
  EXPECT_FALSE(server::osQuota(*app));
}

// ---- languages ---------------------------------------------------------------------------------

TEST_F(OpenSubtitlesTest, WantedLanguagesOfTheHouseholdAndThePlatform) {
  // Regions are cut off and duplicates dropped in order of first appearance: fr-CA gives fr, en
  // follows, and the second fr adds nothing.
  wantSubs({"fr-CA", "en", "fr"});
  EXPECT_EQ(server::subLangsWanted(*app), (std::vector<std::string>{"fr", "en"}));
  // Three users for the platform's list: the first adds de and en, the second has subtitles off
  // and adds nothing, and the third holds a list that does not parse, which must add nothing and
  // not fail the call.
  f.exec("INSERT INTO users(username, role, sub_langs, sub_mode, created_at) VALUES ('a', 'user', '[\"de\",\"en\"]', 'always', 0)");
  f.exec("INSERT INTO users(username, role, sub_langs, sub_mode, created_at) VALUES ('b', 'user', '[\"it\"]', 'off', 0)");
  f.exec("INSERT INTO users(username, role, sub_langs, sub_mode, created_at) VALUES ('c', 'user', 'not json', 'forced', 0)");
  // Mode off empties subLangsWanted, yet platformSubLangs still starts with this fr before the
  // users' de and en.
  wantSubs({"fr"}, "off");
  EXPECT_TRUE(server::subLangsWanted(*app).empty()) << "mode off wants nothing";
  EXPECT_EQ(server::platformSubLangs(*app), (std::vector<std::string>{"fr", "de", "en"}));
  EXPECT_TRUE(server::missingSubLangs(*app, f.media).empty());
  // With a key set, the refusal below can come from the languages alone and not from a missing
  // client.
  setKey();
  EXPECT_FALSE(server::enqueueSubSearch(*app, f.media)) << "nothing wanted, nothing searched";
}

TEST_F(OpenSubtitlesTest, LackingCountsFullSubtitlesAndUnattachedRows) {
  f.stem({.kind = "audio", .lang = "fr", .codec = "aac", .track = 1});
  EXPECT_EQ(server::missingSubLangs(*app, f.media), (std::vector<std::string>{"en"})) << "French audio counts";
  // The last argument decides whether audio counts. With false the French audio track is ignored
  // and French is lacking again, while missingSubLangs above accepted it.
  EXPECT_EQ(server::lacking(*app, f.media, {"fr", "en"}, false), (std::vector<std::string>{"fr", "en"}));

  // Subtitles that do not make a language present.
  f.stem({.lang = "fr", .track = 2, .forced = true});
  f.stem({.lang = "fr", .track = 3, .forAudio = 2});
  const int64_t commentary = f.row({.path = f.subsFile("c.srt")});
  f.exec("UPDATE external_subs SET commentary = 1 WHERE id = ?", commentary);
  f.stem({.origin = "external", .lang = "fr", .extSub = commentary});
  // The commentary mark is kept by file and stream number, so the probe first has to describe
  // stream 4 as a subtitle for the stem on track 4 below to be known as commentary.
  f.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", kFP,
         R"({"format":{},"streams":[{"index":0,"codec_type":"video"},{"index":1,"codec_type":"audio"},
           {"index":4,"codec_type":"subtitle","codec_name":"subrip"}]})");
  f.exec("INSERT INTO track_commentary(fp, stream, commentary) VALUES (?, 4, 1)", kFP);
  f.stem({.lang = "fr", .track = 4});
  f.row({.path = f.subsFile("forced.srt"), .forced = true});
  f.row({.path = f.subsFile("audio.srt"), .audio = 1});
  EXPECT_EQ(server::lacking(*app, f.media, {"fr", "en"}, false), (std::vector<std::string>{"fr", "en"}));

  // The region is cut here as well, so a fr-CA file satisfies the wanted fr.
  f.row({.path = f.subsFile("plain.srt"), .lang = "fr-CA"});
  EXPECT_EQ(server::lacking(*app, f.media, {"fr", "en"}, false), (std::vector<std::string>{"en"}))
      << "a French file not attached yet counts";
  EXPECT_TRUE(server::lacking(*app, 999999, {"fr"}, true).empty()) << "no such media";
}

TEST_F(OpenSubtitlesTest, SearchLanguagesEndWithTheBridge) {
  wantSubs({"en"});
  // The original language ja becomes the bridge, put after the missing languages.
  place({.original = "ja"});
  EXPECT_EQ(server::searchLangs(*app, f.media), (std::vector<std::string>{"en", "ja"}));
  // An English track leaves nothing missing, and then the list is empty: the bridge is not
  // searched for on its own.
  f.stem({.lang = "en", .track = 2});
  EXPECT_TRUE(server::searchLangs(*app, f.media).empty()) << "nothing missing: no bridge either";
}

TEST_F(OpenSubtitlesTest, BridgeFromTheFirstNamedAudioAndNeverUnd) {
  wantSubs({"en"});
  // Neither a title with an original language nor a named audio track: the result is an empty
  // string.
  EXPECT_EQ(server::bridgeLang(*app, f.media), "");
  f.stem({.kind = "audio", .lang = "und", .codec = "aac", .track = 1});
  EXPECT_EQ(server::bridgeLang(*app, f.media), "") << "an und track is no bridge";
  EXPECT_EQ(server::searchLangs(*app, f.media), (std::vector<std::string>{"en"}));
  // The und track before it is passed over and does not end the search, and de-AT is cut to de.
  f.stem({.kind = "audio", .lang = "de-AT", .codec = "aac", .track = 3});
  EXPECT_EQ(server::bridgeLang(*app, f.media), "de");
}

// ---- the query, tags and extensions -------------------------------------------------------------

TEST_F(OpenSubtitlesTest, MediaSubQueryByNumbering) {
  // A placed film is searched by its id even when its cut is its own. An episode is searched by
  // the series id, season and number only under TMDB numbering, since numbers of an own cut would
  // point at other episodes; there the hash is what remains.
  struct Case {
    const char* name;
    std::optional<Title> title;
    bool hash;
    int64_t tmdb, season, episode;
  } cases[] = {
      {"unplaced", std::nullopt, true, 0, 0, 0},
      {"film", Title{.tmdb = 603}, true, 603, 0, 0},
      {"film of an own cut", Title{.tmdb = 603, .cutOrigin = "own"}, true, 603, 0, 0},
      {"film without hash", Title{.tmdb = 604}, false, 604, 0, 0},
      {"TMDB episode", Title{.kind = "series", .tmdb = 1399, .season = 2, .episode = 5}, true, 1399, 2, 5},
      {"own numbering", Title{.kind = "series", .tmdb = 1399, .cutOrigin = "own", .season = 2, .episode = 5}, true, 0,
       0, 0},
  };
  for (const Case& c : cases) {
    f.exec("DELETE FROM placements");
    // An empty string stands for no hash here; other tests store NULL.
    f.exec("UPDATE source_files SET moviehash = ? WHERE fp = ?", c.hash ? kHash : "", kFP);
    if (c.title) place(*c.title);
    const meta::SubQuery q = server::mediaSubQuery(*app, f.media);
    EXPECT_EQ(q.movieHash, c.hash ? kHash : "") << c.name;
    EXPECT_EQ(q.tmdb, c.tmdb) << c.name;
    EXPECT_EQ(q.season, c.season) << c.name;
    EXPECT_EQ(q.episode, c.episode) << c.name;
  }
  // An unknown media gives an empty query and not an error.
  EXPECT_EQ(server::mediaSubQuery(*app, 999999).tmdb, 0);
}

TEST(OpenSubtitlesNames, TagsExtensionsAndLanguages) {
  // The search and download tests use the service's lower-case tags; the server's own form has the
  // region in capitals.
  EXPECT_EQ(server::tagOfOS("pt-br"), "pt-BR");
  EXPECT_EQ(server::tagOfOS("en"), "en");
  EXPECT_EQ(server::tagOfOS("zh-tw"), "zh-TW");
  // The extension is taken after the last dot of the last path part and put in lower case: a.b.vtt
  // gives .vtt, while the dot in dir.d/file belongs to the directory. One that is too long,
  // contains a space or is absent falls back to .srt.
  const std::pair<const char*, const char*> exts[] = {
      {"X.SRT", ".srt"},     {"a.ASS", ".ass"},   {"a.toolong", ".srt"}, {"noext", ".srt"},
      {"dir.d/file", ".srt"}, {"dir.d\\file", ".srt"}, {"a.b.vtt", ".vtt"}, {"a.sub", ".sub"},
      {"a.s rt", ".srt"},    {"", ".srt"},
  };
  for (const auto& [name, ext] : exts) EXPECT_EQ(server::osFileExt(name), ext) << name;
  for (const char* ok : {"en", "pt-BR", "pt-br", "zh-TW", "fre"}) EXPECT_TRUE(server::osLanguageOK(ok)) << ok;
  // The right shape is not enough: xx and und are refused although they look like language codes.
  // Pieces of a path are refused too.
  for (const char* bad : {"", "../x", "en/..", "und", "xx", "en_US", "e n", "fr.x"})
    EXPECT_FALSE(server::osLanguageOK(bad)) << bad;
}

// ---- search, download, the job -----------------------------------------------------------------

TEST_F(OpenSubtitlesTest, SearchNeedsAClientAndSomethingToSearchBy) {
  auto none = server::searchSubs(*app, app->ctx, f.media, {"en"});
  ASSERT_FALSE(none);
  EXPECT_EQ(http::asApiError(none.error())->msg, "OpenSubtitles is not set up");
  setKey();
  found({{.file = 1}});
  // Without a placement the hash is all there is to search by, so clearing it leaves an empty
  // query. That has to succeed with an empty list, unlike the missing client above, which is an
  // error.
  f.exec("UPDATE source_files SET moviehash = NULL");
  auto empty = server::searchSubs(*app, app->ctx, f.media, {"en"});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(os.svc.count("GET /api/v1/subtitles"), 0u) << "no hash and no id: nothing asked";
  place({.tmdb = 603});
  auto byID = server::searchSubs(*app, app->ctx, f.media, {"pt-BR", "en"});
  ASSERT_TRUE(byID) << byID.error().message();
  EXPECT_EQ(byID->size(), 1u);
  auto asked = os.svc.last("GET /api/v1/subtitles");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->param("tmdb_id"), "603");
  // The languages go out in lower case and sorted, so pt-BR, en is sent as en,pt-br.
  EXPECT_EQ(asked->param("languages"), "en,pt-br");
  // Without a hash the parameter is left out, not sent empty.
  EXPECT_FALSE(asked->param("moviehash"));
}

TEST_F(OpenSubtitlesTest, FetchWritesTheFileAndTheRowOnce) {
  setKey();
  // The capital extension and the service's lower-case language tag are there to be normalised:
  // the file ends in .srt and the row says pt-BR.
  const meta::SubResult r{.fileID = 90011, .fileName = "Glass.Harbour.SRT", .language = "pt-br", .release = "Rel",
                          .hashMatch = true, .sdh = true};
  ASSERT_TRUE(server::fetchSub(*app, app->ctx, f.media, r));
  // The file name is made of the source's fingerprint and the service's file id, not of the name
  // the service gives. That makes a second fetch of the same file recognisable.
  const std::string path = f.subsFile(std::string(kFP) + "-90011.srt");
  EXPECT_EQ(base::readFile(path).value_or(""), testsupport::fixtureText("opensubtitles/file.srt"));
  // Joins the columns into one string so that a single comparison covers the row. In SQL a NULL in
  // one of them would make the whole string NULL and fail the check.
  EXPECT_EQ(f.value<std::string>("SELECT lang || '|' || origin || '|' || ext_id || '|' || matched || '|' || sdh || '|' || "
                                 "release || '|' || path FROM external_subs"),
            "pt-BR|opensubtitles|90011|hash|1|Rel|" + path);
  // The fetch also queues a subs job for the media.
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs' AND ref = ?", f.media), 1);
  EXPECT_EQ(storedQuota()->remaining, 17);
  ASSERT_TRUE(server::fetchSub(*app, app->ctx, f.media, r));
  EXPECT_EQ(downloaded().size(), 1u) << "a file already there is not downloaded again";

  // The row insert fails: the file written goes again.
  f.exec("CREATE TRIGGER no_rows BEFORE INSERT ON external_subs BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // A new file id, since 90011 is already there and would return before reaching the insert.
  auto failed = server::fetchSub(*app, app->ctx, f.media, meta::SubResult{.fileID = 90012, .language = "en"});
  EXPECT_FALSE(failed);
  EXPECT_FALSE(fs::exists(f.subsFile(std::string(kFP) + "-90012.srt")));
  f.exec("DROP TRIGGER no_rows");

  auto unknown = server::fetchSub(*app, app->ctx, 999999, r);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(http::asApiError(unknown.error())->status, 404);
}

TEST_F(OpenSubtitlesTest, TwoDownloadsOfOneFileMakeOneRowAndOneWholeFile) {
  setKey();
  // Holds the answer back long enough for the two threads to overlap; without the delay one could
  // finish before the other starts.
  os.svc.delay("POST /api/v1/download", std::chrono::milliseconds(100));
  const meta::SubResult r{.fileID = 90011, .language = "en", .hashMatch = true};
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) both.emplace_back([&] { EXPECT_TRUE(server::fetchSub(*app, app->ctx, f.media, r)); });
  for (auto& t : both) t.join();
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs"), 1);
  // Compares the full contents, so a file cut short or mixed by two writers would show.
  EXPECT_EQ(base::readFile(f.subsFile(std::string(kFP) + "-90011.srt")).value_or(""),
            testsupport::fixtureText("opensubtitles/file.srt"));
}

TEST_F(OpenSubtitlesTest, AnswersOutOfOrderNeverRaiseTheStoredCount) {
  setKey();
  // Both answers carry the same reset, so they belong to one period and the lower count has to
  // win.
  auto quota = [&](int remaining) {
    return Answer::json({{"link", os.svc.base() + "/files/x.srt"},
                         {"requests", 20 - remaining},
                         {"remaining", remaining},
                         {"reset_time_utc", "2027-01-15T00:00:00.000Z"}});
  };
  // The first download to arrive answers last, with the higher count.
  os.svc.script("POST /api/v1/download", {Step(quota(17)).after(std::chrono::milliseconds(400)), Step(quota(16))});
  std::vector<std::thread> both;
  // Two different ids, so that neither call finds the other's file already there and both really
  // download.
  for (int64_t id : {1, 2})
    both.emplace_back([&, id] {
      EXPECT_TRUE(server::fetchSub(*app, app->ctx, f.media, meta::SubResult{.fileID = id, .language = "en"}));
    });
  for (auto& t : both) t.join();
  EXPECT_EQ(storedQuota()->remaining, 16);
}

TEST_F(OpenSubtitlesTest, JobTakesPlainHashMatchesOfWantedLanguages) {
  setKey();
  // For English, 10 has an invalid language tag, 11 is machine translated, 12 is taken and 13
  // comes too late, one per language being enough. For French, 21 is forced, 22 was dropped before
  // and 23 is taken. 31 is in a language not wanted and no hash match.
  found({{.file = 10, .lang = "en-x.y"},
         {.file = 11, .lang = "en", .machine = true},
         {.file = 12, .lang = "en"},
         {.file = 13, .lang = "en"},
         {.file = 21, .lang = "fr", .forced = true},
         {.file = 22, .lang = "fr"},
         {.file = 23, .lang = "fr"},
         {.file = 31, .lang = "de", .hash = false}});
  // Dropped files are remembered by source fingerprint and a key of os- and the file id, so the
  // job does not bring back what was removed.
  f.exec("INSERT INTO subs_dropped(fp, key) VALUES (?, 'os-22')", kFP);
  // Has to exist before the job runs to catch the summary line it logs.
  libtest::LogCapture logs;
  ASSERT_TRUE(runJob());
  EXPECT_EQ(downloaded(), (std::vector<int64_t>{12, 23}));
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs WHERE matched = 'hash'"), 2);
  EXPECT_EQ(logs.with(": 2 subtitle files from OpenSubtitles").size(), 1u);
}

TEST_F(OpenSubtitlesTest, JobFetchesTheBridgeOnlyWhenNothingWantedWasTaken) {
  setKey();
  wantSubs({"en"});
  place({.original = "ja"});
  // The Japanese bridge stands first and matches by hash too, so taking the English file shows
  // that the wanted language goes before the order of the results.
  found({{.file = 41, .lang = "ja"}, {.file = 42, .lang = "en"}});
  ASSERT_TRUE(runJob());
  EXPECT_EQ(downloaded(), (std::vector<int64_t>{42}));

  // Without its row English is missing again, so the second run has a reason to search.
  f.exec("DELETE FROM external_subs");
  // The first run's fetch queued a subs job, and while one waits the search puts itself off, so it
  // has to go before the second run.
  f.exec("DELETE FROM jobs WHERE kind = 'subs'");
  // Otherwise downloaded() would still list file 42 from the first run.
  os.svc.clearLog();
  found({{.file = 41, .lang = "ja"}, {.file = 43, .lang = "en", .hash = false}});
  ASSERT_TRUE(runJob());
  EXPECT_EQ(downloaded(), (std::vector<int64_t>{41})) << "no English hash match: the Japanese one";
}

TEST_F(OpenSubtitlesTest, JobWaitsForSubsAndForTheQuota) {
  setKey();
  found({{.file = 51, .lang = "en"}});
  // A waiting subs job may yet add a subtitle file that lies next to the media, so the search must
  // not spend a download before it has run.
  server::enqueueSubs(*app, f.media);
  auto held = runJob();
  ASSERT_FALSE(held);
  // Waiting is reported as a failed result; laterOf takes the reason and the delay out of the
  // error, and gives nothing for an ordinary failure.
  auto later = server::laterOf(held.error());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, "the subtitle files next to it are added first");
  EXPECT_EQ(later->second, std::chrono::seconds(60));
  f.exec("DELETE FROM jobs WHERE kind = 'subs'");

  // Spent before the search: nothing asked, a wait until the reset and a minute.
  ASSERT_TRUE(db::setSetting(*app->db, "opensubtitles_quota", meta::Quota{20, 0, app->clock->now() + std::chrono::hours(2)}));
  auto spent = runJob();
  ASSERT_FALSE(spent);
  later = server::laterOf(spent.error());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, "no OpenSubtitles download left today");
  EXPECT_EQ(later->second, std::chrono::hours(2) + std::chrono::seconds(60));
  EXPECT_EQ(os.svc.count("GET /api/v1/subtitles"), 0u);

  // Spent during the download (406 without a reset): the client's now + 24 h, and a minute.
  f.exec("DELETE FROM settings WHERE key = 'opensubtitles_quota'");
  os.svc.on("POST /api/v1/download", Answer::json({{"message", "quota"}}, 406));
  auto during = runJob();
  ASSERT_FALSE(during);
  later = server::laterOf(during.error());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, "no OpenSubtitles download left today");
  EXPECT_EQ(later->second, std::chrono::hours(24) + std::chrono::seconds(60));
}

TEST_F(OpenSubtitlesTest, EnqueueAfterPassZeroOnlyWithAClientAndSomethingMissing) {
  EXPECT_FALSE(server::enqueueSubSearch(*app, f.media)) << "no key";
  setKey();
  EXPECT_TRUE(server::enqueueSubSearch(*app, f.media));
  // Asking again also returns true, although no second row is added: a search already queued
  // counts as success.
  EXPECT_TRUE(server::enqueueSubSearch(*app, f.media));
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subsearch' AND priority = 40"), 1) << "a queued twin";
  // Checks that the pipeline's hook is filled in; it is not called here.
  auto seam = server::pipelineSeams(*app).enqueueSubSearch;
  EXPECT_TRUE(seam) << "pass 0 calls it";
}

// ---- the routes ----------------------------------------------------------------------------------

TEST_F(OpenSubtitlesTest, SettingsViewMasksTheKeyAndNeverShowsThePassword) {
  // The first four characters are shown, then an ellipsis, written as its UTF-8 bytes. A key
  // shorter than that appears whole before the ellipsis, and an empty one stays empty, so the page
  // can tell that none is set.
  const std::pair<const char*, const char*> masks[] = {{"abcdef", "abcd\xE2\x80\xA6"}, {"abc", "abc\xE2\x80\xA6"}, {"", ""}};
  for (const auto& [key, shown] : masks) {
    setKey(key, "ann", "secret-pw");
    auto v = json(serve("GET", "/api/admin/opensubtitles"));
    EXPECT_EQ(v["api_key"], shown) << key;
    EXPECT_EQ(v["username"], "ann");
    EXPECT_EQ(v["has_password"], true);
    EXPECT_TRUE(v["quota"].is_null());
    EXPECT_FALSE(v.contains("password"));
  }
}

TEST_F(OpenSubtitlesTest, PutChecksANewKeyAndSavesOnlyWhatWorks) {
  // The spaces around the key and the user name are meant to be trimmed before the check and the
  // save.
  auto saved = serve("PUT", "/api/admin/opensubtitles", R"({"api_key":" fake-os-key ","username":" ann ","password":"pw"})");
  ASSERT_EQ(saved.first, 200) << saved.second;
  auto v = json(saved);
  EXPECT_EQ(v["api_key"], "fake\xE2\x80\xA6");
  EXPECT_EQ(v["has_password"], true);
  // 18 and not the 17 of the download answer: this count comes from the check of the key, and no
  // download has been made.
  EXPECT_EQ(v["quota"]["remaining"], 18);
  EXPECT_EQ(server::osSettings(*app), (server::OSSettings{"fake-os-key", "ann", "pw"}));
  EXPECT_NE(db::settingJSON(*app->db, "checks").value_or("").find("\"opensubtitles\""), std::string::npos);

  // The password stays unless given; an empty user name empties it.
  ASSERT_EQ(serve("PUT", "/api/admin/opensubtitles", R"({"username":"bob"})").first, 200);
  EXPECT_EQ(server::osSettings(*app), (server::OSSettings{"fake-os-key", "bob", "pw"}));
  // An empty user name clears the password even when the same request brings a new one, so pw2 is
  // not kept.
  auto cleared = json(serve("PUT", "/api/admin/opensubtitles", R"({"username":"","password":"pw2"})"));
  EXPECT_EQ(cleared["has_password"], false);
  EXPECT_EQ(server::osSettings(*app), (server::OSSettings{"fake-os-key", "", ""}));

  // A refused key: the check's reason, and nothing saved.
  const auto before = serve("GET", "/api/admin/opensubtitles").second;
  auto refused = serve("PUT", "/api/admin/opensubtitles", R"({"api_key":"wrong-key-123","username":""})");
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(json(refused)["error"], "check_refused:OpenSubtitles");
  EXPECT_EQ(serve("GET", "/api/admin/opensubtitles").second, before);

  // No key: not set up, the check forgotten.
  ASSERT_EQ(serve("PUT", "/api/admin/opensubtitles", R"({"api_key":"","username":""})").first, 200);
  EXPECT_EQ(db::settingJSON(*app->db, "checks").value_or("").find("\"opensubtitles\""), std::string::npos);
  EXPECT_EQ(server::osClient(*app), nullptr);
}

TEST_F(OpenSubtitlesTest, SecretsAppearInNoAnswerLogOrJournal) {
  // Created before the first request, so that the lines logged while the key is checked are
  // searched too.
  dbtest::LogCapture logs;
  const std::string key = "secret-key-5e1d", pass = "secret-pass-77aa";
  std::vector<std::string> answers;
  // The fake does not know this key yet, so the first request covers the refused path, where an
  // error message could repeat what was sent.
  answers.push_back(serve("PUT", "/api/admin/opensubtitles",
                          R"({"api_key":")" + key + R"(","username":"ann","password":")" + pass + R"("})").second);
  // A key the fake takes, then a download the service refuses with 401 twice.
  os.key = key;
  answers.push_back(serve("PUT", "/api/admin/opensubtitles",
                          R"({"api_key":")" + key + R"(","username":"ann","password":")" + pass + R"("})").second);
  os.svc.on("POST /api/v1/download", Answer::json({{"message", "unauthorized"}}, 401));
  answers.push_back(serve("POST", media() + "/subtitles", R"({"files":[{"file_id":7,"language":"en"}]})").second);
  answers.push_back(serve("GET", "/api/admin/opensubtitles").second);
  for (const std::string& a : answers) {
    EXPECT_EQ(a.find(key), std::string::npos) << a;
    EXPECT_EQ(a.find(pass), std::string::npos) << a;
  }
  // Makes sure the third answer is the failed download; had it succeeded, the search for secrets
  // in error texts would prove little.
  EXPECT_EQ(json({0, answers[2]})["error"].is_string(), true) << answers[2];
  for (const auto& r : logs.all()) {
    std::string t = r.msg;
    for (const auto& m : r.more) t += "\n" + m;
    EXPECT_EQ(t.find(key), std::string::npos) << t;
    EXPECT_EQ(t.find(pass), std::string::npos) << t;
  }
  std::error_code ec;
  // With an error code given, a missing directory yields an empty range and no exception, so the
  // loop is skipped when there are no log files.
  for (const auto& file : fs::directory_iterator(f.temp.dir / "logs", ec)) {
    std::ifstream in(file.path());
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find(key), std::string::npos) << file.path();
    EXPECT_EQ(ss.str().find(pass), std::string::npos) << file.path();
  }
  const std::string checks = db::settingJSON(*app->db, "checks").value_or("");
  EXPECT_EQ(checks.find(key), std::string::npos) << checks;
}

TEST_F(OpenSubtitlesTest, SearchViewMarksTakenFilesAndListsWhatIsMissing) {
  auto notSetUp = serve("GET", media() + "/subtitles");
  EXPECT_EQ(notSetUp.first, 400);
  EXPECT_EQ(json(notSetUp)["error"], "OpenSubtitles is not set up");
  setKey();
  wantSubs({"en"});
  place({.original = "ja"});
  found({{.file = 61, .lang = "en"}, {.file = 62, .lang = "ja", .hash = false}});
  // Ties file 61 to a row already there. The row is German on purpose: an English one would take
  // en off the missing list checked below.
  f.row({.origin = "opensubtitles", .extID = "61", .path = f.subsFile("x.srt"), .lang = "de"});
  auto v = json(serve("GET", media() + "/subtitles"));
  ASSERT_EQ(v["results"].size(), 2u) << v.dump();
  EXPECT_EQ(v["results"][0]["file_id"], 61);
  EXPECT_EQ(v["results"][0]["taken"], true);
  // The mark is left out of results not taken; it is not sent as false.
  EXPECT_FALSE(v["results"][1].contains("taken"));
  // langs holds the wanted languages alone, while missing is the list really searched and ends
  // with the bridge.
  EXPECT_EQ(v["langs"], Json::array({"en"}));
  EXPECT_EQ(v["missing"], Json::array({"en", "ja"}));
  EXPECT_EQ(v["by_hash"], true);
  EXPECT_TRUE(v["quota"].is_null());

  // With neither hash nor placement there is nothing to search by, and the list has to be an empty
  // array so that the page can loop over it.
  f.exec("UPDATE source_files SET moviehash = NULL");
  f.exec("DELETE FROM placements");
  auto none = json(serve("GET", media() + "/subtitles"));
  EXPECT_EQ(none["results"], Json::array()) << "never null";
  EXPECT_EQ(none["by_hash"], false);
  EXPECT_EQ(serve("GET", "/api/admin/media/999999/subtitles").first, 404);
}

TEST_F(OpenSubtitlesTest, DownloadRouteChecksEveryFileAndStopsAtTheQuota) {
  setKey();
  // In the third body the first file is valid and the second is not; a route that checked while
  // downloading would already have fetched file 5.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"files":[{"file_id":0,"language":"en"}]})", "invalid request"},
      {R"({"files":[{"file_id":-3,"language":"en"}]})", "invalid request"},
      {R"({"files":[{"file_id":5,"language":"en"},{"file_id":6,"language":"../x"}]})", "invalid language"},
      {R"({"files":"no"})", "invalid request"},
  };
  for (const auto& [body, err] : refusals) {
    auto r = serve("POST", media() + "/subtitles", body);
    EXPECT_EQ(r.first, 400) << body;
    EXPECT_EQ(json(r)["error"], err) << body;
  }
  EXPECT_TRUE(downloaded().empty()) << "nothing fetched before every file passed";

  // A dropped file is passed over by the job, but a choice made by hand must take it and clear the
  // mark.
  f.exec("INSERT INTO subs_dropped(fp, key) VALUES (?, 'os-71')", kFP);
  auto two = json(serve("POST", media() + "/subtitles",
                        R"({"files":[{"file_id":71,"language":"en","hash_match":true},{"file_id":72,"language":"fr"}]})"));
  EXPECT_EQ(two["taken"], 2) << two.dump();
  EXPECT_EQ(two["quota"]["remaining"], 17);
  EXPECT_FALSE(two.contains("quota_reached"));
  EXPECT_TRUE(f.dropped().empty()) << "an explicit choice brings a dropped file back";

  // File 73 goes through and 74 meets the 406, so one file is taken, the count left becomes 0 and
  // 75 is not tried.
  os.svc.script("POST /api/v1/download", {Step(200), Step(Answer::json({{"requests", 20}, {"remaining", 0}}, 406))});
  auto reached = json(serve("POST", media() + "/subtitles",
                            R"({"files":[{"file_id":73,"language":"en"},{"file_id":74,"language":"en"},{"file_id":75,"language":"en"}]})"));
  EXPECT_EQ(reached["taken"], 1) << reached.dump();
  EXPECT_EQ(reached["quota_reached"], true);
  EXPECT_EQ(reached["quota"]["remaining"], 0);
  // The log was not cleared, so the four are 71, 72, 73 and the refused 74.
  EXPECT_EQ(downloaded().size(), 4u) << "the third file is not asked for";
}

TEST_F(OpenSubtitlesTest, TranslateChecksEveryLanguageBeforeQueueing) {
  // 51 entries of a language that passes on its own, as the last row of the table shows by getting
  // as far as the missing source. So it is the length of the list that is refused.
  std::string many = R"({"langs":[)";
  for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + "\"de\"";
  many += R"(],"source":0})";
  const std::pair<std::string, std::string> refusals[] = {
      {many, "invalid language"},
      {R"({"langs":[],"source":0})", "invalid language"},
      {R"({"langs":["../x"],"source":0})", "invalid language"},
      {R"({"langs":["de"],"source":0})", "no text subtitles to translate from"},
  };
  for (const auto& [body, err] : refusals) {
    auto r = serve("POST", media() + "/translate", body);
    EXPECT_EQ(r.first, 400) << body;
    EXPECT_EQ(json(r)["error"], err) << body;
  }
  f.stem({.lang = "en", .track = 2});
  // German could be translated, but English is there already, and that one language refuses the
  // whole request.
  auto has = serve("POST", media() + "/translate", R"({"langs":["de","en"],"source":0})");
  EXPECT_EQ(has.first, 400);
  EXPECT_EQ(json(has)["error"], "it already has subtitles in this language");
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subtrans'"), 0) << "nothing queued unless all pass";
  EXPECT_EQ(serve("POST", "/api/admin/media/999999/translate", R"({"langs":["de"],"source":0})").first, 404);

  // With a model for subtitles every language passing is queued, from the stem asked for.
  auto none = serve("POST", media() + "/translate", R"({"langs":["de"],"source":0})");
  EXPECT_EQ(json(none)["error"], "no language model is set up");
  // Gives the subtitles task a model so that queueing is allowed; the test then looks at the
  // queued rows and runs none of them.
  ASSERT_TRUE(db::setSetting(*app->db, "ai",
                             Json{{"provider", {{"kind", "openai"}, {"url", "http://127.0.0.1:9/v1"}, {"key", "k"}}},
                                  {"models", {{"subtitles", "chat-small"}}}}));
  const int64_t en = f.value("SELECT id FROM stems WHERE kind = 'sub' AND lang = 'en'");
  auto queued = serve("POST", media() + "/translate", R"({"langs":["de","it-CH"],"source":)" + std::to_string(en) + "}");
  EXPECT_EQ(queued.first, 200) << queued.second;
  // A job's argument is the language and the id of the source stem, joined by a colon, and it-CH
  // is cut to it. The inner query sorts by id so that the joined text follows the order asked for.
  EXPECT_EQ(f.value<std::string>("SELECT group_concat(arg, ' ') FROM (SELECT arg FROM jobs WHERE kind = 'subtrans' ORDER BY id)"),
            "de:" + std::to_string(en) + " it:" + std::to_string(en));
}

TEST_F(OpenSubtitlesTest, DropTakesATrackOrAnUnattachedRowOfThisMedia) {
  // In the route x and a row id name a file not attached yet, while t and a track number name an
  // attached track.
  const int64_t row = f.row({.origin = "opensubtitles", .extID = "81", .path = f.subsFile("81.srt")});
  // Belongs to another fingerprint, so deleting it through this media has to give 404 although the
  // row exists.
  const int64_t other = f.exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES ('cd01', 'file', '/x', 'fr', 0)");
  EXPECT_EQ(serve("DELETE", media() + "/subtitle-tracks/x" + std::to_string(other)).first, 404);
  EXPECT_EQ(serve("DELETE", media() + "/subtitle-tracks/t9").first, 404);
  EXPECT_EQ(serve("DELETE", "/api/admin/media/999999/subtitle-tracks/x1").first, 404);

  (void)f.mediaEvents();
  auto dropped = serve("DELETE", media() + "/subtitle-tracks/x" + std::to_string(row));
  EXPECT_EQ(dropped.first, 200) << dropped.second;
  EXPECT_EQ(json(dropped), (Json{{"ok", true}}));
  // The drop is remembered under the same kind of key the job looks up, which keeps a later search
  // from fetching file 81 again.
  EXPECT_EQ(f.dropped(), (std::set<std::string>{"os-81"}));
  EXPECT_FALSE(fs::exists(f.subsFile("81.srt"))) << "the server's own file goes";
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs WHERE id = ?", row), 0);
  EXPECT_TRUE(f.mediaEvents().empty()) << "no event for a file not attached";

  // An attached track is part of what the media shows, so dropping it removes the stem and
  // announces the change, unlike the unattached row above.
  f.stem({.lang = "en", .track = 2});
  EXPECT_EQ(serve("DELETE", media() + "/subtitle-tracks/t2").first, 200);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems WHERE kind = 'sub'"), 0);
  EXPECT_EQ(f.mediaEvents().size(), 1u);
}

}  // namespace
}  // namespace substest
