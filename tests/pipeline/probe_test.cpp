// The probe job over real files: what it stores of the media and its probe, what it queues by
// the media's delivery and stems, and how it fails; the media and probe readers.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/zdoc.h"
#include "ff/color.h"
#include "ff/tools.h"
#include "server/ident/identstate.h"
#include "server/pipeline/media.h"
#include "pipeline/fixture.h"
#include "server/playback/stems.h"

namespace probetest {

using namespace brindel;
namespace fs = std::filesystem;
using pipetest::Pipeline;

using Probe = Pipeline;

TEST_F(Probe, ANewFilmIsAnalysedStoredAndSentOnToItsNextJobs) {
  film("Film (2020)/Film (2020).mkv");
  int64_t id = imported("Film (2020)/Film (2020).mkv");
  EXPECT_EQ(queued(id), (std::vector<std::string>{"probe  10"}));  // by the import
  exec("UPDATE media SET norm_error = 'old' WHERE id = ?", id);

  auto r = run("probe", id);
  ASSERT_TRUE(r) << r.error().message();
  auto m = server::loadMedia(*app, id);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->analysis);
  EXPECT_EQ(m->analysis->dispW, 320);
  EXPECT_EQ(m->analysis->dispH, 180);
  EXPECT_NEAR(m->duration, 2, 0.1);
  EXPECT_EQ(m->kindGuess, "movie");
  EXPECT_EQ(value("SELECT width FROM media WHERE id = ?", id), 320);
  EXPECT_EQ(value("SELECT height FROM media WHERE id = ?", id), 180);
  EXPECT_EQ(value<std::string>("SELECT dynamic FROM media WHERE id = ?", id), "sdr");
  EXPECT_EQ(value<std::string>("SELECT chapters FROM media WHERE id = ?", id), "[]");
  EXPECT_EQ(m->passesTotal, 2);  // the default profile's passes
  EXPECT_EQ(value("SELECT norm_error IS NULL FROM media WHERE id = ?", id), 1);
  // Identification first, then the sound levels and pass 0 (the probe job's own row is running).
  EXPECT_EQ(queued(id), (std::vector<std::string>{"identify  20", "levels  850", "normalize 0 100"}));
  EXPECT_EQ(mediaEvents(), (std::vector<std::string>{std::to_string(id) + " probed"}));

  // The probe is kept compressed with the probe dictionary, and reads back.
  std::string z;
  ASSERT_TRUE(app->db->queryRow("SELECT zprobe FROM source_probes WHERE fp = ?", m->fp).scan(z));
  ASSERT_FALSE(z.empty());
  EXPECT_EQ(z[0], 2);
  auto p = server::mediaProbe(*app, m->fp);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->mainVideo());
  EXPECT_EQ(p->mainVideo()->codecName, "h264");
  // Known by its path and size; another size is another file.
  std::string path = source + "/Film (2020)/Film (2020).mkv";
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  ASSERT_TRUE(server::storedProbe(*app, path, size));
  EXPECT_EQ(server::storedProbe(*app, path, size)->streams.size(), p->streams.size());
  EXPECT_FALSE(server::storedProbe(*app, path, size + 1));
  EXPECT_FALSE(server::storedProbe(*app, path + ".x", size));

  // A second probe while pass 0 waits adds no second pass 0.
  ASSERT_TRUE(run("probe", id));
  EXPECT_EQ(queued(id), (std::vector<std::string>{"identify  20", "levels  850", "normalize 0 100"}));
}

TEST_F(Probe, AFilePlayedAsItIsIsDescribedFromItsProbeAndPrepared) {
  film("direct.mp4");
  int64_t id = imported("direct.mp4", "direct");
  ASSERT_TRUE(server::mediaDirect(*app, id));
  ASSERT_TRUE(run("probe", id));
  EXPECT_EQ(queued(id), (std::vector<std::string>{"identify  20", "direct  100"}));
  EXPECT_EQ(value("SELECT passes_total FROM media WHERE id = ?", id), 1);  // the direct profile
}

TEST_F(Probe, AFileProbedAgainAfterItsEncodeFillsWhatItsProfileLacks) {
  film("a.mkv");
  int64_t id = imported("a.mkv");
  auto stem = [&](const std::string& origin, const std::string& profile, const std::string& kind = "video") {
    exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, origin, profile, created_at) VALUES "
         "(?, ?, 0, ?, 'x', 1, ?, ?, 0)",
         id, kind, storeId, origin, profile);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> stems;  // origin, profile
    int passesDone;
    std::vector<std::string> want;
    int total;
  };
  const std::vector<Case> cases = {
      // Subtitles added beside a media do not make it encoded.
      {"external only", {{"external", ""}}, 0, {"identify  20", "levels  850", "normalize 0 100"}, 2},
      {"its own profile", {{"source", "default@1"}}, 1, {"normalize 0+ 100", "qa  900"}, 2},
      // Left to the upgrade from Maintenance; the totals never drop below what is done.
      {"another profile", {{"source", "old@1"}}, 3, {"qa  900"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM stems WHERE media_id = ?", id);
    exec("DELETE FROM jobs WHERE ref = ?", id);
    exec("UPDATE media SET passes_done = ?, norm_error = 'kept' WHERE id = ?", c.passesDone, id);
    for (auto& [origin, profile] : c.stems) stem(origin, profile);
    ASSERT_TRUE(run("probe", id));
    EXPECT_EQ(queued(id), c.want);
    EXPECT_EQ(value("SELECT passes_total FROM media WHERE id = ?", id), c.total);
  }
  // An encoded media keeps its reason; a new one loses it.
  EXPECT_EQ(value<std::string>("SELECT norm_error FROM media WHERE id = ?", id), "kept");
}

TEST_F(Probe, FilesThatCannotBeProbedFailAsTheirCauseSays) {
  // A sound file with a cover picture: its only video stream does not count.
  make("cover.m4a", {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-f", "lavfi", "-i",
                     "color=red:size=64x64:duration=1", "-map", "0", "-map", "1", "-c:a", "aac", "-c:v", "mjpeg",
                     "-frames:v", "1", "-disposition:v", "attached_pic"});
  int64_t cover = imported("cover.m4a");
  auto r = run("probe", cover);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no video track");
  EXPECT_FALSE(r.error().is(base::ErrorKind::Final));  // retried like any error

  // The source gone while its path is still listed: later; with no path left: for good.
  film("gone.mkv");
  int64_t gone = imported("gone.mkv");
  fs::remove(source + "/gone.mkv");
  server::forgetResolved(*app);
  r = run("probe", gone);
  ASSERT_FALSE(r);
  auto later = server::laterOf(r.error());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, "source unavailable");
  EXPECT_EQ(later->second, std::chrono::hours(1));
  exec("DELETE FROM source_paths");
  r = run("probe", gone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::Final));
  EXPECT_EQ(r.error().message(), "the file is no longer in any folder of the library");

  // A media row that is gone.
  r = run("probe", 999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::Final));
  EXPECT_EQ(r.error().message(), "the media is gone");
}

TEST_F(Probe, AFailedEncodeLeavesItsReasonCodeOnTheMedia) {
  film("a.mkv");
  int64_t id = imported("a.mkv");
  for (const char* kind : {"probe", "normalize", "direct"}) {
    SCOPED_TRACE(kind);
    auto hook = app->jobs->stopHook(kind);
    ASSERT_TRUE(hook);
    server::Job j;
    j.kind = kind;
    j.ref = id;
    hook(*app, j, server::reason(base::Error("the source file is damaged"), "damaged", "source_damaged", 60, 120));
    EXPECT_EQ(value<std::string>("SELECT norm_error FROM media WHERE id = ?", id), "source_damaged:60:120");
    hook(*app, j, base::Error("cancelled"));
    EXPECT_EQ(value<std::string>("SELECT norm_error FROM media WHERE id = ?", id), "cancelled");
  }
  EXPECT_EQ(mediaEvents().back(), std::to_string(id) + " failed");
}

TEST_F(Probe, AStoredAnalysisThatDoesNotDecodeKeepsWhatWasRead) {
  film("a.mkv");
  int64_t id = imported("a.mkv");
  exec("UPDATE media SET analysis = ? WHERE id = ?", R"({"scan":"interlaced","fps":"25","disp_w":"wide"})", id);
  auto m = server::loadMedia(*app, id);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->analysis);
  EXPECT_EQ(m->analysis->scan, "interlaced");
  auto none = server::loadMedia(*app, 12345);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not found");
  EXPECT_EQ(server::mediaProbe(*app, m->fp).error().message(), "probe missing");
}

TEST(FillArg, ReadsThePassAndTheFillMark) {
  struct Case {
    const char* arg;
    int pass;
    bool fill;
  };
  for (const Case& c : {Case{"0", 0, false}, Case{"0+", 0, true}, Case{"2", 2, false}, Case{"12+", 12, true},
                        Case{"", 0, false}, Case{"x+", 0, true}, Case{"-1", 0, false}}) {
    SCOPED_TRACE(c.arg);
    auto [pass, fill] = server::fillArg(c.arg);
    EXPECT_EQ(pass, c.pass);
    EXPECT_EQ(fill, c.fill);
  }
}

}  // namespace probetest

namespace probetest {

// The colour repair of the media toolkit takes the probe the server stored for a file of
// that path and size instead of probing it again.
TEST_F(Probe, TheColourRepairReusesTheStoredProbe) {
  film("kept.mkv");
  film("new.mkv");
  int64_t id = imported("kept.mkv");
  ASSERT_TRUE(run("probe", id));

  fftest::TempDir tools;
  const std::string log = tools.file("probe.log");
  fftest::fakeTool(tools.path, "ffprobe", "echo \"$*\" >> " + log + "\nexec " + fftest::realFFprobe() + " \"$@\"");
  // This ffmpeg takes the repair's filters ahead of an input (it leaves them out).
  fftest::writeFile(tools.file("ffmpeg"),
                    "#!/bin/bash\nargs=()\nwhile [ $# -gt 0 ]; do case \"$1\" in -bsf*) shift 2;; *) args+=(\"$1\"); "
                    "shift;; esac; done\nexec " + fftest::realFFmpeg() + " \"${args[@]}\"\n",
                    0755);
  ASSERT_TRUE(app->tools->locate(tools.path));
  ff::forgetColorFixes(*app->tools);
  auto lookups = [&] {
    std::string text = fs::exists(log) ? fftest::readText(log) : "";
    size_t n = 0;
    for (size_t at = text.find("-select_streams v "); at != std::string::npos; at = text.find("-select_streams v ", at + 1))
      ++n;
    return n;
  };
  (void)ff::colorFix(app->ctx, source + "/kept.mkv");
  EXPECT_EQ(lookups(), 0u) << "the stored probe answers";
  (void)ff::colorFix(app->ctx, source + "/new.mkv");
  EXPECT_EQ(lookups(), 1u) << "a file never probed is looked at";
}

}  // namespace probetest
