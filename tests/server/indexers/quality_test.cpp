// Quality profiles: the normal form of stored documents, the stored JSON, saving and its
// refusals, the first start, the tracking settings, the older form, the household languages
// and the picker.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/admin/onboarding.h"
#include "server/core/memo.h"
#include "server/indexers/quality.h"
#include "support/tempapp.h"

using namespace brindel;
using server::QualityProfile;

namespace {

// Takes a document the way a stored one is taken: parsed, decoded over a default profile, then
// normalised. A text that does not parse fails the test but still returns the normal form of a
// default profile, so the caller's later checks run on something well formed.
QualityProfile fromDoc(const char* doc) {
  QualityProfile p;
  auto j = base::parseJSON(doc);
  EXPECT_TRUE(j.has_value()) << doc;
  if (j) from_json(*j, p);
  server::normalizeProfile(p);
  return p;
}

// Keeps the order of the list it is given, so a comparison with the result checks the ranking as
// well as the switches.
std::vector<std::string> pickNames(const std::vector<server::Pick>& picks, bool on) {
  std::vector<std::string> out;
  for (auto& p : picks)
    if (p.on == on) out.push_back(p.name);
  return out;
}

TEST(ProfileNormalForm, StoredDocumentsReadBackInTheirNormalForm) {
  // The known names given come first, once each, in the order given: video, picture. The unknown
  // "speed" goes, and the five names not mentioned follow in the default order, so a stored order
  // ends up with seven entries.
  auto p = fromDoc(R"({"order":["video","video","speed","picture"]})");
  EXPECT_EQ(p.order, (std::vector<std::string>{"video", "picture", "languages", "source", "sound", "groups", "words"}));

  // The one known source given keeps its place at the front and the other nine are appended in the
  // default order, which puts remux at 1 and telesync at 9. The empty list of switched-off names
  // also shows that appended sources come in switched on.
  p = fromDoc(R"({"sources":[{"name":"cam","on":true},{"name":"vhs","on":false},{"name":"cam","on":false}]})");
  ASSERT_EQ(p.sources.size(), 10u);
  EXPECT_EQ(p.sources[0].name, "cam");
  EXPECT_EQ(pickNames(p.sources, false), std::vector<std::string>{}) << "the first cam wins, vhs is gone";
  EXPECT_EQ(p.sources[1].name, "remux");
  EXPECT_EQ(p.sources[9].name, "telesync");

  struct Channels {
    int in, out;
  } channels[] = {{5, 6}, {8, 8}, {2, 2}, {0, 6}};
  // 2 and 8 pass unchanged, while 5 and 0 both become 6. A document without a channel count
  // therefore reads as 6, unlike a converted older profile, which gets 8.
  for (auto c : channels) {
    QualityProfile q{.channels = c.in};
    server::normalizeProfile(q);
    EXPECT_EQ(q.channels, c.out) << c.in;
  }

  // The source that is enough has to be one the profile accepts. "dvdrip" is read as "dvd"; remux
  // switched off moves on to bluray, which was filled in switched on; with the ten sources off
  // nothing is left and the value becomes empty. A name that is not in the list, such as "vhs", is
  // kept as it stands.
  struct Enough {
    const char* doc;
    const char* want;
  } enough[] = {
      {R"({"enough_source":"dvdrip"})", "dvd"},
      {R"({"enough_source":"remux","sources":[{"name":"remux","on":false}]})", "bluray"},
      {R"({"enough_source":"webdl","sources":[{"name":"remux","on":false},{"name":"bluray","on":false},
          {"name":"webdl","on":false},{"name":"webrip","on":false},{"name":"hdtv","on":false},{"name":"dvd","on":false},
          {"name":"screener","on":false},{"name":"telecine","on":false},{"name":"telesync","on":false},
          {"name":"cam","on":false}]})",
       ""},
      {R"({"enough_source":"vhs"})", "vhs"},
      {R"({"enough_source":""})", ""},
  };
  for (auto& e : enough) EXPECT_EQ(fromDoc(e.doc).enoughSource, e.want) << e.doc;

  // Each list has its own rule for repeats. Groups are trimmed and compared without regard to
  // case, so "GRP" falls to "Grp"; " EN" likewise falls to "en" in the subtitles. Audio languages
  // are compared exactly, and the first "fr" wins with its required flag. Empty entries are
  // dropped, and an unknown enough_langs becomes "required".
  p = fromDoc(R"({"preferred":["  Grp  ","GRP","","grp2"],"subs":["en"," EN","fr"],
                  "audio":[{"lang":"fr","required":true},{"lang":""},{"lang":"fr","required":false},{"lang":"FR"}],
                  "enough_langs":"most"})");
  EXPECT_EQ(p.preferred, (std::vector<std::string>{"Grp", "grp2"}));
  EXPECT_EQ(p.subs, (std::vector<std::string>{"en", "fr"}));
  ASSERT_EQ(p.audio.size(), 2u) << "exact comparison keeps FR beside fr";
  EXPECT_TRUE(p.audio[0].required);
  EXPECT_EQ(p.enoughLangs, "required");
}

TEST(ProfileNormalForm, TheDefaultsAndTheirStoredJSON) {
  auto d = server::defaultProfiles();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "4K");
  // 0 means no upper limit: saving accepts a least size of 2160 together with a largest of 0,
  // while it refuses 2160 with 1080.
  EXPECT_EQ(d[0].maxRes, 0);
  EXPECT_EQ(d[0].enoughRes, 2160);
  EXPECT_EQ(d[0].enoughSource, "remux");
  EXPECT_EQ(pickNames(d[0].sources, false), (std::vector<std::string>{"screener", "telecine", "telesync", "cam"}));
  // The text is compared whole, so a renamed, added or moved field fails here. ordered_json is
  // needed for that: it keeps the fields in the order they are written, where the plain json type
  // sorts the keys. The id is 0 because this profile has not been stored.
  EXPECT_EQ(base::dumpJSON(nlohmann::ordered_json(d[1])),
            R"({"id":0,"name":"HD","order":["languages","picture","source","sound","video","groups","words"],)"
            R"("audio":[{"lang":"original","required":true}],"subs":[],"enough_langs":"required","min_res":720,)"
            R"("max_res":1080,"hdr_formats":[{"name":"dv","on":true},{"name":"hdr10plus","on":true},)"
            R"({"name":"hdr10","on":true},{"name":"hlg","on":true},{"name":"sdr","on":true}],"enough_res":1080,)"
            R"("enough_hdr":false,"sources":[{"name":"remux","on":true},{"name":"bluray","on":true},)"
            R"({"name":"webdl","on":true},{"name":"webrip","on":true},{"name":"hdtv","on":true},{"name":"dvd","on":true},)"
            R"({"name":"screener","on":false},{"name":"telecine","on":false},{"name":"telesync","on":false},)"
            R"({"name":"cam","on":false}],"enough_source":"bluray","sounds":[{"name":"atmos","on":true},)"
            R"({"name":"truehd","on":true},{"name":"dtsx","on":true},{"name":"dtshdma","on":true},)"
            R"({"name":"dtshd","on":true},{"name":"dts","on":true},{"name":"eac3","on":true},{"name":"ac3","on":true},)"
            R"({"name":"flac","on":true},{"name":"pcm","on":true},{"name":"aac","on":true},{"name":"opus","on":true},)"
            R"({"name":"mp3","on":true}],"channels":6,"video_codecs":[{"name":"h265","on":true},{"name":"h264","on":true},)"
            R"({"name":"av1","on":true},{"name":"vp9","on":true},{"name":"vc1","on":true},{"name":"mpeg2","on":true},)"
            R"({"name":"xvid","on":true}],"max_gb_hour":0,"lighter":false,"preferred":[],"banned":[],"words":[],)"
            R"("banned_words":[]})");
}

TEST(ProfileNormalForm, TheOlderFormIsConverted) {
  // One document is decoded twice: into LegacyProfile for the keys of the older form, and into
  // QualityProfile for what both forms share, such as the name. convertProfile needs both results.
  auto j = base::parseJSON(R"({"name":"Old","languages":["fr"],"exclude":["cam"],"codecs":["h264"],
    "only_codecs":true,"hdr":"avoid","cutoff_res":1080,"cutoff_source":"bluray"})");
  ASSERT_TRUE(j);
  server::LegacyProfile old;
  from_json(*j, old);
  QualityProfile decoded;
  from_json(*j, decoded);
  // The first two arguments are the household's audio and subtitle languages. "fr" from the
  // document stays required; the household's "en" and then "original" are added as not required.
  // only_codecs switches off the codecs that were not listed, and the two cutoff values become
  // enoughRes and enoughSource.
  auto p = server::convertProfile({"en"}, {}, old, decoded);
  ASSERT_EQ(p.audio.size(), 3u);
  EXPECT_EQ(p.audio[0], (server::LangPick{"fr", true}));
  EXPECT_EQ(p.audio[1], (server::LangPick{"en", false}));
  EXPECT_EQ(p.audio[2], (server::LangPick{"original", false}));
  EXPECT_EQ(pickNames(p.codecs, true), std::vector<std::string>{"h264"});
  EXPECT_EQ(pickNames(p.codecs, false), (std::vector<std::string>{"h265", "av1", "vp9", "vc1", "mpeg2", "xvid"}));
  // "avoid" leaves sdr as the one format switched on and also moves it to the front of the
  // ranking. "require", tested below, is the reverse for the switches: sdr is the one format off.
  EXPECT_EQ(pickNames(p.hdrFormats, true), std::vector<std::string>{"sdr"});
  EXPECT_EQ(p.hdrFormats[0].name, "sdr");
  EXPECT_EQ(pickNames(p.sources, false), std::vector<std::string>{"cam"});
  EXPECT_EQ(p.channels, 8);
  EXPECT_EQ(p.enoughRes, 1080);
  EXPECT_EQ(p.enoughSource, "bluray");
  EXPECT_EQ(p.name, "Old");

  old.hdr = "require";
  // The older profile names no subtitle languages, so they come from the household alone, reduced
  // to the base: "de-AT" gives "de".
  p = server::convertProfile({}, {"de-AT"}, old, decoded);
  EXPECT_EQ(pickNames(p.hdrFormats, false), std::vector<std::string>{"sdr"});
  EXPECT_EQ(p.subs, std::vector<std::string>{"de"});
}

TEST(ProfileNormalForm, HouseholdLanguagesAreAddedByTheirBase) {
  QualityProfile p{.audio = {{"original", true}}, .subs = {"en"}};
  // "fr-CA" is added as "fr" and the empty entry is skipped. Added audio languages are not
  // required, so a household language does not make a profile refuse more than before. Among the
  // subtitles "EN" and "en-GB" both reduce to the "en" already there, and "de" is the one
  // addition.
  auto q = server::withLangs({"fr-CA", "en", ""}, {"EN", "en-GB", "de"}, p);
  ASSERT_EQ(q.audio.size(), 3u);
  EXPECT_EQ(q.audio[1], (server::LangPick{"fr", false}));
  EXPECT_EQ(q.audio[2], (server::LangPick{"en", false}));
  EXPECT_EQ(q.subs, (std::vector<std::string>{"en", "de"})) << "EN has the base en";
  EXPECT_EQ(p.audio.size(), 1u) << "the profile given is left as it was";
}

// Each test gets its own App, so profile ids start at 1 and the settings hold nothing from another
// test.
class Profiles : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"quality"};
  server::App& app() { return *t.app; }
  std::string setting(const char* key) {
    auto s = db::settingJSON(*app().db, key);
    return s.value_or("<none>");
  }
  // Writes the row directly, without the checks and the normalisation of saveQualityProfile, which
  // is how a test gets an older or damaged spec into the table.
  int64_t insertRaw(const std::string& name, const std::string& spec) {
    auto r = app().db->exec("INSERT INTO quality_profiles(name, spec, created_at) VALUES (?, ?, 0)", name, spec);
    EXPECT_TRUE(r.has_value());
    return r ? r->lastInsertId : 0;
  }
};

TEST_F(Profiles, TheFirstStartMakesTheTwoDefaultsAndTheTrackingSettingOnce) {
  // The order of insertion matters: 4K gets id 1 and HD id 2, and the tracking setting written
  // next names id 1 as the default for both kinds.
  server::ensureProfiles(app());
  auto names = db::queryMap<int64_t, std::string>(*app().db, "SELECT id, name FROM quality_profiles");
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{1, "4K"}, {2, "HD"}}));
  EXPECT_EQ(setting("tracking"),
            R"({"movie_profile":1,"series_profile":1,"search_days":0,"upgrade_movies":false,"upgrade_series":false,)"
            R"("replace_upgraded":false})");
  // The stored search_days is 0, yet it reads as 7: the substitute is made when reading and the
  // stored text stays 0.
  EXPECT_EQ(server::trackingSettings(app()).searchDays, 7);
  // The household's languages (en by default) are in both.
  auto list = server::loadProfiles(app());
  ASSERT_EQ(list->size(), 2u);
  // "original" from the default profile and the household's "en".
  EXPECT_EQ((*list)[0].audio.size(), 2u);
  EXPECT_EQ((*list)[0].subs, std::vector<std::string>{"en"});

  server::ensureProfiles(app());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM quality_profiles"), 2);
}

TEST_F(Profiles, AnExistingTrackingSettingIsKeptAndNoProfilesReadAsZero) {
  ASSERT_TRUE(db::setSetting(*app().db, "tracking", base::Json::parse(R"({"search_days":0,"upgrade_movies":true})")));
  // With no profile in the table there is no least id to fall back to, so the two profile ids keep
  // the initial value of the struct. The same call after ensureProfiles gives 1 for both, although
  // the stored setting has not changed.
  auto tr = server::trackingSettings(app());
  EXPECT_EQ(tr, (server::TrackingSettings{.searchDays = 7, .upgradeMovies = true}));
  server::ensureProfiles(app());
  EXPECT_EQ(setting("tracking"), R"({"search_days":0,"upgrade_movies":true})");
  tr = server::trackingSettings(app());
  EXPECT_EQ(tr.movieProfile, 1) << "the least id stands for a missing default";
  EXPECT_EQ(tr.seriesProfile, 1);
}

TEST_F(Profiles, SavingRefusesWithoutChangingAnythingAndForgetsTheListAfterAWrite) {
  server::ensureProfiles(app());
  // Held until the comparison of pointers below. While this list is alive, a list read anew could
  // not have the same address, so equal pointers prove that the refused saves left the kept list
  // in place.
  auto before = server::loadProfiles(app());
  struct Case {
    const char* name;
    QualityProfile p;
    std::string error;
  } cases[] = {
      {"spaces only", {.name = " \t "}, "a profile has a name"},
      {"least above largest", {.name = "x", .minRes = 2160, .maxRes = 1080}, "its least picture size is above its largest"},
  };
  for (auto& c : cases) {
    auto r = server::saveQualityProfile(app(), c.p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // The refusal has to carry an HTTP status with it, 400 here, for the API to answer with.
    auto status = http::asApiError(r.error());
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->status, 400);
  }
  EXPECT_EQ(server::loadProfiles(app()).get(), before.get()) << "a refusal forgets nothing";

  // An id of 0 asks for a new row, which gets 3 after the two defaults. The name is stored
  // trimmed, and the seven order entries show that the profile was normalised on its way in.
  auto id = server::saveQualityProfile(app(), {.name = "  Big  ", .minRes = 2160, .maxRes = 0});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 3);
  auto after = server::loadProfiles(app());
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[2].name, "Big");
  EXPECT_EQ((*after)[2].order.size(), 7u) << "stored normalised";

  // The copy carries id 3, so saving it changes that row instead of adding one.
  QualityProfile edit = (*after)[2];
  edit.name = "Bigger";
  ASSERT_TRUE(server::saveQualityProfile(app(), edit));
  EXPECT_EQ((*server::loadProfiles(app()))[2].name, "Bigger");

  ASSERT_TRUE(app().db->exec("DELETE FROM quality_profiles WHERE id = 3"));
  // An id whose row is gone is an error of kind NotFound. The count of 2 afterwards shows that the
  // profile was not inserted again under a new id.
  auto gone = server::saveQualityProfile(app(), edit);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM quality_profiles"), 2);
}

TEST_F(Profiles, OlderAndDamagedRowsReadAsUsableProfilesAndTheStartStoresTheOlderOnesAgain) {
  // Set before reading because the conversion of the older row uses it: "fr" from the row, "en"
  // from here and "original" make the three audio entries expected below.
  ASSERT_TRUE(db::setSetting(*app().db, "default_langs", base::Json::parse(R"({"audio":["en"],"subs":[]})")));
  const int64_t old = insertRaw("Old", R"({"name":"Old","languages":["fr"],"exclude":["cam"],"codecs":["h264"],
    "only_codecs":true,"hdr":"avoid","cutoff_res":1080,"cutoff_source":"bluray"})");
  const int64_t damaged = insertRaw("Bad", "{not json");
  const int64_t current = insertRaw("Cur", db::jsonString<QualityProfile, nlohmann::ordered_json>(
                                               server::defaultProfiles()[1]));
  // Reading converts and repairs in memory only. The rows come back by id, and one that cannot be
  // parsed still gives a profile with its id and full lists, so a title pointing at it keeps
  // working.
  auto list = server::readProfiles(app());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, old);
  EXPECT_EQ(list[0].audio.size(), 3u);
  EXPECT_EQ(list[0].channels, 8);
  EXPECT_EQ(list[1].id, damaged);
  EXPECT_EQ(list[1].sources.size(), 10u) << "normalisation fills a damaged row's lists";
  EXPECT_EQ(list[1].order.size(), 7u);

  // Read before ensureProfiles runs, so the text can be compared character for character with what
  // is there afterwards.
  const std::string currentSpec = db::queryCol<std::string>(*app().db, "SELECT spec FROM quality_profiles WHERE id = ?",
                                                            current)
                                      .at(0);
  server::ensureProfiles(app());
  auto spec = [&](int64_t id) {
    return db::queryCol<std::string>(*app().db, "SELECT spec FROM quality_profiles WHERE id = ?", id).at(0);
  };
  // The older form has neither "order" nor "channels", so finding both in the stored text proves
  // that the converted profile was written back.
  EXPECT_NE(spec(old).find(R"("order":["languages")"), std::string::npos) << spec(old);
  EXPECT_NE(spec(old).find(R"("channels":8)"), std::string::npos);
  EXPECT_EQ(spec(current), currentSpec) << "a current row is left as it is";
  EXPECT_EQ(spec(damaged), "{not json") << "a row without a name cannot be saved; it stays and reads as before";
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM quality_profiles"), 3) << "no defaults once profiles exist";
}

TEST_F(Profiles, HouseholdLanguagesReachEveryProfileThroughTheSetupsSeam) {
  server::ensureProfiles(app());
  ASSERT_TRUE(db::setSetting(*app().db, "default_langs", base::Json::parse(R"({"audio":["fr-CA","en"],"subs":["fr"]})")));
  // The function is taken from the App and called as the setup would call it, which also tests
  // that it was put there. It reads default_langs itself, so the setting has to be written first.
  auto& seam = server::setupOf(app()).seams.householdLangs;
  ASSERT_TRUE(seam);
  seam(app());
  for (const auto& p : *server::loadProfiles(app())) {
    ASSERT_EQ(p.audio.size(), 3u) << p.name;
    EXPECT_EQ(p.audio[0].lang, "original");
    EXPECT_EQ(p.audio[1].lang, "en") << "added at the first start";
    EXPECT_EQ(p.audio[2], (server::LangPick{"fr", false}));
    EXPECT_EQ(p.subs, (std::vector<std::string>{"en", "fr"}));
  }
  // Languages are only added: one taken out of the household stays.
  ASSERT_TRUE(db::setSetting(*app().db, "default_langs", base::Json::parse(R"({"audio":["de"],"subs":[]})")));
  seam(app());
  // original, en, fr and now de. The subtitles are not touched by the empty list.
  EXPECT_EQ((*server::loadProfiles(app()))[1].audio.size(), 4u);
}

TEST_F(Profiles, ThePickerFallsBackToTheLeastIdAndWithoutProfilesTo4K) {
  // Without stored profiles the built-in 4K profile is used. It has id 0, which tells it from a
  // stored one.
  EXPECT_EQ(server::profilePicker(app())(std::nullopt, "movie").name, "4K") << "no profile at all";
  EXPECT_EQ(server::workProfile(app(), 12345).id, 0);
  server::ensureProfiles(app());
  ASSERT_TRUE(db::setSetting(*app().db, "tracking", base::Json::parse(R"({"movie_profile":1,"series_profile":2})")));
  auto pick = server::profilePicker(app());
  // The title's own profile comes first, then the default of its kind. An own id that names no
  // profile, 99 here, gives the least id, 1, although the default for series is 2. A kind without
  // a default of its own, "bonus", also gives 1.
  struct Case {
    std::optional<int64_t> own;
    const char* kind;
    int64_t want;
  } cases[] = {
      {std::nullopt, "movie", 1}, {std::nullopt, "series", 2}, {std::nullopt, "bonus", 1},
      {2, "movie", 2},            {99, "series", 1},
  };
  for (auto& c : cases) EXPECT_EQ(pick(c.own, c.kind).id, c.want) << c.kind << " " << c.own.value_or(0);

  auto film = app().db->exec("INSERT INTO works(kind, quality_profile, created_at, updated_at) VALUES ('movie', 2, 0, 0)");
  auto show = app().db->exec("INSERT INTO works(kind, created_at, updated_at) VALUES ('series', 0, 0)");
  ASSERT_TRUE(film && show);
  EXPECT_EQ(server::workProfile(app(), film->lastInsertId).id, 2);
  EXPECT_EQ(server::workProfile(app(), show->lastInsertId).id, 2);
  ASSERT_TRUE(app().db->exec("DELETE FROM quality_profiles WHERE id = 2"));
  // The row was deleted with plain SQL, which does not go through the code that drops the kept
  // list. Without this call the picker would still find profile 2 there.
  server::forgetKept(app(), {"profiles"});
  EXPECT_EQ(server::workProfile(app(), film->lastInsertId).id, 1) << "the title returns to its kind's default";
  EXPECT_EQ(server::workProfile(app(), show->lastInsertId).id, 1) << "a default naming no profile gives the least id";
}

}  // namespace
