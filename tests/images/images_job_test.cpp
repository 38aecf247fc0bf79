// The images job on a running server: sources served by a loopback image server (reached
// through BRINDEL_TMDB_BASE, or refused without it), the real job runner, libvips and the
// machine's ffmpeg.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <vips/vips.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "ff/tools.h"
#include "http/recorder.h"
#include "http/request.h"
#include "norm/caps.h"
#include "pictures.h"
#include "server/core/app.h"
#include "server/e2e.h"
#include "server/images/detail/cache.h"
#include "server/images/fetch.h"
#include "server/ident/lookups.h"
#include "server/images/job.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/logcapture.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Answer;

// Each test here puts pictures on a loopback service, inserts an artwork row together with its
// queued job, waits for one run and then compares the row, the job and the files in the picture's
// folder. The fixture names that service as the replacement for TMDB, because the fetch refuses
// loopback addresses without one; a derived fixture leaves it out to test that refusal. The
// formats expected depend on the encoders the fixture lets the job see and on the ffmpeg at hand.
// The last two tests start no server and try the HTTP client's dial check and body limit directly.
Answer picture(std::string bytes, std::string type) {
  Answer a;
  a.body = std::move(bytes);
  a.contentType = std::move(type);
  return a;
}

class ImagesJob : public brindel::testing::ServerE2E {
 protected:
  // The service already has its port here, so its address can go into the variable. With
  // replacement false the optional stays empty and the environment is left as it was.
  void configure(server::Config&) override {
    if (replacement) tmdbEnv.emplace("BRINDEL_TMDB_BASE", images.base() + "/3");
  }
  void beforeStart() override {
    setCaps(true);
    // WebP can be switched off for the job but not conjured up: the flag is joined with what
    // ffmpeg really offers. Every other encoder name goes straight to ffmpeg. The lambda holds the
    // fixture's pointer, so it must not be called once the fixture is gone.
    server::imagesOf(*app_).hasEncoder = [this](std::string_view name) {
      return name == "libwebp" ? webp.load() && ff::hasEncoder(app_->ctx, name) : ff::hasEncoder(app_->ctx, name);
    };
  }
  // The server is taken down first, so the variable is still set for whatever it does until then.
  void TearDown() override {
    ServerE2E::TearDown();
    tmdbEnv.reset();
  }
  // Stores a fresh set in place of the current one, so nothing from an earlier call carries over:
  // setCaps(false) after setCaps(true) leaves no AVIF encoder named.
  void setCaps(bool avif) {
    auto caps = std::make_shared<norm::Capabilities>();
    if (avif) caps->encoders["libsvtav1"] = true;
    app_->caps.store(caps);
  }
  // A row of the kind, with its "images" job.
  std::pair<int64_t, int64_t> art(const std::string& kind, const std::string& src, const std::string& state = "pending",
                                  const std::string& owner = "work") {
    // The owner's id is always 1, so rows made by one test share an owner and are told apart by
    // their own id.
    auto id = app_->db->exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) VALUES (?, 1, ?, ?, ?, ?)",
                             owner, kind, src, state, db::now());
    EXPECT_TRUE(id) << id.error().message();
    auto job = server::enqueue(*app_, "images", id->lastInsertId, "", 30);
    EXPECT_TRUE(job) << job.error().message();
    // The picture's id comes first and the job's second; both are int64_t, so swapping them would
    // compile unnoticed.
    return {id->lastInsertId, *job};
  }
  struct JobRow {
    std::string state, error;
    // Tells a job still waiting for its first run from one put back in the queue after a failure,
    // as both have the state "queued".
    int64_t attempts = 0;
  };
  // Reads the row as it is now, without waiting. A NULL error comes back as an empty string, which
  // lets it be searched and printed like a real one.
  JobRow jobOf(int64_t job) {
    JobRow j;
    EXPECT_TRUE(app_->db->queryRow("SELECT state, COALESCE(error, ''), attempts FROM jobs WHERE id = ?", job)
                    .scan(j.state, j.error, j.attempts));
    return j;
  }
  // Waits until the job has run once (ended, or queued again after an attempt). The bound
  // only ends a wait for a run that is not coming.
  JobRow ran(int64_t job) {
    JobRow j;
    if (brindel::testsupport::eventually(
            [&] {
              j = jobOf(job);
              // A job queued with 0 attempts has not started and keeps the wait going; queued with
              // 1 attempt means that a run has failed and another is due, which is enough for the
              // caller.
              return j.state == "done" || j.state == "failed" || j.state == "cancelled" ||
                     (j.state == "queued" && j.attempts > 0);
            },
            std::chrono::seconds(60), 20ms))
      return j;
    ADD_FAILURE() << "job " << job << " never ran";
    // The row is still returned after a timeout, so that the caller's own checks print the state
    // the job was stuck in.
    return jobOf(job);
  }
  // A NULL column becomes the word "NULL", which keeps it apart from an empty string. The check
  // that a logo's hash is "" relies on this.
  std::string text(const std::string& sql, int64_t id) {
    std::optional<std::string> s;
    EXPECT_TRUE(app_->db->queryRow(sql, id).scan(s)) << sql;
    return s.value_or("NULL");
  }
  // A NULL comes back as -1, which no width, size or time in these tests equals. It also covers
  // the combined expressions, since width * 10000 + height is NULL as soon as one part is.
  int64_t integer(const std::string& sql, int64_t id) {
    std::optional<int64_t> n;
    EXPECT_TRUE(app_->db->queryRow(sql, id).scan(n)) << sql;
    return n.value_or(-1);
  }
  // A folder that does not exist gives an empty set: the error code stops the loop instead of an
  // exception. Names are compared as a set because a directory lists its entries in no fixed
  // order.
  std::set<std::string> files(int64_t id) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(server::imageDir(*app_, id), ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  }
  std::string src(const std::string& name) { return images.base() + "/t/p/original/" + name; }
  // The path must stay the same as the one src() builds, or the job would ask for a picture the
  // service does not know.
  void serve(const std::string& name, Answer a) { images.on("GET /t/p/original/" + name, std::move(a)); }

  bool replacement = true;
  // Atomic because the test changes it while the encoder hook may read it on a thread of the job
  // runner.
  std::atomic<bool> webp = true;
  testsupport::FakeService images;
  std::optional<testsupport::EnvVar> tmdbEnv;
};

TEST_F(ImagesJob, APosterIsMadeInItsWidthsAndFormats) {
  const std::string jpeg = imagetest::encode(imagetest::ramp(500, 750), "jpeg");
  serve("poster.jpg", picture(jpeg, "image/jpeg"));
  http::testkit::RawConn events(srv_->port());
  ASSERT_TRUE(events.send("GET /api/admin/events HTTP/1.1\r\nHost: x\r\nX-Test-User: admin\r\n\r\n"));
  // Waits for the stream's opening line before the job is queued; an event sent before that might
  // not reach this connection.
  ASSERT_NE(events.readUntil(": ok").find("200"), std::string::npos);

  auto [id, job] = art("poster", src("poster.jpg"));
  EXPECT_EQ(ran(job).state, "done") << ran(job).error;
  EXPECT_EQ(text("SELECT state FROM artwork WHERE id = ?", id), "ready");
  EXPECT_EQ(text("SELECT variants FROM artwork WHERE id = ?", id), "[184,344,500]");
  // Both sides are checked in one number: 500 * 10000 + 750 = 5000750. This works as long as the
  // height stays below 10000.
  EXPECT_EQ(integer("SELECT width * 10000 + height FROM artwork WHERE id = ?", id), 5000750);
  EXPECT_EQ(integer("SELECT src_w * 10000 + src_h FROM artwork WHERE id = ?", id), 5000750);
  // The size recorded is that of the source as fetched, not of the files made from it.
  EXPECT_EQ(integer("SELECT bytes FROM artwork WHERE id = ?", id), int64_t(jpeg.size()));
  EXPECT_GT(integer("SELECT made_at FROM artwork WHERE id = ?", id), 0);
  const std::string color = text("SELECT color FROM artwork WHERE id = ?", id);
  EXPECT_EQ(color.size(), 7u);
  EXPECT_EQ(color[0], '#');
  // The column holds padded base64 while the decoder used below takes it without padding, so the
  // "=" signs are checked for by the length and then removed.
  std::string hash = text("SELECT hash FROM artwork WHERE id = ?", id), raw;
  ASSERT_EQ(hash.size() % 4, 0u) << "padded: " << hash;
  while (!hash.empty() && hash.back() == '=') hash.pop_back();
  ASSERT_TRUE(base::unbase64Raw(hash, false, raw));
  // Five bytes are the header of a picture without transparency; the coefficients follow it.
  EXPECT_GE(raw.size(), 5u);
  EXPECT_LE(raw.size(), 25u);
  // Bytes 3 and 4 form a 16-bit number, low byte first, whose top bit is set for a picture wider
  // than it is high. At 500x750 it must be 0.
  EXPECT_EQ((raw[3] | (raw[4] << 8)) >> 15, 0) << "a poster is upright";

  // JPEG is there in any case. One modern format joins it: AVIF if ffmpeg can make it, otherwise
  // WebP, otherwise none.
  std::set<std::string> want = {"184.jpg", "344.jpg", "500.jpg"};
  if (ff::hasEncoder(app_->ctx, "libsvtav1"))
    for (const char* f : {"184.avif", "344.avif", "500.avif"}) want.insert(f);
  else if (ff::hasEncoder(app_->ctx, "libwebp"))
    for (const char* f : {"184.webp", "344.webp", "500.webp"}) want.insert(f);
  EXPECT_EQ(files(id), want);
  const std::string dir = server::imageDir(*app_, id);
  // The folder is built as ".new" and the one before it set aside as ".old"; after a finished run
  // neither may be left.
  EXPECT_FALSE(fs::exists(dir + ".new"));
  EXPECT_FALSE(fs::exists(dir + ".old"));

  const std::string seen = events.readUntil("\"type\":\"artwork\"");
  EXPECT_NE(seen.find("\"id\":" + std::to_string(id)), std::string::npos) << seen;
}

TEST_F(ImagesJob, FormatsFollowTheEncodersAtHand) {
  // The first two rows expect WebP files, which cannot be made without this encoder.
  if (!ff::hasEncoder(app_->ctx, "libwebp")) GTEST_SKIP() << "this ffmpeg has no libwebp";
  serve("wide.png", picture(imagetest::encode(imagetest::ramp(1920, 804), "png"), "image/png"));
  struct Row {
    bool avif, webp;
    std::set<std::string> want;
  } rows[] = {
      // No AVIF from 1920 wide; the WebP stands in.
      {true, true, {"640.jpg", "640.avif", "1280.jpg", "1280.avif", "1920.jpg", "1920.webp"}},
      {false, true, {"640.jpg", "640.webp", "1280.jpg", "1280.webp", "1920.jpg", "1920.webp"}},
      {false, false, {"640.jpg", "1280.jpg", "1920.jpg"}},
  };
  // The encoders are set before the job is queued, and each job is waited for before the next row
  // changes them, so no run sees a mixture of two rows.
  for (const auto& r : rows) {
    if (r.avif && !ff::hasEncoder(app_->ctx, "libsvtav1")) continue;
    setCaps(r.avif);
    webp = r.webp;
    auto [id, job] = art("backdrop", src("wide.png"));
    ASSERT_EQ(ran(job).state, "done") << ran(job).error;
    EXPECT_EQ(files(id), r.want) << "avif " << r.avif << ", webp " << r.webp;
    EXPECT_EQ(text("SELECT variants FROM artwork WHERE id = ?", id), "[640,1280,1920]");
  }
}

TEST_F(ImagesJob, PhotosAreSquaredAndLogosKeepTheirTransparency) {
  serve("face.png", picture(imagetest::encode(imagetest::ramp(1000, 1500), "png"), "image/png"));
  // TMDB's vector logo is asked for as its raster copy.
  serve("mark.png", picture(imagetest::encode(imagetest::ramp(800, 200), "webp"), "image/webp"));

  auto [photo, pj] = art("photo", src("face.png"), "pending", "person");
  ASSERT_EQ(ran(pj).state, "done") << ran(pj).error;
  EXPECT_EQ(text("SELECT variants FROM artwork WHERE id = ?", photo), "[120,240,480,1000]");
  // The square takes the shorter side, 1000, so width and height give 1000 * 10000 + 1000. The
  // source's own 1000x1500 is kept in src_w and src_h.
  EXPECT_EQ(integer("SELECT width * 10000 + height FROM artwork WHERE id = ?", photo), 10001000);
  EXPECT_EQ(integer("SELECT src_w * 10000 + src_h FROM artwork WHERE id = ?", photo), 10001500);

  auto [logo, lj] = art("logo", src("mark.SVG"));
  ASSERT_EQ(ran(lj).state, "done") << ran(lj).error;
  // The row names "mark.SVG" and the service knows only "mark.png", so a count of 1 shows that the
  // ending was exchanged for the request, whatever its case.
  EXPECT_EQ(images.count("/t/p/original/mark.png"), 1u);
  EXPECT_EQ(text("SELECT src FROM artwork WHERE id = ?", logo), src("mark.SVG")) << "the source stays as it was";
  // The source is WebP, yet each width comes out as PNG alone, with no JPEG, AVIF or WebP beside
  // it.
  EXPECT_EQ(files(logo), (std::set<std::string>{"304.png", "504.png", "800.png"}));
  EXPECT_EQ(text("SELECT hash FROM artwork WHERE id = ?", logo), "");

  // A file of this machine as the source.
  const std::string local = (dir_ / "still.jpg").string();
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the job that reads it is queued.
  std::ofstream(local) << imagetest::encode(imagetest::ramp(400, 225), "jpeg");
  auto [still, sj] = art("still", local);
  ASSERT_EQ(ran(sj).state, "done") << ran(sj).error;
  EXPECT_EQ(text("SELECT variants FROM artwork WHERE id = ?", still), "[320,400]");
}

TEST_F(ImagesJob, FailuresByTheStateOfThePicture) {
  libtest::LogCapture log;
  serve("gone.jpg", Answer::text(404, "not here"));
  serve("busy.jpg", Answer::text(503, "later"));
  // The outcome depends on what is shown already and on whether the status may pass. A ready
  // picture survives both failures and its job ends. A stale one gives up its new source on 404
  // and returns to ready, but waits for another attempt on 503. A pending one has nothing to fall
  // back on: 404 marks the row failed although the job is queued again, while 503 leaves it
  // pending.
  struct Row {
    const char* name;
    const char* source;
    const char* state;
    const char* wantState;  // the row's after the run
    const char* wantJob;    // "done", "failed" or "again" (queued for another attempt)
    const char* error;      // in the job's error, or in the warning of a picture kept
  } rows[] = {
      {"404 on a shown picture", "gone.jpg", "ready", "ready", "done", "not fetched again, the one shown stays: image HTTP 404"},
      {"503 on a shown picture", "busy.jpg", "ready", "ready", "done", "not fetched again, the one shown stays: image HTTP 503"},
      {"404 on a replaced picture", "gone.jpg", "stale", "ready", "done", ": its new source cannot be made, the one shown stays: image HTTP 404"},
      {"503 on a replaced picture", "busy.jpg", "stale", "stale", "again", "image HTTP 503"},
      {"404 on a coming picture", "gone.jpg", "pending", "failed", "again", "image HTTP 404"},
      {"503 on a coming picture", "busy.jpg", "pending", "pending", "again", "image HTTP 503"},
  };
  for (const auto& r : rows) {
    auto [id, job] = art("poster", src(r.source), r.state);
    // A mark that a successful run would overwrite with the time of making.
    ASSERT_TRUE(app_->db->exec("UPDATE artwork SET made_at = 5 WHERE id = ?", id));
    const JobRow j = ran(job);
    EXPECT_EQ(j.state == "queued" ? "again" : j.state, std::string(r.wantJob)) << r.name << ": " << j.error;
    EXPECT_EQ(text("SELECT state FROM artwork WHERE id = ?", id), r.wantState) << r.name;
    EXPECT_EQ(text("SELECT src FROM artwork WHERE id = ?", id), src(r.source)) << r.name;
    EXPECT_EQ(integer("SELECT made_at FROM artwork WHERE id = ?", id), 5) << r.name << ": nothing made";
    if (j.state == "done") {
      // Some texts follow the id directly, as in "Image 3: its new source", and others after a
      // space, as in "Image 3 not fetched again". Both forms are searched and exactly one warning
      // must match in total.
      EXPECT_EQ(log.with(fmt::format("Image {}{}", id, r.error)).size() + log.with(fmt::format("Image {} {}", id, r.error)).size(), 1u)
          << r.name;
    } else {
      EXPECT_NE(j.error.find(r.error), std::string::npos) << r.name << ": " << j.error;
    }
    server::jobs::cancel(*app_->jobs, job);  // no further attempts
  }

  // A row deleted before its job runs: nothing to do, nothing written.
  auto gone = app_->db->exec("INSERT INTO artwork(owner, owner_id, kind, src, created_at) VALUES ('work', 1, 'poster', ?, 0)",
                             src("gone.jpg"));
  ASSERT_TRUE(gone);
  const int64_t id = gone->lastInsertId;
  ASSERT_TRUE(app_->db->exec("DELETE FROM artwork WHERE id = ?", id));
  // Queued by hand because art() queues the job while its row still exists.
  auto job = server::enqueue(*app_, "images", id, "", 30);
  ASSERT_TRUE(job);
  EXPECT_EQ(ran(*job).state, "done");
  EXPECT_FALSE(fs::exists(server::imageDir(*app_, id)));

  // A local file that cannot be read now may be read later.
  auto [missing, mj] = art("poster", (dir_ / "nowhere.jpg").string());
  EXPECT_EQ(ran(mj).state, "queued");
  EXPECT_EQ(text("SELECT state FROM artwork WHERE id = ?", missing), "pending");
}

TEST_F(ImagesJob, HostilePicturesFailWithoutBeingDecoded) {
  // Switches off the operation cache of libvips and its extra threads, so that kept results and
  // buffers for each thread do not blur the memory measured below. Both settings hold for the
  // whole process.
  vips_cache_set_max(0);
  vips_concurrency_set(1);
  std::string jpeg = imagetest::encode(imagetest::ramp(600, 900), "jpeg");
  serve("bomb.png", picture(imagetest::hugePNG(20000, 20000), "image/png"));
  serve("cut.jpg", picture(jpeg.substr(0, jpeg.size() / 2), "image/jpeg"));
  images.on("GET /art/evil.svg", picture(imagetest::hostileSVG(), "image/svg+xml"));
  serve("anim.gif", picture(imagetest::gif(), "image/gif"));
  serve("text.jpg", picture("<html>no picture</html>", "image/jpeg"));
  // Shows that the file itself is tiny, so it is the size claimed in its header that must lead to
  // the refusal.
  ASSERT_LT(imagetest::hugePNG(20000, 20000).size(), 4096u);

  rusage before{};
  // The value is the highest memory use of the process so far and never falls; the difference at
  // the end is what these jobs added to that peak.
  getrusage(RUSAGE_SELF, &before);
  struct Row {
    const char* source;
    const char* error;
  } rows[] = {
      {"bomb.png", "image too large (20000x20000)"},
      {"cut.jpg", "unreadable image: "},
      {"/art/evil.svg", "unreadable image: image: unknown format"},  // not a TMDB path: kept .svg
      {"anim.gif", "unreadable image: image: unknown format"},
      {"text.jpg", "unreadable image: image: unknown format"},
  };
  for (const auto& r : rows) {
    // A source with a leading slash is taken from the root of the service, the others from the
    // TMDB path.
    auto [id, job] = art("poster", r.source[0] == '/' ? images.base() + r.source : src(r.source));
    const JobRow j = ran(job);
    EXPECT_NE(j.error.find(r.error), std::string::npos) << r.source << ": " << j.error;
    EXPECT_EQ(text("SELECT state FROM artwork WHERE id = ?", id), "failed") << r.source;
    EXPECT_FALSE(fs::exists(server::imageDir(*app_, id))) << r.source;
    server::jobs::cancel(*app_->jobs, job);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Decoding the bomb alone would take 400 MB (1.6 GB as RGBA).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 150 * 1024) << "KiB of peak memory added";
}

class ImagesJobNoReplacement : public ImagesJob {
 protected:
  // gtest constructs the fixture before it calls SetUp, so the flag is in place before the server
  // is configured.
  ImagesJobNoReplacement() { replacement = false; }
};

TEST_F(ImagesJobNoReplacement, NothingIsFetchedFromThisMachine) {
  serve("poster.jpg", picture(imagetest::encode(imagetest::ramp(50, 75), "jpeg"), "image/jpeg"));
  // A host name in place of the number shows that the address it resolves to is what counts, not
  // the text of the URL.
  const std::string byName = "http://localhost:" + std::to_string(images.port()) + "/t/p/original/poster.jpg";
  for (const std::string& source : {src("poster.jpg"), byName}) {
    auto [id, job] = art("poster", source);
    const JobRow j = ran(job);
    EXPECT_EQ(text("SELECT state FROM artwork WHERE id = ?", id), "failed") << source;
    EXPECT_NE(j.error.find(": not an address of the Internet: no picture is fetched from this machine or its network"),
              std::string::npos)
        << j.error;
    server::jobs::cancel(*app_->jobs, job);
  }
  EXPECT_NE(ran(art("poster", src("poster.jpg")).second).error.find("127.0.0.1: not an address of the Internet"),
            std::string::npos);
  EXPECT_EQ(images.count("/t/p/original/poster.jpg"), 0u) << "no connection was made";
}

// The administrator's TMDB picture proxy fetches through the same guard: a picture server
// named in the settings on this machine is refused without being asked.
TEST_F(ImagesJobNoReplacement, TheTMDBPictureProxyTakesTheSameGuard) {
  serve("poster.jpg", picture(imagetest::encode(imagetest::ramp(50, 75), "jpeg"), "image/jpeg"));
  // The settings lead the proxy to the loopback service, which a replacement through the
  // environment would permit but a setting does not.
  ASSERT_TRUE(db::setSetting(*app_->db, "meta",
                             base::Json{{"tmdb_key", "k"}, {"tmdb_base", images.base() + "/3"},
                                        {"img_base", images.base() + "/t/p/"}}));
  auto r = http::Request::make("GET", "/api/admin/tmdb-img?path=/poster.jpg&size=w185");
  http::Recorder w;
  // Called directly with a recorder in place of a connection, so neither routing nor login takes
  // part.
  server::tmdbImage(*app_, w, r);
  w.finish();
  EXPECT_EQ(w.status, 502);
  EXPECT_NE(w.body.find("127.0.0.1: not an address of the Internet"), std::string::npos) << w.body;
  EXPECT_EQ(images.count("/t/p/w185/poster.jpg"), 0u) << "no connection was made";
}

// The check runs on every connection the client makes, so a redirect cannot lead it where
// the first address could not go.
TEST(ImageFetchGuard, RedirectsAreCheckedWhereTheyAreDialled) {
  testsupport::FakeService inside, outside;
  inside.on("GET /secret.jpg", Answer::text(200, "secret"));
  outside.on("GET /poster.jpg", Answer::text(302, "").header("Location", inside.base() + "/secret.jpg"));
  std::vector<int> dialled;
  base::HttpRequest req;
  req.url = outside.base() + "/poster.jpg";
  req.dialCheck = [&](const std::string& ip, int port) -> base::Result<void> {
    // Noted before the decision, so a refused address is in the list too.
    dialled.push_back(port);
    if (port == outside.port()) return {};
    return base::fail(server::internetOnly(false, ip).error());
  };
  auto r = base::httpDo(req);
  ASSERT_FALSE(r);
  // The error given by the check must come back through the client with its kind intact, so
  // callers can tell a refusal from a network failure.
  EXPECT_TRUE(r.error().is(server::errNotInternet())) << r.error().message();
  EXPECT_NE(r.error().message().find("127.0.0.1: not an address of the Internet"), std::string::npos);
  EXPECT_EQ(dialled, (std::vector<int>{outside.port(), inside.port()}));
  EXPECT_EQ(inside.count("/secret.jpg"), 0u);
}

TEST(ImageFetchGuard, LongBodiesAreCut) {
  testsupport::FakeService svc;
  svc.on("GET /big", Answer::text(200, std::string(5000, 'x')));
  base::HttpRequest req;
  req.url = svc.base() + "/big";
  req.maxBody = 1000;
  // With this set, a body over the limit is not an error: the reply keeps its status and the first
  // 1000 of its 5000 bytes.
  req.cutBody = true;
  auto r = base::httpDo(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1000u);
}

}  // namespace
