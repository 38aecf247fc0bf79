// Switching media between encoded and direct delivery over made-up rows: the skips, the
// busy test, the jobs queued and cancelled, the memo of files that cannot be converted and
// its Maintenance items; then both routes over the real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "e2e.h"
#include "logcapture.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/duplicates.h"
#include "server/live/delivery.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

using brindel::testing::mk;

// Rows of media in two folders (a watched one and an inbox), each with a source path.
struct DeliveryRows {
  App& app;
  int64_t watch = 0, inbox = 0;
  int n = 0;

  explicit DeliveryRows(App& a) : app(a) {
    watch = exec("INSERT INTO sources(path, mode, created_at) VALUES ('/w', 'watch', 0)");
    inbox = exec("INSERT INTO sources(path, mode, created_at) VALUES ('/in', 'inbox', 0)");
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    // A failed statement fails the test but does not end it, and yields id 0, so the earliest
    // failure in the output is the one to look at.
    auto r = app.db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // A media in the delivery whose file lies in the folders given (none: its file is gone).
  int64_t media(const std::string& delivery, std::vector<int64_t> folders) {
    const std::string fp = fmt::format("{:040d}", ++n);
    const std::string rel = fmt::format("film{}.mkv", n);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    int k = 0;
    // One path per folder, all with the same fp. An empty list leaves the media without any path
    // row, which is the state setDelivery reports as a source file that is gone.
    for (int64_t s : folders)
      exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", s,
           fmt::format("/{}/{}/{}", s, ++k, rel), fp);
    // The row starts with the error 'old failure' so that a test can tell a switch, which clears
    // it, from a skip, which leaves it. With no folders the media still needs a source and is put
    // under the watched one.
    return exec(
        "INSERT INTO media(fp, source_id, rel_path, kind_guess, delivery, norm_error, created_at, updated_at) "
        "VALUES (?, ?, ?, 'movie', ?, 'old failure', 0, 0)",
        fp, folders.empty() ? watch : folders.front(), rel, delivery);
  }
  void job(const char* kind, int64_t ref, const char* state, const char* arg = "") {
    exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES (?, ?, ?, ?, 0)", std::string(kind), ref,
         std::string(arg), std::string(state));
  }
  // The media's queued jobs; with `claimed`, also those of its delivery's work (normalize and
  // direct) that a running job runner may have taken meanwhile.
  std::string jobs(int64_t ref, bool claimed = false) {
    std::string out;
    // claimed is bound as 0 or 1 and so turns the second half of the condition on or off. The jobs
    // come in order of id as kind|arg|priority, so a normalize job with arg 0 at priority 150
    // reads normalize|0|150;.
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT kind, arg, priority FROM jobs WHERE ref = ? AND (state = 'queued' OR "
                                  "(? AND kind IN ('normalize', 'direct') AND state != 'cancelled')) ORDER BY id",
                                  ref, int64_t(claimed))) {
      std::string kind, arg;
      int64_t pri = 0;
      if (r.scan(kind, arg, pri)) out += fmt::format("{}|{}|{};", kind, arg, pri);
    }
    return out;
  }
  std::string delivery(int64_t m) {
    std::string d;
    // Joining text with NULL gives NULL in SQL, so without COALESCE a cleared error would blank
    // the whole value instead of reading encoded|NULL.
    EXPECT_TRUE(app.db->queryRow("SELECT delivery || '|' || COALESCE(norm_error, 'NULL') FROM media WHERE id = ?", m)
                    .scan(d));
    return d;
  }
};

class Delivery : public ::testing::Test {
 protected:
  // Declared before rows, whose initializer uses t.app: members are made in this order and
  // destroyed in the reverse one, so the App outlives the reference kept in rows.
  testing::TempApp t{"live-delivery"};
  DeliveryRows rows{*t.app};
};

TEST_F(Delivery, SetDeliveryTable) {
  const int64_t enc = rows.media("encoded", {rows.watch});
  const int64_t dir = rows.media("direct", {rows.watch});
  const int64_t gone = rows.media("direct", {});
  const int64_t inboxToo = rows.media("encoded", {rows.watch, rows.inbox});
  const int64_t inboxDirect = rows.media("direct", {rows.inbox, rows.watch});
  // A running job and a queued one: the running one makes the media a skip, and the queued one
  // shows that a skip touches no job. The insert names no priority, so the 100 expected further
  // down is the column's default.
  const int64_t busy = rows.media("direct", {rows.watch});
  rows.job("direct", busy, "running");
  rows.job("normalize", busy, "queued", "1");
  const int64_t queued = rows.media("direct", {rows.watch});
  rows.job("direct", queued, "queued");

  struct Case {
    const char* name;
    std::vector<int64_t> ids;
    const char* delivery;
    int64_t changed;
    std::vector<DeliverySkip> skipped;
  };
  // The cases run in turn on one database, but each has media of its own, so none depends on what
  // another changed. The id 999999 has no row and, like enc, is passed over in silence.
  const Case cases[] = {
      {"an id three times is switched once", {dir, dir, dir}, "encoded", 1, {}},
      {"already in the delivery: neither counted nor listed", {enc, 999999}, "encoded", 0, {}},
      {"its file is gone", {gone}, "encoded", 0, {{gone, "its source file is gone"}}},
      {"a path in an inbox, beside others", {inboxToo}, "direct", 0,
       {{inboxToo, "its folder pre-encodes its files, then removes them"}}},
      {"an inbox file may be encoded", {inboxDirect}, "encoded", 1, {}},
      {"a running job of the media", {busy}, "encoded", 0, {{busy, "being prepared: try again once it is done"}}},
      {"the queued direct job is cancelled", {queued}, "encoded", 1, {}},
  };
  for (const auto& c : cases) {
    auto o = setDelivery(*t.app, c.ids, c.delivery);
    // The streamed text is evaluated only when the expectation fails, so err is not dereferenced
    // while empty.
    EXPECT_FALSE(o.err) << c.name << ": " << o.err->message();
    EXPECT_EQ(o.changed, c.changed) << c.name;
    EXPECT_EQ(o.skipped, c.skipped) << c.name;
  }
  EXPECT_EQ(rows.delivery(dir), "encoded|NULL");
  EXPECT_EQ(rows.jobs(dir), "normalize|0|150;");
  EXPECT_EQ(rows.jobs(queued), "normalize|0|150;") << "one normalize from pass 0 and no direct job";
  EXPECT_EQ(rows.jobs(busy), "normalize|1|100;") << "the queued jobs of a busy media are left alone";
  EXPECT_EQ(rows.delivery(busy), "direct|old failure");
  int64_t total = 0;
  ASSERT_TRUE(t.app->db->queryRow("SELECT passes_total FROM media WHERE id = ?", dir).scan(total));
  EXPECT_GT(total, 0);

  // And back: the queued normalize job goes, a direct job at 100 comes.
  auto o = setDelivery(*t.app, {dir}, "direct");
  EXPECT_EQ(o.changed, 1);
  EXPECT_EQ(rows.jobs(dir), "direct||100;");
  EXPECT_EQ(rows.delivery(dir), "direct|NULL");

  o = setDelivery(*t.app, {dir}, "both");
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err->message(), "delivery: encoded or direct");
}

TEST_F(Delivery, FilesThatCannotBeConverted) {
  // Only chroma and tall should end up listed: ok is 8-bit 4:2:0 at 480 lines and can be
  // converted, and encoded, though 4:2:2, is not delivered directly and so stays out.
  const int64_t ok = rows.media("direct", {rows.watch});
  const int64_t chroma = rows.media("direct", {rows.watch});
  const int64_t tall = rows.media("direct", {rows.watch});
  const int64_t encoded = rows.media("encoded", {rows.watch});
  auto video = [&](int64_t m, const char* json) {
    rows.exec("INSERT INTO media_direct(media_id, version, video) VALUES (?, 3, ?)", m, std::string(json));
  };
  video(ok, R"({"source":"h264","codec":"avc1.64001f","h":480,"pix_fmt":"yuv420p","bits":8})");
  // The bits are text here and a number in the other rows; the row still has to count among the
  // three facts. With its source empty, the codec is taken from avc1 and reads h264.
  video(chroma, R"({"source":"","codec":"avc1.7a0028","h":480,"pix_fmt":"yuv422p","bits":"8"})");
  video(tall, R"({"source":"hevc","codec":"hvc1.2.4.L150","h":2160,"pix_fmt":"yuv420p10le","bits":10})");
  video(encoded, R"({"source":"h264","codec":"","h":480,"pix_fmt":"yuv422p","bits":8})");
  // Three refusals from two devices, so tv counts once; the pad's row below has another cause and
  // does not count, which leaves 2.
  for (const char* dev : {"tv", "tv", "phone"})
    rows.exec("INSERT INTO playback_incidents(media_id, device, cause, at) VALUES (?, ?, 'no_live', 0)", chroma,
              std::string(dev));
  rows.exec("INSERT INTO playback_incidents(media_id, device, cause, at) VALUES (?, 'pad', 'stall', 0)", chroma);
  // The file names sort the other way round from the ids.
  rows.exec("UPDATE media SET rel_path = 'b.mkv' WHERE id = ?", chroma);
  rows.exec("UPDATE media SET rel_path = 'a.mkv' WHERE id = ?", tall);

  auto facts = directFacts(*t.app);
  ASSERT_EQ(facts.size(), 3u) << "only media delivered as they are";
  EXPECT_EQ(facts[chroma].codec, "h264") << "from the HLS codec string when the source is empty";
  EXPECT_EQ(facts[chroma].chroma, "422");
  EXPECT_EQ(facts[tall].bits, 10);

  auto items = transcodingUnavailable(*t.app);
  ASSERT_EQ(items.size(), 2u);
  // tall has the higher id but the name a.mkv, so this order shows a sort by file name.
  EXPECT_EQ(items[0].mediaID, tall);
  EXPECT_EQ(items[1].mediaID, chroma);
  EXPECT_NE(items[1].detail.find("4:2:2"), std::string::npos) << items[1].detail;
  EXPECT_EQ(items[1].devices, 2) << "each device that met the wall once";
  EXPECT_EQ(items[0].devices, 0);
  const base::Json j = items[0];
  EXPECT_FALSE(j.contains("devices"));
  EXPECT_EQ(base::Json(items[1])["devices"], 2);

  // Kept a minute; a switch forgets it.
  rows.exec("UPDATE media SET delivery = 'encoded' WHERE id = ?", tall);
  EXPECT_EQ(transcodingUnavailable(*t.app).size(), 2u) << "the memo still holds it";
  // After this switch both listed media are encoded and only ok is still direct, so the fresh list
  // is empty; a memo that survived would still hold two.
  ASSERT_EQ(setDelivery(*t.app, {chroma}, "encoded").changed, 1);
  EXPECT_TRUE(transcodingUnavailable(*t.app).empty()) << "read afresh after a change";
  (void)ok;
}

class DeliveryRoutes : public testing::ServerE2E {};

TEST_F(DeliveryRoutes, BothRoutes) {
  DeliveryRows rows{*app_};
  const int64_t m = rows.media("direct", {rows.watch});
  const std::vector<std::string> admin = {"X-Test-User: admin", "X-Brindel: 1"};
  libtest::LogCapture log;
  auto r = call(mk("POST", "/api/admin/delivery", admin,
                   base::dumpJSON({{"ids", {m, m, m}}, {"delivery", "encoded"}})));
  ASSERT_EQ(r.status, 200) << r.body;
  // Cuts trailing newlines before the exact comparison: find_last_not_of gives the index of the
  // last other character, and one more is the length. For an empty body npos + 1 wraps to 0 and
  // the result is empty.
  EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of("\n") + 1), R"({"changed":1,"skipped":[]})");
  EXPECT_EQ(log.with("Delivery: 1 file pre-encoded from now on").size(), 1u);
  // The real server's job runner may have taken the job already, hence claimed. Only the first 16
  // characters, the length of normalize|0|150;, are compared, which leaves room for jobs added
  // after it.
  EXPECT_EQ(rows.jobs(m, true).substr(0, 16), "normalize|0|150;") << rows.jobs(m, true);
  r = call(mk("POST", "/api/admin/delivery", admin, base::dumpJSON({{"ids", {m}}, {"delivery", "both"}})));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("delivery: encoded or direct"), std::string::npos) << r.body;

  // The folder's choice: direct; only its media not played directly are touched, and the
  // one whose file is gone is still skipped.
  const int64_t folder = rows.exec("INSERT INTO sources(path, mode, direct, created_at) VALUES ('/d', 'watch', 1, 0)");
  const int64_t a = rows.media("encoded", {folder});
  const int64_t b = rows.media("direct", {folder});
  const int64_t gone = rows.media("encoded", {});
  // media() put this row under the watched folder because it has no paths; it has to belong to the
  // new folder for the route to consider it.
  rows.exec("UPDATE media SET source_id = ? WHERE id = ?", folder, gone);
  r = call(mk("POST", fmt::format("/api/admin/sources/{}/apply-delivery", folder), admin));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = base::parseJSON(r.body).value();
  EXPECT_EQ(j["changed"], 1);
  ASSERT_EQ(j["skipped"].size(), 1u);
  EXPECT_EQ(j["skipped"][0]["media_id"], gone);
  EXPECT_EQ(j["skipped"][0]["reason"], "its source file is gone");
  EXPECT_EQ(rows.jobs(a, true).substr(0, 12), "direct||100;") << rows.jobs(a, true);
  EXPECT_EQ(rows.jobs(b, true), "");
  // The one line is from the first request; neither the refused one nor apply-delivery added
  // another.
  EXPECT_EQ(log.with("Delivery: ").size(), 1u) << "apply-delivery logs nothing of its own";
  r = call(mk("POST", "/api/admin/sources/999999/apply-delivery", admin));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("not found"), std::string::npos);
}

}  // namespace
}  // namespace brindel::server
