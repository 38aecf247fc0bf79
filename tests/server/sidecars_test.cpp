// Subtitle files beside sources: what their names say, which video each belongs to, and what
// the administrator's hand choices and dropped tracks keep across scans.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/sidecars.h"
#include "server/library/storednames.h"
#include "server/titles_fixture.h"

using namespace brindel;

namespace sidecars_test {

TEST(Sidecars, WhatANameSays) {
  struct Case {
    const char* rest;
    server::SubFlags want;
  } cases[] = {
      {".en", {"en", false, false}},
      {".en.forced", {"en", true, false}},
      {".pt-br", {"pt-BR", false, false}},
      {".en.hi", {"en", false, true}},
      {".en.sdh", {"en", false, true}},
      {".en.cc", {"en", false, true}},
      {".hi", {"und", false, true}},  // hi is hearing-impaired, never Hindi
      {".es-419", {"es-419", false, false}},
      {".en.us", {"en", false, false}},  // a region follows its code in the same field
      {".French", {"fr", false, false}},
      {".fre", {"fr", false, false}},
      {" Français_FORCÉ", {"fr", true, false}},
      {".forces", {"und", true, false}},
      {"", {"und", false, false}},
      {".commentary", {"und", false, false}},
      {"..en..fr", {"fr", false, false}},  // a later language wins
      {".deu-sdh", {"de", false, true}},
  };
  for (auto& c : cases) EXPECT_EQ(server::sidecarFlags(c.rest), c.want) << c.rest;

  for (auto [t, region] : std::vector<std::pair<const char*, bool>>{
           {"br", true}, {"419", true}, {"cc", false}, {"hi", false}, {"b", false}, {"b1", false}, {"4190", false}})
    EXPECT_EQ(server::isRegion(t), region) << t;
  EXPECT_EQ(server::likeEscape("a_b%c\\d"), "a\\_b\\%c\\\\d");
}


// The walk's index gives each video the same subtitle files, in the same order, as reading
// its folder's listing once per video did (the reference below), on a folder of 500 files
// with videos whose names begin others', a subtitle folder and a folder named as a video,
// and on a video alone in its folder whose subtitle folder it takes whole.
TEST(Sidecars, TheWalksIndexFindsWhatAScanPerVideoFound) {
  server::FolderFiles folders;
  auto& show = folders["/lib/Show"];
  auto& subs = folders["/lib/Show/Subs"];
  for (int i = 0; i < 130; ++i) {
    const std::string ep = fmt::format("/lib/Show/Show S01E{:03}", i);
    show.push_back(ep + ".mkv");
    show.push_back(ep + ".en.srt");
    show.push_back(ep + ".nfo");
    if (i % 3 == 0) {
      show.push_back(ep + " Extended.mkv");
      show.push_back(ep + " Extended.fr.srt");
    }
    if (i % 4 == 0) show.push_back(ep + ".de.forced.ass");
    subs.push_back(fmt::format("/lib/Show/Subs/Show S01E{:03}.es.srt", i));
  }
  show.push_back("/lib/Show/Show.srt");
  folders["/lib/Show/Subs/Show S01E005"] = {"/lib/Show/Subs/Show S01E005/1.srt", "/lib/Show/Subs/Show S01E005/x.txt"};
  folders["/lib/Alone"] = {"/lib/Alone/Film.mkv"};
  folders["/lib/Alone/subtitles"] = {"/lib/Alone/subtitles/English.srt", "/lib/Alone/subtitles/b.vtt"};
  ASSERT_GE(show.size(), 500u);

  // The scan the index replaces: the folder's whole listing read for each video.
  auto stemOf = [](std::string_view p) {
    std::string_view n = p.substr(p.rfind('/') + 1);
    return std::string(n.substr(0, n.rfind('.')));
  };
  auto scanned = [&](const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string stem = stemOf(path);
    auto listOf = [&](const std::string& d) -> const std::vector<std::string>* {
      auto it = folders.find(d);
      return it == folders.end() ? nullptr : &it->second;
    };
    std::vector<std::string> others;
    if (auto* h = listOf(folder))
      for (const auto& p : *h)
        if (p != path && server::isVideoName(p)) others.push_back(stemOf(p));
    auto follows = [&](const std::string& sub) {
      std::string name = stemOf(sub);
      if (!name.starts_with(stem)) return false;
      for (const auto& o : others)
        if (o.size() > stem.size() && name.starts_with(o)) return false;
      return true;
    };
    std::vector<std::string> out;
    auto take = [&](const std::string& p) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    if (auto* h = listOf(folder))
      for (const auto& p : *h)
        if (server::isSubtitleName(p) && follows(p)) take(p);
    for (const char* sub : {"Subs", "subs", "Subtitles", "subtitles"}) {
      if (auto* l = listOf(folder + "/" + sub))
        for (const auto& p : *l)
          if (server::isSubtitleName(p) && (others.empty() || follows(p))) take(p);
      if (auto* l = listOf(folder + "/" + sub + "/" + stem))
        for (const auto& p : *l)
          if (server::isSubtitleName(p)) take(p);
    }
    return out;
  };

  server::SidecarIndex index(folders);
  int videos = 0, withSubs = 0;
  for (const auto& [dir, files] : folders)
    for (const auto& p : files) {
      if (!server::isVideoName(p)) continue;
      ++videos;
      auto got = index.candidates(p);
      EXPECT_EQ(got, scanned(p)) << p;
      withSubs += !got.empty();
    }
  EXPECT_EQ(videos, 175);
  EXPECT_EQ(withSubs, videos);
  EXPECT_EQ(index.candidates("/lib/Show/Show S01E003.mkv"),
            (std::vector<std::string>{"/lib/Show/Show S01E003.en.srt", "/lib/Show/Subs/Show S01E003.es.srt"}))
      << "the longer name takes its own files";
  EXPECT_EQ(index.candidates("/lib/Alone/Film.mkv"),
            (std::vector<std::string>{"/lib/Alone/subtitles/English.srt", "/lib/Alone/subtitles/b.vtt"}));
}

class Beside : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    server::installJobs(app);
    // The subtitles' side: each call is one encoded media asked to take its new files in.
    app.hooks = std::make_shared<server::HooksState>();
    app.hooks->seams.takeSidecars = [this](server::App&, int64_t media) { takenIn.push_back(media); };
  }
  std::vector<int64_t> takenIn;
  // Records the subtitles of the video at folder/name, given the folder lists of a walk.
  void record(const std::string& fp, const std::string& video) {
    server::sidecarsOf(app, fp, video, folders, known, dropped);
  }
  std::vector<std::string> rows(const std::string& fp) {
    std::vector<std::string> out;
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT path, lang, forced, sdh FROM external_subs WHERE fp = ? ORDER BY id", fp)) {
      std::string p, l;
      int64_t f = 0, s = 0;
      if (r.scan(p, l, f, s)) out.push_back(p + " " + l + (f ? " forced" : "") + (s ? " sdh" : ""));
    }
    return out;
  }
  server::FolderFiles folders;
  server::KnownSidecars known;
  server::DroppedKeys dropped;
};

TEST_F(Beside, WhichVideoAFileBelongsTo) {
  folders["/lib/A"] = {"/lib/A/Movie.mkv", "/lib/A/Movie.en.srt", "/lib/A/Movie.en.forced.srt", "/lib/A/Movie.pt-br.srt",
                       "/lib/A/Movie.en.hi.srt", "/lib/A/Other.srt"};
  folders["/lib/A/Subs"] = {"/lib/A/Subs/English.srt"};
  folders["/lib/A/subtitles/Movie"] = {"/lib/A/subtitles/Movie/2_French.ass"};
  folders["/lib/B"] = {"/lib/B/Film.mkv", "/lib/B/Film.Extended.mkv", "/lib/B/Film.en.srt", "/lib/B/Film.Extended.en.srt"};
  folders["/lib/B/Subs"] = {"/lib/B/Subs/English.srt", "/lib/B/Subs/Film.Extended.de.srt"};
  record("fpA", "/lib/A/Movie.mkv");
  EXPECT_EQ(rows("fpA"), (std::vector<std::string>{
                             "/lib/A/Movie.en.srt en",
                             "/lib/A/Movie.en.forced.srt en forced",
                             "/lib/A/Movie.pt-br.srt pt-BR",
                             "/lib/A/Movie.en.hi.srt en sdh",
                             "/lib/A/Subs/English.srt en",
                             "/lib/A/subtitles/Movie/2_French.ass fr",
                         }));
  record("fpB1", "/lib/B/Film.mkv");
  record("fpB2", "/lib/B/Film.Extended.mkv");
  EXPECT_EQ(rows("fpB1"), (std::vector<std::string>{"/lib/B/Film.en.srt en"}));
  EXPECT_EQ(rows("fpB2"), (std::vector<std::string>{"/lib/B/Film.Extended.en.srt en", "/lib/B/Subs/Film.Extended.de.srt de"}));
  EXPECT_TRUE(takenIn.empty()) << "no media has an encoded pass";
}

TEST_F(Beside, HandChoicesAndDroppedTracksSurviveScans) {
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp', 1, 0)");
  int64_t media = exec("INSERT INTO media(fp, passes_done, created_at, updated_at) VALUES ('fp', 1, 0, 0)");
  folders["/lib"] = {"/lib/Movie.mkv", "/lib/Movie.en.srt", "/lib/Movie.de.srt", "/lib/Movie.fr.sdh.srt"};
  exec("INSERT INTO subs_dropped(fp, key) VALUES ('fp', ?)", server::extKeyOf("file", "", "/lib/Movie.de.srt"));
  std::tie(known, dropped) = server::readSidecars(app, "/lib");
  record("fp", "/lib/Movie.mkv");
  EXPECT_EQ(rows("fp"), (std::vector<std::string>{"/lib/Movie.en.srt en", "/lib/Movie.fr.sdh.srt fr sdh"}));
  EXPECT_EQ(takenIn, std::vector<int64_t>{media}) << "the encoded media takes its new files in";

  // The administrator names the first one Italian and forced, and takes SDH off the second.
  exec("UPDATE external_subs SET lang = 'it', lang_named = 1, forced = 1, forced_named = 1 WHERE path = '/lib/Movie.en.srt'");
  exec("UPDATE external_subs SET sdh = 0 WHERE path = '/lib/Movie.fr.sdh.srt'");
  std::tie(known, dropped) = server::readSidecars(app, "/lib");
  record("fp", "/lib/Movie.mkv");
  EXPECT_EQ(rows("fp"), (std::vector<std::string>{"/lib/Movie.en.srt it forced", "/lib/Movie.fr.sdh.srt fr sdh"}))
      << "hand choices stay; the SDH flag is read from the name again";
  EXPECT_EQ(takenIn.size(), 1u) << "a changed flag asks nothing";

  // Rows of other folders are not read for this one (its LIKE pattern is literal).
  exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES ('fp', 'file', '/libX/a.srt', 'en', 0)");
  exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES ('fp', 'file', '/l_b/a.srt', 'en', 0)");
  auto [k, d] = server::readSidecars(app, "/lib");
  EXPECT_EQ(k.size(), 2u);
  EXPECT_EQ(d["fp"].size(), 1u);
  auto [k2, d2] = server::readSidecars(app, "/l_b");
  EXPECT_EQ(k2.size(), 1u);
}

}  // namespace sidecars_test
