// The administrator's colour fixes: the tags a stream says and the suggestion by issue, the
// sibling files of a folder compared as text, fixes stored, replaced and removed with the
// media made again, the probe readers that carry them, and the three routes over lavfi
// films (the view, the still with other tags, the fix).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "colors/fixture.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "server/accounts/users.h"
#include "server/pipeline/colors.h"
#include "server/pipeline/media.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using colortest::ColorFilms;
using colortest::Films;
namespace fs = std::filesystem;

// The fields run transfer, primaries, matrix, range, the same order as in the fix parameter of the
// still's address.
const ff::ColorTags kSDR{"bt709", "bt709", "bt709", "tv"};
const ff::ColorTags kPQ{"smpte2084", "bt2020", "bt2020nc", "tv"};

// Takes the tags in the order of ColorTags. The default pixel format is an 8-bit one, which
// matters to the rows about untagged BT.2020.
ff::Stream stream(std::string trc, std::string pri, std::string space, std::string range, std::string pixFmt = "yuv420p") {
  ff::Stream s;
  s.codecType = "video";
  s.codecName = "hevc";
  s.colorTransfer = std::move(trc);
  s.colorPrimaries = std::move(pri);
  s.colorSpace = std::move(space);
  s.colorRange = std::move(range);
  s.pixFmt = std::move(pixFmt);
  return s;
}

// The result is narrowed to a few known values. The matrix follows the primaries, so bt2020c and a
// stray bt709 both become bt2020nc. A missing transfer on BT.2020 counts as PQ at 10 bits and as
// bt709 at 8. SD tags and empty ones end as plain BT.709, and "jpeg" is not taken for "pc".
TEST(ColorTags, WhatAStreamSaysNormalised) {
  struct Row {
    ff::Stream s;
    ff::ColorTags want;
  } rows[] = {
      {stream("smpte2084", "bt2020", "bt2020nc", "tv", "yuv420p10le"), kPQ},
      {stream("arib-std-b67", "bt2020", "bt2020c", "pc", "yuv420p10le"), {"arib-std-b67", "bt2020", "bt2020nc", "pc"}},
      {stream("", "bt2020", "", "", "yuv420p10le"), kPQ},  // untagged PQ
      {stream("", "bt2020", "", "", "yuv420p"), {"bt709", "bt2020", "bt2020nc", "tv"}},  // 8 bits: not PQ
      {stream("bt709", "bt2020", "bt709", "tv"), {"bt709", "bt2020", "bt2020nc", "tv"}},  // its own matrix is not read
      {stream("smpte170m", "smpte170m", "smpte170m", "jpeg"), kSDR},
      {stream("", "", "", ""), kSDR},
  };
  for (const Row& r : rows)
    EXPECT_EQ(server::colorTagsOf(r.s), r.want) << r.s.colorTransfer << "/" << r.s.colorPrimaries << "/" << r.s.pixFmt;
}

TEST(ColorTags, TheSuggestionByReason) {
  // HLG in full range differs from both kSDR and kPQ, so a row shows whether the suggestion
  // replaced the whole set, changed just the range from pc to tv, or left the tags alone.
  const ff::ColorTags says{"arib-std-b67", "bt2020", "bt2020nc", "pc"};
  struct Row {
    const char* reason;
    ff::ColorTags want;
  } rows[] = {
      {"blown", kSDR},
      {"hdr_8bit", kSDR},
      {"washed", kPQ},
      {"grey_blacks", {"arib-std-b67", "bt2020", "bt2020nc", "tv"}},
      {"hdr_full_range", {"arib-std-b67", "bt2020", "bt2020nc", "tv"}},
      {"", says},
      {"something else", says},
  };
  for (const Row& r : rows) EXPECT_EQ(server::colorSuggestion(r.reason, says), r.want) << r.reason;
  // A transfer that is neither PQ nor HLG counts as SDR, and so does an empty one.
  for (auto [t, d] : {std::pair{"smpte2084", "pq"}, {"arib-std-b67", "hlg"}, {"bt709", "sdr"}, {"", "sdr"}})
    EXPECT_EQ(server::dynamicOf(t), d) << t;
}

// A signed-in administrator's request to the colour routes; the recorded answer.
struct Answer {
  // Starts at 0, which no HTTP answer has, so an Answer that was not filled in cannot pass for a
  // real one.
  int status = 0;
  std::string type, cache, body;
};

// Calls the three colour routes through a mux in the same process, with no socket or login, over
// films that the base fixture puts in the source folder.
class ColorFixes : public ColorFilms {
 protected:
  void SetUp() override {
    // The base has to run first: the routes are registered with the app it sets up.
    ColorFilms::SetUp();
    server::apiColors(*app, mux);
  }
  // Passes one request through the mux and copies what the recorder holds. The user is set on the
  // request directly, so the routes see an administrator without a session.
  Answer ask(const std::string& method, const std::string& path, const std::string& body = "",
             const base::Context* ctx = nullptr) {
    auto r = http::Request::make(method, path, body);
    r.ctx = ctx ? *ctx : app->ctx;  // the App's tools come with its context
    r.headers.set("X-Brindel", "1");
    auto u = std::make_shared<server::User>();
    u->id = 1;
    u->role = "admin";
    server::setRequestUser(r, {u, u, false});
    http::Recorder w;
    mux.serve(w, r);
    // Completes the recorded answer before its status, headers and body are read.
    w.finish();
    return {w.status, std::string(w.get("Content-Type")), std::string(w.get("Cache-Control")), w.body};
  }
  // A function that returns a value cannot use ASSERT, so a bad answer is marked with EXPECT and
  // an unreadable body comes back as an empty Json.
  base::Json view(int64_t id) {
    auto a = ask("GET", "/api/admin/media/" + std::to_string(id) + "/colors");
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = base::parseJSON(a.body);
    return j ? *j : base::Json();
  }
  Answer post(int64_t id, const std::string& body) {
    return ask("POST", "/api/admin/media/" + std::to_string(id) + "/colorfix", body);
  }
  // A column name cannot be a bound parameter, so it is joined into the SQL; the callers pass the
  // literals "orig" and "fix". The row is found by the file's fp, not by the media's id.
  std::string fixRow(int64_t id, const char* column) {
    return value<std::string>(
        std::string("SELECT ") + column + " FROM color_fixes WHERE fp = (SELECT fp FROM media WHERE id = ?)", id);
  }
  int64_t fixCount() { return value("SELECT COUNT(*) FROM color_fixes"); }
  // A media row of the source at rel (no file behind it).
  int64_t row(const std::string& rel, int64_t sourceID) {
    // The source is part of the fp, so equal paths in two sources would still be two files.
    const std::string fp = "fp-" + rel + "-" + std::to_string(sourceID);
    // The file's row goes in before the media row that names its fp.
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec("INSERT INTO media(fp, source_id, rel_path, created_at, updated_at) VALUES (?, ?, ?, 0, 0)", fp, sourceID,
                rel);
  }

  http::Mux mux;
};

// The same tags as kSDR, in the form the fix route reads.
const char* kSDRBody = R"({"fix":{"transfer":"bt709","primaries":"bt709","matrix":"bt709","range":"tv"}})";

// Siblings share the source and the exact folder, without the media itself. The folder names hold
// the wildcards of SQL's LIKE: as a pattern, "a_b/" would also match "axb/", and "50%/" would
// match "50 films/".
TEST_F(ColorFixes, SiblingsAreTheFilesDirectlyInTheSameFolderByText) {
  const int64_t other = exec("INSERT INTO sources(path, mode, direct, created_at) VALUES ('/elsewhere', 'watch', 0, 0)");
  const int64_t ab = row("a_b/one.mkv", sourceId), ab2 = row("a_b/two.mkv", sourceId);
  row("axb/three.mkv", sourceId);       // "_" is no wildcard
  row("a_b/deeper/four.mkv", sourceId);  // not directly in the folder
  row("a_b/five.mkv", other);            // another source
  const int64_t pct = row("50%/six.mkv", sourceId);
  row("50 films/seven.mkv", sourceId);  // "%" is no wildcard either
  const int64_t top = row("top.mkv", sourceId);
  row("other top.mkv", sourceId);
  // Asked from either file, the answer is the other one, so a media is not its own sibling.
  EXPECT_EQ(server::colorSiblings(*app, ab), (std::vector<int64_t>{ab2}));
  EXPECT_EQ(server::colorSiblings(*app, ab2), (std::vector<int64_t>{ab}));
  EXPECT_TRUE(server::colorSiblings(*app, pct).empty());
  EXPECT_TRUE(server::colorSiblings(*app, top).empty()) << "the top of a source has no siblings";
  // An unknown id has no siblings, which is an empty list and not an error.
  EXPECT_TRUE(server::colorSiblings(*app, 999999).empty());
}

TEST_F(ColorFixes, TheViewOfTheWashedFilm) {
  const int64_t id = filmAt("show/washed.mkv", Films::washed());
  // The second file in the folder, there to be counted in "others".
  filmAt("show/clean.mkv", Films::clean());
  const norm::TrickMeta meta = packOf(id, "show/washed.mkv");
  // Stores the verdict measured while the pack was made; the view takes its reason from there.
  server::noteColors(*app, id, meta.colors);
  const base::Json v = view(id);
  EXPECT_EQ(v["reason"], "washed");
  // An SDR transfer on BT.2020 primaries: the suggestion below changes that transfer to PQ and
  // keeps the other three.
  EXPECT_EQ(v["says"].dump(), R"({"transfer":"bt709","primaries":"bt2020","matrix":"bt2020nc","range":"tv"})");
  EXPECT_EQ(v["suggest"].dump(), R"({"transfer":"smpte2084","primaries":"bt2020","matrix":"bt2020nc","range":"tv"})");
  EXPECT_FALSE(v.contains("fix"));
  EXPECT_EQ(v["duration"], 30);
  EXPECT_EQ(v["trick"]["meta"]["count"], meta.count);
  // The version in the view is the stored size of the trick stem, so a pack of another size gets
  // another version.
  EXPECT_EQ(v["trick"]["v"], value("SELECT size FROM stems WHERE media_id = ? AND kind = 'trick'", id));
  EXPECT_EQ(v["others"], 1);
  EXPECT_EQ(v["fixable"], true);

  // The opposite case: nothing measured, no pack, alone at the top of the source, and a format
  // whose tags cannot be corrected.
  const int64_t mpeg = filmAt("mpeg2.mkv", Films::mpeg2());
  const base::Json m = view(mpeg);
  EXPECT_EQ(m["reason"], "");
  EXPECT_FALSE(m.contains("trick"));
  EXPECT_EQ(m["fixable"], false);
  EXPECT_EQ(m["others"], 0);

  // The refusals of mediaSource.
  EXPECT_EQ(ask("GET", "/api/admin/media/999999/colors").status, 404);
  // The file is still in place, so this 409 comes from the missing probe alone.
  exec("DELETE FROM source_probes WHERE fp = (SELECT fp FROM media WHERE id = ?)", mpeg);
  auto notYet = ask("GET", "/api/admin/media/" + std::to_string(mpeg) + "/colors");
  EXPECT_EQ(notYet.status, 409);
  EXPECT_EQ(notYet.body, "{\"error\":\"this file is not analysed yet\"}\n");
  // The probe row is still missing as well, so the answer also shows that the file is looked for
  // before its probe.
  fs::remove(source + "/mpeg2.mkv");
  auto gone = ask("GET", "/api/admin/media/" + std::to_string(mpeg) + "/colors");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(gone.body, "{\"error\":\"its original file is out of reach\"}\n");
}

TEST_F(ColorFixes, AFixIsStoredCarriedByEveryProbeAndRemoved) {
  const int64_t id = filmAt("washed.mkv", Films::washed());
  // A verdict and an administrator's approval of it, both of which the fix has to clear.
  exec("UPDATE media SET colors = 'washed', colors_ok = 1 WHERE id = ?", id);
  // Leaves an empty queue, so the jobs listed further down are the ones the fix added.
  exec("DELETE FROM jobs");
  const std::string body = R"({"fix":{"transfer":"smpte2084","primaries":"bt2020","matrix":"bt2020nc","range":"tv"}})";
  auto a = post(id, body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"done\":1}\n");
  // What the stream said before the fix, kept so that removing the fix can restore it.
  EXPECT_EQ(fixRow(id, "orig"), R"({"transfer":"bt709","primaries":"bt2020","matrix":"bt2020nc","range":"tv"})");
  EXPECT_EQ(fixRow(id, "fix"), R"({"transfer":"smpte2084","primaries":"bt2020","matrix":"bt2020nc","range":"tv"})");
  // Four checks in one string: dynamic in its column, dynamic inside the analysis, then 1 for
  // colors being NULL and 0 for colors_ok, which gives "pq pq 10".
  EXPECT_EQ(value<std::string>("SELECT dynamic || ' ' || json_extract(analysis, '$.dynamic') || ' ' || "
                               "(colors IS NULL) || colors_ok FROM media WHERE id = ?",
                               id),
            "pq pq 10");
  EXPECT_EQ(queued(id), (std::vector<std::string>{"normalize 0 150"})) << "made again; not placed: no frames";

  // Every probe reader carries it.
  const std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", id);
  // The reader by fp gives the tags already replaced and also names the fix, so a caller can tell
  // corrected tags from the file's own.
  auto p = server::mediaProbe(*app, fp);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mainVideo()->colorTransfer, "smpte2084");
  EXPECT_EQ(p->mainVideo()->fix, kPQ);
  EXPECT_NE(ff::probeJSON(*p).find("\"brindel_fix\""), std::string::npos);
  // The reader by path and size must find the same fix, although it is not given the fp.
  auto stored = server::storedProbe(*app, source + "/washed.mkv", int64_t(fs::file_size(source + "/washed.mkv")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mainVideo()->fix, kPQ);
  // The file itself still says bt709, so a probe that ignored the fix would set dynamic back to
  // sdr.
  ASSERT_TRUE(run("probe", id));
  EXPECT_EQ(value<std::string>("SELECT dynamic FROM media WHERE id = ?", id), "pq") << "a new probe keeps the fix";
  EXPECT_EQ(view(id)["fix"].dump(), R"({"transfer":"smpte2084","primaries":"bt2020","matrix":"bt2020nc","range":"tv"})");
  EXPECT_EQ(view(id)["says"]["transfer"], "bt709") << "the view shows what the file says";

  // The same media fixed again: the first orig stays, fix and at are replaced.
  exec("UPDATE color_fixes SET at = 1");
  ASSERT_EQ(post(id, kSDRBody).body, "{\"done\":1}\n");
  // The second fix must not take the first one's PQ for the original, or the file's own tags would
  // be lost.
  EXPECT_EQ(fixRow(id, "orig"), R"({"transfer":"bt709","primaries":"bt2020","matrix":"bt2020nc","range":"tv"})");
  EXPECT_EQ(fixRow(id, "fix"), R"({"transfer":"bt709","primaries":"bt709","matrix":"bt709","range":"tv"})");
  EXPECT_GT(value("SELECT at FROM color_fixes"), 1);
  EXPECT_EQ(value<std::string>("SELECT dynamic FROM media WHERE id = ?", id), "sdr");

  // Removed: the row goes, the range of what it said comes back.
  ASSERT_EQ(post(id, R"({"fix":null})").body, "{\"done\":1}\n");
  EXPECT_EQ(fixCount(), 0);
  // The original transfer is bt709, so the restored value is sdr.
  EXPECT_EQ(value<std::string>("SELECT dynamic FROM media WHERE id = ?", id), "sdr");
  EXPECT_EQ(server::mediaProbe(*app, fp)->mainVideo()->fix, std::nullopt);
  // Removing a fix that does not exist corrects nothing.
  EXPECT_EQ(post(id, R"({"fix":null})").body, "{\"done\":0}\n");
  // A body without the key is read like a null fix.
  EXPECT_EQ(post(id, "{}").body, "{\"done\":0}\n");

  // A stored fix that is not valid is none.
  exec("INSERT INTO color_fixes(fp, fix, orig, at) VALUES (?, ?, '{}', 0)", fp,
       R"({"transfer":"bt601","primaries":"bt709","matrix":"bt709","range":"tv"})");
  EXPECT_EQ(server::colorFixOf(*app, fp), std::nullopt);
  exec("UPDATE color_fixes SET fix = 'not json'");
  EXPECT_EQ(server::colorFixOf(*app, fp), std::nullopt);
}

// The media is an MPEG-2 file, whose format takes no fix. Bad tags still answer "unknown colours",
// so the tags are checked before the format, and a body of the wrong shape is refused with a
// message of its own.
TEST_F(ColorFixes, TheRefusalsOfAFix) {
  const int64_t mpeg = filmAt("mpeg2.mkv", Films::mpeg2());
  struct Row {
    std::string body;
    int status;
    std::string answer;
  } rows[] = {
      {kSDRBody, 400, R"({"error":"the colours of this video format cannot be corrected"})"},
      {R"({"fix":{"transfer":"bt709","primaries":"bt709","matrix":"bt709"}})", 400, R"({"error":"unknown colours"})"},
      {R"({"fix":{"transfer":"bt601","primaries":"bt709","matrix":"bt709","range":"tv"}})", 400,
       R"({"error":"unknown colours"})"},
      {R"({"fix":"bt709"})", 400, R"({"error":"unknown colours"})"},
      {R"({"fix":null,"others":"yes"})", 400, R"({"error":"invalid request: others must be true or false"})"},
      {"[]", 400, R"({"error":"invalid request: the body must be a JSON object"})"},
  };
  for (const Row& r : rows) {
    auto a = post(mpeg, r.body);
    EXPECT_EQ(a.status, r.status) << r.body;
    EXPECT_EQ(a.body, r.answer + "\n") << r.body;
  }
  EXPECT_EQ(post(999999, kSDRBody).status, 404);
  // None of the refusals may leave a row behind.
  EXPECT_EQ(fixCount(), 0);
}

// With "others" the fix goes to the media and its siblings. The jobs differ in scope: normalize is
// queued per file, frames per title, and thumbnails for the file that is played directly.
TEST_F(ColorFixes, SeveralFilesSkipWhatCannotTakeTheFixAndQueueOneFramesJobPerTitle) {
  // Two files of one episode and an MPEG-2 file in one folder, a file at the top.
  const int64_t a = filmAt("show/a.mkv", Films::clean());
  const int64_t b = filmAt("show/b.mkv", Films::grey());
  const int64_t mpeg = filmAt("show/c.mkv", Films::mpeg2());
  const int64_t top = filmAt("top.mkv", Films::hdr8());
  // The chain that places files under an episode: series, cut, version, the episode itself, then a
  // slot joining version and episode.
  const int64_t series = exec("INSERT INTO works(kind, created_at, updated_at) VALUES ('series', 0, 0)");
  const int64_t cut = exec("INSERT INTO cuts(title_id, origin, main, created_at) VALUES (?, 'tmdb', 1, 0)", series);
  const int64_t version = exec("INSERT INTO versions(cut_id, created_at) VALUES (?, 0)", cut);
  const int64_t episode = exec(
      "INSERT INTO works(kind, parent_id, season, episode, created_at, updated_at) VALUES ('episode', ?, 1, 1, 0, 0)", series);
  const int64_t slot = exec("INSERT INTO slots(version_id, episode_id, copy) VALUES (?, ?, ?)", version, episode, a);
  // Both files sit in the same slot under copy a, as parts 1 and 2. They belong to one title, so
  // two fixes must still give one frames job.
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1), (?, ?, ?, 2)", a, slot, a, b, slot, a);
  // Makes b a file that is played as it is, by its own row and by its delivery.
  exec("INSERT INTO media_direct(media_id) VALUES (?)", b);
  exec("UPDATE media SET delivery = 'direct' WHERE id = ?", b);
  exec("DELETE FROM jobs");

  auto r = post(a, R"({"fix":{"transfer":"bt709","primaries":"bt709","matrix":"bt709","range":"tv"},"others":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The folder holds three files, and the count covers those that took the fix.
  EXPECT_EQ(r.body, "{\"done\":2}\n") << "the MPEG-2 file is skipped";
  EXPECT_EQ(value("SELECT COUNT(*) FROM color_fixes"), 2);
  // The job refers to the episode, not to a file. A second job would show up as another entry in
  // the joined text.
  EXPECT_EQ(value<std::string>("SELECT group_concat(ref || ' ' || priority) FROM jobs WHERE kind = 'frames'"),
            std::to_string(episode) + " 30");
  EXPECT_EQ(value<std::string>("SELECT group_concat(ref || ' ' || priority) FROM jobs WHERE kind = 'directthumbs'"),
            std::to_string(b) + " 800")
      << "a file played as it is remakes its thumbnails";
  // File b is encoded again too, although it is played directly.
  EXPECT_EQ(value("SELECT COUNT(*) FROM jobs WHERE kind = 'normalize' AND ref IN (?, ?)", a, b), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM jobs WHERE ref = ?", mpeg), 0);

  // At the top of its source a media corrects only itself.
  ASSERT_EQ(post(top, R"({"fix":{"transfer":"bt709","primaries":"bt709","matrix":"bt709","range":"pc"},"others":true})").body,
            "{\"done\":1}\n");
  EXPECT_EQ(value("SELECT COUNT(*) FROM color_fixes"), 3);
}

// ---- the still ----

TEST_F(ColorFixes, TheStillsInput) {
  const int64_t id = filmAt("hdr8.mkv", Films::hdr8());
  const std::string base = "/api/admin/media/" + std::to_string(id) + "/colorpreview";
  struct Row {
    std::string query;
    int status;
    std::string body;
  } rows[] = {
      {"?fix=bt709,bt709,bt709", 400, "unknown colours\n"},
      {"?fix=bt709,bt709,bt709,xx", 400, "unknown colours\n"},
      {"?fix=bt601,bt709,bt709,tv", 400, "unknown colours\n"},
  };
  // Three values, an unknown range and an unknown transfer. These refusals are plain text, unlike
  // the JSON answers of the other two routes.
  for (const Row& r : rows) {
    auto a = ask("GET", base + r.query);
    EXPECT_EQ(a.status, r.status) << r.query;
    EXPECT_EQ(a.body, r.body) << r.query;
    EXPECT_EQ(a.type, "text/plain; charset=utf-8") << r.query;
  }
  // Widths held within 160..1920; times within the film; a fourth "," ends the reading.
  struct Size {
    std::string query;
    int64_t width;
  } sizes[] = {
      {"?w=100", 160}, {"?w=4000", 1920}, {"?w=320&t=-5", 320}, {"?w=240&t=1e9", 240}, {"?w=200&t=nan", 200},
      {"?w=xyz", 1280}, {"?w=nan", 1280}, {"?w=1e300", 1920}, {"?w=320&fix=bt709,bt709,bt709,tv,anything", 320},
  };
  for (const Size& s : sizes) {
    auto a = ask("GET", base + s.query);
    ASSERT_EQ(a.status, 200) << s.query << ": " << a.body;
    EXPECT_EQ(a.cache, "private, max-age=3600");
    // Either format is accepted, and the size is read from the picture's own bytes.
    EXPECT_TRUE(a.type == "image/webp" || a.type == "image/jpeg") << a.type;
    auto got = norm::imageSize(a.body);
    ASSERT_TRUE(got) << s.query;
    EXPECT_EQ(got->first, s.width) << s.query;
  }
  // Looked at after refused and successful stills alike: each run has to clear its temporary file.
  EXPECT_TRUE(fs::is_empty(fs::path(app->cfg.dataDir) / "tmp")) << "every still's file is gone";

  const int64_t mpeg = filmAt("mpeg2.mkv", Films::mpeg2());
  // Valid tags, so it is the format that is refused. Without a fix the same film gives its still
  // below.
  auto refused = ask("GET", "/api/admin/media/" + std::to_string(mpeg) + "/colorpreview?fix=bt709,bt709,bt709,tv");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "the colours of this video format cannot be corrected\n");
  EXPECT_EQ(ask("GET", "/api/admin/media/" + std::to_string(mpeg) + "/colorpreview?w=160").status, 200)
      << "as it is, any codec";
  auto missing = ask("GET", "/api/admin/media/999999/colorpreview");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"not found\"}\n");
}

// The mean difference of two pictures' channels, in 8-bit steps.
double difference(const std::string& a, const std::string& b) {
  auto x = norm::decodeImage(a), y = norm::decodeImage(b);
  EXPECT_TRUE(x && y);
  // Pictures of different sizes cannot be compared byte by byte, and one that does not decode has
  // already failed the test above.
  if (!x || !y || x->image.pix.size() != y->image.pix.size()) return 0;
  double sum = 0;
  // Four bytes to a pixel, the fourth being alpha, which is left out.
  for (size_t i = 0; i < x->image.pix.size(); ++i)
    if (i % 4 != 3) sum += std::abs(int(x->image.pix[i]) - int(y->image.pix[i]));
  // Divides by the colour channels alone: 16 bytes are 4 pixels and 12 channels.
  return sum / double(x->image.pix.size() / 4 * 3);
}

// The two limits stand well apart: other tags must move the channels by more than 8 steps on
// average, while asking twice for the same tags may differ by less than 1, so the change comes
// from the tags and not from the encoding.
TEST_F(ColorFixes, OtherTagsChangeTheStill) {
  const int64_t id = filmAt("hdr8.mkv", Films::hdr8());
  const std::string base = "/api/admin/media/" + std::to_string(id) + "/colorpreview?w=320&t=10";
  auto asIs = ask("GET", base), sdr = ask("GET", base + "&fix=bt709,bt709,bt709,tv");
  auto again = ask("GET", base + "&fix=bt709,bt709,bt709,tv");
  ASSERT_EQ(asIs.status, 200) << asIs.body;
  ASSERT_EQ(sdr.status, 200) << sdr.body;
  EXPECT_GT(difference(asIs.body, sdr.body), 8) << "PQ tone-mapped against plain BT.709";
  EXPECT_LT(difference(sdr.body, again.body), 1) << "the same tags give the same still";
}

// Three requests overlap: one as it is, one with a fix, then a second as it is. The second ends
// the first with a 409 and leaves the one with a fix running. The order is held by marker files
// and a gate, not by sleeps.
TEST_F(ColorFixes, ANewerStillOfTheSameKindEndsTheOlder) {
  const int64_t id = filmAt("clean.mkv", Films::clean());
  // An ffmpeg that waits at each still until the test lets it go.
  fftest::TempDir tools;
  const std::string gate = tools.file("go");
  // Runs that carry -frames:v leave a marker named after their process id and wait for the gate;
  // other ffmpeg calls go straight on. The exec puts the real ffmpeg in the script's place under
  // the same process.
  fftest::fakeTool(tools.path, "ffmpeg",
                   "for a in \"$@\"; do if [ \"$a\" = -frames:v ]; then touch " + tools.path +
                       "/started.$$; while [ ! -e " + gate + " ]; do sleep 0.02; done; fi; done\nexec " +
                       fftest::realFFmpeg() + " \"$@\"\n");
  fftest::fakeTool(tools.path, "ffprobe", "exec " + fftest::realFFprobe() + " \"$@\"\n");
  // Must come before the first request, or its still would run with the real ffmpeg and not wait.
  ASSERT_TRUE(app->tools->locate(tools.path));
  // Markers are not removed, so this counts the stills begun so far, including one that was ended.
  auto started = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tools.path)) n += e.path().filename().string().starts_with("started.");
    return n;
  };
  const std::string path = "/api/admin/media/" + std::to_string(id) + "/colorpreview?w=160";
  Answer first, other, second;
  std::thread one([&] { first = ask("GET", path); });
  // The first still has to be held inside ffmpeg before another is asked, or there would be
  // nothing to end.
  ASSERT_TRUE(testsupport::eventually([&] { return started() == 1; }));
  // A still with a fix is of another kind: it leaves the first alone.
  std::thread fixed([&] { other = ask("GET", path + "&fix=bt709,bt709,bt709,pc"); });
  ASSERT_TRUE(testsupport::eventually([&] { return started() == 2; }));
  std::thread two([&] { second = ask("GET", path); });
  // Joined while the gate is still closed: the first request can return only because the newer one
  // ended it.
  one.join();
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(first.body, "another picture was asked meanwhile\n");
  // Waits for the third still to begin as well, which proves that it was not refused in place of
  // the first.
  ASSERT_TRUE(testsupport::eventually([&] { return started() == 3; }));
  // Opens the gate for the two stills left waiting.
  fftest::writeFile(gate, "");
  two.join();
  fixed.join();
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(other.status, 200) << other.body;
  // The still that was ended has to clear its file as well, not just the two that finished.
  EXPECT_TRUE(fs::is_empty(fs::path(app->cfg.dataDir) / "tmp"));
}

}  // namespace
