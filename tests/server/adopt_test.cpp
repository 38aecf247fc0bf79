// Adoption of a store's media folders: stems made by ffmpeg at test time, read back from
// their names, indexes and source.json; passes, identification, extra copies and their
// deletion; a second adoption finds everything known.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/fixture.h"
#include "ff/fixtures.h"
#include "norm/profile.h"
#include "pack/pack.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/jobs/model.h"
#include "server/library/detail/adopt.h"
#include "server/stores_fixture.h"

using namespace brindel;
using namespace storetest;

namespace {

// Fragmented MP4 renditions, made once: 4 s of video and of audio, and 0.5 s of video.
struct Renditions {
  fftest::TempDir dir;
  std::string video, audio, shortVideo;
  // ffmpeg runs three times here, one encode after the other. With -g 10 at 10 frames a second the
  // 4 s video has a keyframe at least once a second, and frag_keyframe starts a new fragment at
  // each, so the file holds several fragments to index.
  Renditions() {
    const std::vector<std::string> frag = {"-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4"};
    // args is taken by value, so each call builds its own command line. ffmpeg applies options to
    // the file that follows them, so the fragment options must come after the inputs and right
    // before the output path. The path is returned for the member to keep.
    auto make = [&](std::vector<std::string> args, const std::string& out) {
      args.insert(args.begin(), {"-v", "error", "-y"});
      args.insert(args.end(), frag.begin(), frag.end());
      args.push_back(out);
      fftest::ffmpegOrDie(args);
      return out;
    };
    video = make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-t", "4", "-c:v", "libx264", "-g", "10", "-pix_fmt",
                  "yuv420p"},
                 dir.file("v.mp4"));
    audio = make({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:a", "aac", "-b:a", "64k"},
                 dir.file("a.mp4"));
    shortVideo = make({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-t", "0.5", "-c:v", "libx264", "-pix_fmt",
                       "yuv420p"},
                      dir.file("s.mp4"));
  }
};
// The function static runs ffmpeg on the first call only. Later tests in the same process share
// the files, so they must copy them and never change them in place.
const Renditions& renditions() {
  static Renditions r;
  return r;
}

const std::string kVideo1 = "p1.video.90p.avc1.8b.sdr.crf22.800k.e5.@default@1.mp4";
const std::string kVideo2 = "p2.video.90p.avc1.8b.sdr.crf20.800k.e5.@default@1.mp4";
const std::string kAudio1 = "p1.audio.t1.en.aac.2ch.64k.@default@1.mp4";
// Differs from kVideo1 in crf and bitrate, so both can lie in one folder as two renditions of pass
// 1.
const std::string kShort1 = "p1.video.90p.avc1.8b.sdr.crf30.200k.e5.@default@1.mp4";

// Fixture in which a small number n stands for one media: fpOf(n) names its folder in a store and
// is the fp of its rows, so files and database are matched through the same n.
class Adopt : public Stores {
 protected:
  // Asking for the renditions here keeps the encoding out of the test bodies; after the first test
  // it costs nothing.
  void SetUp() override {
    Stores::SetUp();
    renditions();
  }
  fs::path mediaDir(const fs::path& store, int n) { return store / "media" / fpOf(n); }
  // Copies instead of moving or linking, because the tests have folders deleted and the shared
  // renditions must outlive that.
  void put(const fs::path& folder, const std::string& name, const std::string& from) {
    fs::create_directories(folder);
    fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
  }
  int64_t mediaOf(int n) { return integer("SELECT id FROM media WHERE fp = ?", fpOf(n)); }
  // Calls the job function directly with only kind and ref filled in, so its Result, an error that
  // asks for a later run included, comes back to the test.
  base::Result<void> adopt(int64_t storeId) {
    server::Job j;
    j.kind = "adopt";
    j.ref = storeId;
    return server::jobAdopt(app, base::background(), j);
  }
};

TEST_F(Adopt, AStoreIsAdoptedWithItsStemsPassesAndIdentification) {
  const auto& r = renditions();
  fs::path st = folder("disk");
  disk(st, 100 * kGiB);
  fs::path m = mediaDir(st, 1);
  // The JSON holds a Windows path with one backslash, which is expected back as a forward slash in
  // rel_path. The size of 1234 belongs to no real file; it can only reach source_files from here.
  write(m / "source.json", R"({"source": "Films\\Big Buck (2008).mkv", "size": 1234, "duration": 4, "chapters": [{"start": 0}]})");
  put(m, kVideo1, r.video);
  put(m, kAudio1, r.audio);
  put(m, kShort1, r.shortVideo);  // cut short against the source's 4 s: left out
  write(m / "p1.sub.t2.en.forced.@default@1.vtt", "WEBVTT\n");
  write(m / "ext.os-123.en.vtt", "WEBVTT\n");
  ASSERT_TRUE(pack::write(m / "p1.trick.@default@1.pack", base::Json{{"tile", 160}}, std::vector<std::string>{"jpg"}));
  write(m / "notes.txt", "not a stem");
  put(m / ".p2-1700000000", kVideo2, r.video);  // a pass folder left behind: not adopted
  // Shows that the names themselves parse. When kShort1 is missing from the stems later, its
  // duration is the reason and not its name.
  for (std::string name : {kVideo1, kAudio1, kShort1, std::string("ext.os-123.en.vtt")})
    ASSERT_TRUE(server::parseStemName(name)) << name;
  server::installProfiles(app);
  ASSERT_TRUE(server::ensureDefaults(app));
  // The number of passes the default movie profile plans is worked out apart from the adoption, to
  // compare with passes_total below. "movie" matches the kind_guess expected for this file name.
  auto planned = server::resolveProfile(app, 0, "movie");
  ASSERT_TRUE(planned) << planned.error().message();
  const int64_t passes = int64_t(norm::passes(*planned).size());

  auto added = server::addStore(app, st.string(), 0);
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(added->adopt);
  EXPECT_EQ(added->adopt->media, 1);
  // Subscribed before the job runs, so that the event it publishes is already queued when the loop
  // below reads.
  auto q = app.events->subscribe();
  dbtest::LogCapture log;
  ASSERT_TRUE(adopt(added->id));

  int64_t id = mediaOf(1);
  ASSERT_GT(id, 0);
  std::string rel, kind, chapters, profile;
  double duration = 0;
  int64_t done = 0, total = 0;
  ASSERT_TRUE(app.db->queryRow("SELECT rel_path, kind_guess, duration, chapters, passes_done, passes_total, profile "
                               "FROM media WHERE id = ?",
                               id)
                  .scan(rel, kind, duration, chapters, done, total, profile));
  EXPECT_EQ(rel, "Films/Big Buck (2008).mkv");
  EXPECT_EQ(kind, "movie");
  EXPECT_EQ(duration, 4);
  EXPECT_EQ(chapters, R"([{"start":0}])");
  // Only pass 1 counts. The pass 2 video lies in the folder left behind, and would make this 2 if
  // it were taken in.
  EXPECT_EQ(done, 1);
  EXPECT_EQ(total, std::max<int64_t>(1, passes));
  EXPECT_EQ(profile, "default@1");
  EXPECT_EQ(integer("SELECT size FROM source_files WHERE fp = ?", fpOf(1)), 1234);

  // The five are the video, the audio, the forced subtitle, the external subtitle and the trick
  // pack. source.json, notes.txt, the short video and the left-behind folder add none.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stems WHERE media_id = ?", id), 5);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stems WHERE path LIKE '%.p2-%'"), 0);
  int64_t w = 0, h = 0, peak = 0;
  std::string codec;
  // The stem's name says only 90p and avc1, so the width of 160 and the longer codec string must
  // come from the file's own contents.
  ASSERT_TRUE(app.db->queryRow("SELECT width, height, codec, bw_peak FROM stems WHERE kind = 'video'").scan(w, h, codec, peak));
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 90);
  EXPECT_TRUE(codec.starts_with("avc1.")) << codec;
  EXPECT_GT(peak, 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stems WHERE kind = 'video'"), 1) << "the cut-short rendition is left out";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stem_idx"), 3) << "video, audio and the pack's header";
  std::string packMeta;
  ASSERT_TRUE(app.db->queryRow("SELECT x.idx FROM stem_idx x JOIN stems s ON s.id = x.stem_id WHERE s.kind = 'trick'")
                  .scan(packMeta));
  EXPECT_EQ(packMeta, R"({"tile":160})");
  // All of this comes from the name ext.os-123.en.vtt: "os" gives the origin, 123 the ext_id and
  // the path, and the lack of "forced" gives 0.
  int64_t ext = integer("SELECT id FROM external_subs WHERE origin = 'opensubtitles' AND path = 'opensubtitles:123' "
                        "AND ext_id = '123' AND forced = 0");
  ASSERT_GT(ext, 0);
  // An external subtitle belongs to no encoding pass, which its stem row marks with -1.
  EXPECT_EQ(integer("SELECT pass FROM stems WHERE ext_sub = ? AND origin = 'external'", ext), -1);
  // Stem paths are stored relative to the store's root, so each must name an existing file once
  // joined to it.
  for (const auto& p : db::queryCol<std::string>(*app.db, "SELECT path FROM stems"))
    EXPECT_TRUE(fs::exists(st / p)) << p;

  EXPECT_EQ(integer("SELECT priority FROM jobs WHERE kind = 'identify' AND ref = ?", id), 20);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'probe'"), 0) << "the source is nowhere to be read";
  auto lines = log.matching("adopted,");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(console::plain(lines[0]), "Store " + st.string() + ": 1 media adopted, 0 already known, 0 extra copies");
  bool catalog = false;
  // A deadline of now means the loop takes what is queued and does not wait. It goes through every
  // event, since others may stand before the catalog one.
  while (auto ev = q->next(std::chrono::steady_clock::now()))
    catalog = catalog || **ev == R"({"type":"catalog","data":{"store":)" + std::to_string(added->id) + "}}";
  EXPECT_TRUE(catalog);

  // Again: everything is known, nothing is added.
  ASSERT_TRUE(adopt(added->id));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stems"), 5);
  auto again = log.matching("adopted,");
  // The capture still holds the line of the first run, so the second run's line is at index 1.
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(console::plain(again[1]), "Store " + st.string() + ": 0 media adopted, 1 already known, 0 extra copies");
}

// What the files of one media folder give: passes done, the renditions kept against the
// source's duration, and what stands in for a missing source.json.
TEST_F(Adopt, PassesAndDurations) {
  const auto& r = renditions();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, made from
    // Compared with renditions of 4 s: a source of 6.5 s leaves them 2.5 s short and they are
    // kept, one of 7.5 s leaves them 3.5 s short and they are dropped.
    std::optional<double> sourceDuration;                    // none: no source.json
    // Passes count from 1 without a gap, and each needs a video: p1 and p2 videos give 2, p2
    // without p1 gives 0, and audio alone gives 0 although its stem is kept.
    int passesDone;
    // Zero also means that the outcome must be "empty" instead of "adopted".
    int stems;
  } cases[] = {
      {"two passes", {{kVideo1, r.video}, {kAudio1, r.audio}, {kVideo2, r.video}}, 4, 2, 3},
      {"pass 2 only", {{kVideo2, r.video}, {"p2.audio.t1.en.aac.2ch.64k.@default@1.mp4", r.audio}}, 4, 0, 2},
      {"audio only", {{kAudio1, r.audio}}, 4, 0, 1},
      {"within 3 s of the source", {{kVideo1, r.video}, {kAudio1, r.audio}}, 6.5, 1, 2},
      {"over 3 s short", {{kVideo1, r.video}, {kAudio1, r.audio}}, 7.5, 0, 0},
      {"no source.json", {{kVideo1, r.video}, {kAudio1, r.audio}}, std::nullopt, 1, 2},
      {"names that are no stems", {{"film.mp4", r.video}, {"p0.video.90p.avc1.8b.@x.mp4", r.video}}, 4, 0, 0},
  };
  fs::path st = folder("disk");
  disk(st, 100 * kGiB);
  fs::create_directories(st / "media");
  int64_t s = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 1, 0)", st.string());
  server::Store store = listed(s);
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own number, so its folder and rows stay apart from those of the other
    // cases in the same store.
    fs::path m = mediaDir(st, ++n);
    for (const auto& [name, from] : c.files) put(m, name, from);
    if (c.sourceDuration)
      write(m / "source.json", R"({"source": "A Film (2001).mkv", "duration": )" + std::to_string(*c.sourceDuration) + "}");
    std::string outcome = server::adoptMedia(app, store, fpOf(n));
    EXPECT_EQ(outcome, c.stems ? "adopted" : "empty") << c.name;
    if (!c.stems) continue;
    int64_t id = mediaOf(n);
    EXPECT_EQ(integer("SELECT passes_done FROM media WHERE id = ?", id), c.passesDone) << c.name;
    EXPECT_EQ(integer("SELECT COUNT(*) FROM stems WHERE media_id = ?", id), c.stems) << c.name;
    if (!c.sourceDuration) {
      std::string rel;
      double dur = 0;
      ASSERT_TRUE(app.db->queryRow("SELECT rel_path, duration FROM media WHERE id = ?", id).scan(rel, dur));
      // Without source.json there is no path to read, so the fp stands in for it, and the duration
      // is taken from the renditions, hence the tolerance.
      EXPECT_EQ(rel, fpOf(n)) << c.name;
      EXPECT_NEAR(dur, 4, 0.2) << c.name;
    }
  }
}

TEST_F(Adopt, ExtraCopiesAndTheirDeletion) {
  const auto& r = renditions();
  // The media plays from store a; store b holds another copy of its folder.
  int64_t a = store("a", 100 * kGiB, 1);
  fs::path ap = dir.path / "a", bp = folder("b");
  disk(bp, 100 * kGiB);
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fpOf(1));
  int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fpOf(1));
  put(mediaDir(ap, 1), kVideo1, r.video);
  // This row makes store a the media's home before b is looked at, so adoptMedia answers "copy"
  // for b's folder instead of adopting it.
  stemRow(m, a, "media/" + fpOf(1) + "/" + kVideo1, 1);
  put(mediaDir(bp, 1), kVideo1, r.video);
  put(mediaDir(bp, 1), kAudio1, r.audio);
  int64_t b = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 2, 0)", bp.string());

  EXPECT_EQ(server::adoptMedia(app, listed(b), fpOf(1)), "copy");
  // The copy's size is that of everything in b's folder, the audio included, which store a does
  // not have. No stem row is added for either file.
  EXPECT_EQ(integer("SELECT size FROM store_copies WHERE store_id = ? AND fp = ?", b, fpOf(1)),
            int64_t(fs::file_size(r.video) + fs::file_size(r.audio)));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stems WHERE media_id = ?", m), 1);

  // While a stem of the media lies in an offline store nothing is deleted.
  fs::rename(ap, dir.path / "a-away");
  clock.advance(std::chrono::minutes(6));
  EXPECT_EQ(server::deleteExtraCopies(app, {m}), 0);
  EXPECT_TRUE(fs::exists(mediaDir(bp, 1)));
  fs::rename(dir.path / "a-away", ap);
  clock.advance(std::chrono::minutes(6));

  // No media has the id 999; it is passed over and does not keep the real copy from being deleted
  // and counted.
  EXPECT_EQ(server::deleteExtraCopies(app, {m, 999}), 1);
  EXPECT_FALSE(fs::exists(mediaDir(bp, 1)));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM store_copies"), 0);

  // A copy row whose store now holds the media's renditions only loses its row.
  exec("INSERT INTO store_copies(store_id, fp, size, found_at) VALUES (?, ?, 1, 0)", a, fpOf(1));
  // The result counts the row that was settled, although no folder was deleted: this one holds the
  // rendition the media plays from.
  EXPECT_EQ(server::deleteExtraCopies(app, {m}), 1);
  EXPECT_TRUE(fs::exists(mediaDir(ap, 1) / kVideo1));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM store_copies"), 0);
}

TEST_F(Adopt, AnOfflineStoreIsTriedAgainInAnHour) {
  fs::path st = folder("gone");
  int64_t s = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 1, 0)", st.string());
  auto res = adopt(s);
  ASSERT_FALSE(res);
  // The offline store comes back as an error carrying a reason and a delay, which laterOf reads
  // out; a plain failure would give nothing here.
  auto later = server::laterOf(res.error());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, "store offline");
  EXPECT_EQ(later->second, std::chrono::seconds(3600));
  // No store has the id 99. The job must succeed, since an error would keep it alive for a store
  // that cannot come back.
  EXPECT_TRUE(adopt(99)) << "a store that is gone: nothing to do";
}

}  // namespace
