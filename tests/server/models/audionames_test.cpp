// Audio tracks without a language named after their file's name or their title's original
// language, on an App made by New: each case a media of its own with a stored probe, placed
// in a film; the one-time pass with its line and its setting, and a pass cut by shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "server/logcapture.h"
#include "server/models/placed.h"
#include "server/subs/audionames.h"
#include "subs/fixture.h"

namespace brindel::transtest {
namespace {

// An audio stream of a probe: its index, language tag ("" for none) and title.
struct Audio {
  int index = 1;
  std::string tag;
  std::string title;
};

class AudioNames : public ::testing::Test {
 protected:
  // A placed media of its own; its id.
  int64_t media(const std::string& relPath, const std::vector<Audio>& audio, const std::string& original) {
    const std::string fp = "fa" + std::to_string(++n_);
    f.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    const int64_t id =
        f.exec("INSERT INTO media(fp, rel_path, created_at, updated_at) VALUES (?, ?, 0, 0)", fp, relPath);
    base::Json streams = base::Json::array({base::Json{{"index", 0}, {"codec_type", "video"}, {"codec_name", "h264"}}});
    for (const Audio& a : audio) {
      base::Json s{{"index", a.index}, {"codec_type", "audio"}, {"codec_name", "aac"}};
      if (!a.tag.empty()) s["tags"]["language"] = a.tag;
      if (!a.title.empty()) s["tags"]["title"] = a.title;
      streams.push_back(std::move(s));
    }
    f.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fp,
           base::dumpJSON(base::Json{{"streams", streams}}));
    placeInFilm(*f.app, id, original);
    return id;
  }
  // The stored languages of the media's streams, "index=lang" in stream order.
  std::vector<std::string> named(int64_t id) {
    return db::queryCol<std::string>(*f.app->db,
                                     "SELECT t.stream || '=' || t.lang FROM track_langs t JOIN media m ON m.fp = t.fp "
                                     "WHERE m.id = ? ORDER BY t.stream",
                                     id);
  }

  substest::SubsApp f;

 private:
  int n_ = 0;
};

TEST_F(AudioNames, TheNameThenTheOriginalLanguageNameTheOneUnnamedTrack) {
  struct Case {
    const char* name;
    std::string relPath;
    std::vector<Audio> audio;
    std::string original;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"a French name beats the title's language", "in/Film.2001.FRENCH.1080p.mkv", {{1, ""}}, "en", {"1=fr"}},
      {"French and English for an English title", "Film.2001.FRENCH.ENGLISH.1080p.mkv", {{1, "und"}}, "en", {"1=en"}},
      {"French and English for a Japanese title", "Film.2001.FRENCH.ENGLISH.1080p.mkv", {{1, "und"}}, "ja", {}},
      {"beside an English track, English title", "Film.2001.1080p.mkv", {{1, ""}, {2, "eng"}}, "en", {}},
      {"beside an English track, French title", "Film.2001.1080p.mkv", {{1, ""}, {2, "eng"}}, "fr", {"1=fr"}},
      {"an untagged commentary", "Film.mkv", {{1, "", "Director's commentary"}, {2, "mul"}}, "en", {"2=en"}},
      {"two unnamed tracks", "Film.mkv", {{1, ""}, {2, "und"}}, "en", {}},
      {"no original language, no language in the name", "Film.2001.mkv", {{1, ""}}, "", {}},
      {"a language's name written out", "Film.mkv", {{1, "English"}}, "fr", {"1=fr"}},
      {"a language the table refuses", "Film.mkv", {{1, ""}}, "qq", {}},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(media(c.relPath, c.audio, c.original));
  EXPECT_EQ(server::originalTrackLangs(*f.app, ids), 5);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(named(ids[i]), cases[i].named) << cases[i].name;

  // A stored language counts as named: nothing is named again.
  const int64_t stored = media("Film.GERMAN.mkv", {{1, ""}}, "en");
  f.exec("INSERT INTO track_langs(fp, stream, lang) SELECT fp, 1, 'it' FROM media WHERE id = ?", stored);
  EXPECT_EQ(server::originalTrackLangs(*f.app, {stored}), 0);
  EXPECT_EQ(named(stored), std::vector<std::string>{"1=it"});
}

TEST_F(AudioNames, TheOnceOverPassRunsUntilItCompletes) {
  const int64_t untagged = media("Film.2001.FRENCH.1080p.mkv", {{1, ""}}, "en");
  // Stored under the title's language though the name states German and the probe none.
  const int64_t renamed = media("Film.GERMAN.mkv", {{1, "und"}, {2, "eng"}}, "en");
  f.exec("INSERT INTO track_langs(fp, stream, lang) SELECT fp, 1, 'en' FROM media WHERE id = ?", renamed);
  // A stream whose probed tag names a language keeps its stored name.
  f.exec("INSERT INTO track_langs(fp, stream, lang) SELECT fp, 2, 'en' FROM media WHERE id = ?", renamed);

  libtest::LogCapture log;
  server::originalTrackLangsOnce(*f.app);
  EXPECT_EQ(named(untagged), std::vector<std::string>{"1=fr"});
  EXPECT_EQ(named(renamed), (std::vector<std::string>{"1=de", "2=en"}));
  const auto lines = log.with("Audio tracks in an unknown language");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "subtitles Audio tracks in an unknown language named after their file's name or their title's original "
      "language: 1 (of 2 files), 1 named again after their file's name"))
      << lines[0];
  bool done = false;
  ASSERT_TRUE(db::getSetting(*f.app->db, "original_track_langs2", done));
  EXPECT_TRUE(done);

  f.exec("DELETE FROM track_langs");
  server::originalTrackLangsOnce(*f.app);
  EXPECT_TRUE(named(untagged).empty()) << "a completed pass never runs again";
  EXPECT_EQ(log.with("Audio tracks in an unknown language").size(), 1u);
}

TEST_F(AudioNames, AShutdownLeavesThePassForTheNextStart) {
  media("Film.2001.FRENCH.1080p.mkv", {{1, ""}}, "en");
  libtest::LogCapture log;
  f.app->cancel();
  server::originalTrackLangsOnce(*f.app);
  EXPECT_TRUE(log.with("Audio tracks in an unknown language").empty());
  EXPECT_FALSE(db::settingJSON(*f.app->db, "original_track_langs2"));
}

}  // namespace
}  // namespace brindel::transtest
