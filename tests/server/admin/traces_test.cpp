// Playback traces and the diagnostic report: the figures summed from records built byte by
// byte; the upload, list, file and deletions through the real server on 127.0.0.1 with a real
// play token; the report's archive read back with Debian's unzip, its texts free of the
// secrets a seeded journal holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "base/jsonvalue.h"
#include "base/zip.h"
#include "db/db.h"
#include "db/settings.h"
#include "play_fixture.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/detail/report.h"
#include "server/admin/detail/traces.h"

namespace {

using namespace playtest;
using brindel::testing::mk;
using namespace brindel;

// One record: the tag, t, then each field little-endian in its width.
struct Rec {
  // The bytes gathered so far: the tag, four bytes of t, then whatever put() appended.
  std::string b;
  // Each record opens with the same 5 bytes, the tag and a 4-byte t, so its full size is 5 plus
  // the widths put after it.
  Rec(char tag, uint32_t t) {
    b.push_back(tag);
    put(t, 4);
  }
  // Appends the low `width` bytes of v, lowest first, and drops the higher ones: put(2000, 4)
  // gives d0 07 00 00. It returns the record itself so that fields can be chained in their order
  // on the wire.
  Rec& put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
    return *this;
  }
  // Lets a builder return its chain directly: the bytes are copied out before the temporary record
  // is destroyed.
  operator std::string() const { return b; }
};

// 21 bytes: 5 + 4 + 2 + 4 + 1 + 4 + 1. The start position, in milliseconds, is the only field the
// tests vary; watched time is counted from it.
std::string H(uint32_t start) { return Rec('H', 0).put(2000, 4).put(30, 2).put(60000, 4).put(1, 1).put(start, 4).put(1, 1); }
// One rung of the ladder. An index past the end pads the list with zeros, so L(3, 1080) alone
// reads "0,0,0,1080".
std::string L(int idx, int height) { return Rec('L', 0).put(idx, 1).put(height, 2).put(900, 4).put(800, 4).put(0, 1); }
// 42 bytes. Track 0 is summed and track 1, sound, is not. The time on the link is ms less wait,
// and of the flags used here 1 measures the link while 2, converted on the fly, does not.
std::string F(int track, int level, uint32_t dur, uint32_t bytes, uint32_t wait, uint32_t ms, int flags) {
  return Rec('F', 100)
      .put(track, 1).put(level, 1).put(7, 4).put(0, 4).put(dur, 4).put(bytes, 4).put(wait, 4).put(ms, 4)
      .put(flags, 1).put(0, 2).put(0, 2).put(0, 4).put(0, 2);
}
// Cause 0 is a start and cause 2 a stall; cause 1 adds to neither figure. The track byte works as
// bits: 1 is video, 2 audio, so 3 counts a stall for both.
std::string W(uint32_t dur, int cause, int track) { return Rec('W', 10).put(dur, 4).put(cause, 1).put(track, 1).put(0, 4); }
std::string Z(uint32_t dur) { return Rec('Z', 10).put(dur, 4).put(0, 4).put(0, 1).put(0, 1).put(0, 2); }
// `at` is the position reached, in milliseconds. The furthest one counts, not the last.
std::string B(uint32_t at) {
  return Rec('B', 10).put(0, 2).put(0, 2).put(at, 4).put(0, 4).put(0, 4).put(0, 1).put(0, 1).put(0, 1);
}
// 11 bytes, the size other tests rely on when they cut a record short or add up stored bytes.
std::string E() { return Rec('E', 10).put(0, 1).put(1, 1).put(0, 1).put(0, 1).put(404, 2); }
// The drive mode in one byte: 1 reads "aggressive", and a value with no name, such as 7, replaces
// an earlier one with an empty text.
std::string D(int d) { return Rec('D', 10).put(d, 1); }

TEST(TraceSum, RecordsOfOnePart) {
  // The sizes pin the builders to the wire format first; a field of the wrong width would shift
  // the records after it and make the sums below hard to explain.
  EXPECT_EQ(std::string(H(0)).size(), 21u);
  EXPECT_EQ(F(0, 0, 0, 0, 0, 0, 0).size(), 42u);
  EXPECT_EQ(std::string(B(0)).size(), 24u);
  struct Case {
    const char* what;
    std::string part;
    std::function<void(const server::TraceSum&)> check;
  } cases[] = {
      {"a sound fragment changes nothing", F(1, 0, 2000, 90000, 10, 500, 1),
       [](auto& s) {
         // Sound leaves even the fragment count at zero, not just the link figures.
         EXPECT_EQ(s.frags, 0);
         EXPECT_TRUE(s.played.empty());
         EXPECT_EQ(s.linkBytes, 0);
       }},
      {"converted on the fly: counted, not measuring the link", F(0, 1, 2000, 90000, 10, 500, 2),
       [](auto& s) {
         EXPECT_EQ(s.frags, 1);
         // Played time is kept by level: the fragment is of level 1, so level 0 is filled in with
         // 0 and level 1 gets its 2000 ms.
         EXPECT_EQ(s.played, (std::vector<int64_t>{0, 2000}));
         EXPECT_EQ(s.linkBytes, 0);
         EXPECT_EQ(s.linkMs, 0);
       }},
      {"40,000 bytes measure the link but not the lowest speed", F(0, 0, 2000, 40000, 10, 110, 1),
       [](auto& s) {
         EXPECT_EQ(s.linkBytes, 40000);
         // 110 ms of loading less 10 ms of waiting leaves 100 ms. That would be 3200 kbps, yet so
         // small a fragment must not set the lowest speed.
         EXPECT_EQ(s.linkMs, 100);
         EXPECT_EQ(s.lowKbps, 0);
       }},
      {"the lowest speed is the lowest, not the last", F(0, 0, 2000, 100000, 0, 100, 1) + F(0, 0, 2000, 100000, 0, 400, 1) + F(0, 0, 2000, 100000, 0, 200, 1),
       [](auto& s) {
         EXPECT_EQ(s.lowKbps, 2000);  // 800,000 bits in 400 ms
         EXPECT_EQ(s.linkBytes, 300000);
       }},
      {"a load no longer than its wait measures nothing", F(0, 0, 2000, 100000, 300, 300, 1),
       [](auto& s) {
         EXPECT_EQ(s.frags, 1);
         // 300 ms less a 300 ms wait leaves no time on the link, so there is nothing to divide the
         // bytes by.
         EXPECT_EQ(s.linkMs, 0);
       }},
      {"a rung into an empty ladder", L(3, 1080), [](auto& s) { EXPECT_EQ(server::joinInts(s.ladder), "0,0,0,1080"); }},
      {"waits: the first start only, stalls by buffer", W(700, 0, 0) + W(900, 0, 0) + W(300, 2, 1) + W(200, 2, 3) + W(50, 1, 3),
       [](auto& s) {
         // The second start, of 900 ms, neither replaces the first nor adds to it.
         EXPECT_EQ(s.firstMs, 700);
         EXPECT_EQ(s.stalls, 2);
         // 300 + 200: the wait of 50 ms has cause 1 and is left out, both here and in the count of
         // stalls.
         EXPECT_EQ(s.stallMs, 500);
         // The stall with track 1 counts for video alone and the one with track 3 for both, so the
         // two figures add up to more than the number of stalls.
         EXPECT_EQ(s.stallsVideo, 2);
         EXPECT_EQ(s.stallsAudio, 1);
       }},
      {"freezes, errors, drive, watched from the H start", H(5000) + Z(40) + Z(60) + E() + D(1) + B(65000) + B(20000),
       [](auto& s) {
         EXPECT_EQ(s.freezes, 2);
         EXPECT_EQ(s.freezeMs, 100);
         EXPECT_EQ(s.errors, 1);
         EXPECT_EQ(s.drive, "aggressive");
         // 65000 - 5000: the later B at 20000, a seek back, does not lower the figure.
         EXPECT_EQ(s.watchedMs, 60000);
       }},
      {"an unknown drive value is empty", D(1) + D(7), [](auto& s) { EXPECT_EQ(s.drive, ""); }},
      {"a cut last record is not summed", E() + E().substr(0, 8), [](auto& s) { EXPECT_EQ(s.errors, 1); }},
      {"an unknown tag stops the summing", E() + "X1234" + E(), [](auto& s) { EXPECT_EQ(s.errors, 1); }},
      {"fewer than 5 bytes are no record", std::string("E\x01\x02", 3), [](auto& s) { EXPECT_EQ(s.errors, 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server::TraceSum s;
    // Each case gets a fresh sum and a start of 0, so a part without an H record is measured from
    // the beginning of the film and no case depends on the one before.
    int64_t start = 0;
    s.add(c.part, start);
    c.check(s);
  }
}

TEST(TraceSum, CommaListsAndFileNamePieces) {
  EXPECT_EQ(server::splitInts(""), std::vector<int64_t>{});
  // Pieces that are not wholly a number are skipped rather than read as 0: the empty one, "x", and
  // "4 " for its trailing space.
  EXPECT_EQ(server::splitInts("1,,x,-3,4 ,5"), (std::vector<int64_t>{1, -3, 5}));
  EXPECT_EQ(server::joinInts({0, 0, 1080}), "0,0,1080");
  // Characters are replaced one for one, so the colon and the space after it give two hyphens.
  EXPECT_EQ(server::fileSafe("Film: Part 1"), "Film--Part-1");
  EXPECT_EQ(server::fileSafe("a/b\\c\"d\te"), "a-b-c-d-e");
  std::string longName = std::string(59, 'a') + "\xc3\xa9";  // é straddles byte 60
  // The limit is 60 bytes and the text has 61. Cutting at 60 would leave half a character, so the
  // whole é goes and 59 bytes remain.
  EXPECT_EQ(server::fileSafe(longName), std::string(59, 'a'));
}

// ---- Through the real server ---------------------------------------------------------------

class Traces : public PlayServer {
 protected:
  // The server must be up before the setting can be sent, and profiling must be on because uploads
  // are otherwise refused with 409.
  void SetUp() override {
    PlayServer::SetUp();
    turn(true);
  }
  // A body that does not parse becomes a null value, so the caller's comparison fails with a
  // message instead of the test reading an empty result.
  base::Json json(const http::testkit::Reply& r) { return base::parseJSON(r.body).value_or(base::Json()); }
  // Switches profiling as user 1, through the same request the admin page would need. A failed
  // ASSERT here leaves only this helper: called from SetUp it still keeps the test body from
  // running, but called within a test the test goes on.
  void turn(bool on) {
    auto r = call(mk("PUT", "/api/admin/profile/settings", {"X-Test-User: 1", "X-Brindel: 1"},
                     on ? R"({"on":true})" : R"({"on":false})"));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Sends one part, as user 2 unless told otherwise. The User-Agent matters: it becomes the
  // trace's device in the list.
  http::testkit::Reply upload(const std::string& query, const std::string& body, const std::string& user = "2") {
    return call(mk("POST", "/api/profile/trace?" + query, {"X-Test-User: " + user, "X-Brindel: 1", "User-Agent: TestAgent/1"}, body));
  }
  // Looks the trace up in the admin's list, so it checks what the API shows rather than the table.
  // Gives null when the id is not listed, which the tests use to prove a trace is gone.
  base::Json traceRow(const std::string& id) {
    for (auto& t : json(get("/api/admin/profile/traces", {"X-Test-User: 1"})))
      if (t["id"] == id) return t;
    return nullptr;
  }
  // The profiling database, for reading or altering rows the API does not expose. It uses EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<db::DB> prof() {
    auto d = server::traces(*app_);
    EXPECT_TRUE(d);
    return d ? *d : nullptr;
  }
  // Reads the test's own clock, the one the tests set and advance, so times can be compared
  // exactly.
  int64_t nowMs() { return base::unixMillis(clock_.now()); }
};

// The cases run in order, and the last one matters beyond itself: it is accepted and creates trace
// "abc" for user 2, which the checks on ownership and on profiling being off then use. Its size,
// 65536, is the largest part taken; one byte more is refused.
TEST_F(Traces, UploadRefusals) {
  struct Case {
    std::string query;
    size_t size;
    int status;
    const char* error;
  } cases[] = {
      {"id=ABC&seq=0", 10, 400, "invalid trace"},
      {"id=abc&seq=-1", 10, 400, "invalid trace"},
      {"id=abc&seq=x", 10, 400, "invalid trace"},
      {"id=abc", 10, 400, "invalid trace"},
      {"id=" + std::string(49, 'a') + "&seq=0", 10, 400, "invalid trace"},
      {"id=abc&seq=0", 65537, 413, "trace part too large"},
      {"id=abc&seq=0", 65536, 200, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.size));
    auto r = upload(c.query, std::string(c.size, 'Q'));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error) { EXPECT_EQ(json(r)["error"], c.error); }
  }
  // Without a user the request is refused before the trace is looked at.
  EXPECT_EQ(call(mk("POST", "/api/profile/trace?id=abc&seq=1", {"X-Brindel: 1"}, "Q")).status, 401);
  // Another user's trace is not found; the owner is the first part's sender.
  auto other = upload("id=abc&seq=1", "Q", "1");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(json(other)["error"], "not found");
  // Being off stops even the owner from adding to a trace that already exists.
  turn(false);
  auto off = upload("id=abc&seq=1", "Q");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(json(off)["error"], "profiling is off");
}

TEST_F(Traces, PartsInAnyOrderSentAgainAndTheSizeLimit) {
  auto [s, tok] = play();
  // The start time lies 5 s before the test's clock because one in the future would be replaced.
  const std::string q = "id=m11-abc&token=" + tok + "&t0=" + std::to_string(nowMs() - 5000);
  // Part 1 first: summed from start 0.
  ASSERT_EQ(upload(q + "&seq=1", B(2000)).status, 200);
  auto row = traceRow("m11-abc");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["watched_ms"], 2000);
  EXPECT_EQ(row["media_id"], kFilm);
  EXPECT_EQ(row["user_id"], 2);
  EXPECT_EQ(row["user"], "Bob");
  EXPECT_EQ(row["device"], "TestAgent/1");
  EXPECT_EQ(row["remote"], false);
  // No L record has come yet, so the ladder is null rather than an empty list, and the drive is
  // left out altogether.
  EXPECT_TRUE(row["ladder"].is_null());
  EXPECT_FALSE(row.contains("drive"));
  // Part 0 with its own start, then part 2 from part 0's start.
  ASSERT_EQ(upload(q + "&seq=0&title=Film", H(1000) + L(0, 180) + B(9000)).status, 200);
  // 9000 - 1000 from part 0 replaces the 2000 that part 1 gave when no start was known.
  EXPECT_EQ(traceRow("m11-abc")["watched_ms"], 8000);
  ASSERT_EQ(upload(q + "&seq=2", B(15000) + F(0, 0, 2000, 100000, 0, 400, 1)).status, 200);
  row = traceRow("m11-abc");
  // 15000 - 1000: part 2 has no H record, so this holds only if part 0's start was kept between
  // uploads.
  EXPECT_EQ(row["watched_ms"], 14000);
  EXPECT_EQ(row["ladder"], (base::Json{180}));
  // 100,000 bytes are 800,000 bits, over 400 ms: 2000 kbps. With a single fragment the average and
  // the lowest speed agree.
  EXPECT_EQ(row["link_kbps"], 2000);
  EXPECT_EQ(row["low_kbps"], 2000);
  // The same part again changes nothing.
  advance(30s);
  ASSERT_EQ(upload(q + "&seq=2", B(15000) + F(0, 0, 2000, 100000, 0, 400, 1)).status, 200);
  // The whole row is compared, so a fragment summed twice or a byte count grown by the repeat
  // would show.
  EXPECT_EQ(traceRow("m11-abc"), row);
  // 8 MiB at most: 8,388,000 stored refuse 1,000 more and take 608.
  ASSERT_TRUE(prof()->exec("UPDATE traces SET bytes = 8388000 WHERE id = 'm11-abc'"));
  auto full = upload(q + "&seq=3", std::string(1000, 'Q'));
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(json(full)["error"], "this playback's trace is full");
  // Counted in the table: the refused part must leave nothing behind, so only parts 0, 1 and 2 are
  // there.
  int64_t parts = 0;
  ASSERT_TRUE(prof()->queryRow("SELECT COUNT(*) FROM trace_parts WHERE trace = 'm11-abc'").scan(parts));
  EXPECT_EQ(parts, 3);
  EXPECT_EQ(upload(q + "&seq=3", std::string(608, 'Q')).status, 200);
  // 8,388,000 + 608 is exactly 8 MiB: the limit itself is still allowed.
  EXPECT_EQ(traceRow("m11-abc")["bytes"], 8388608);
}

// Odd values in the first part never refuse it; they fall back. A start time that is zero, missing
// or ahead of the clock becomes now, a title is cut to 200 bytes without splitting a character,
// and a token that is unreadable or signed for another user leaves the film and session at 0.
TEST_F(Traces, TheFirstPartMakesTheRow) {
  auto [s, tok] = play();
  const int64_t now = nowMs();
  struct Case {
    std::string id, query;
    int64_t t0;
    size_t titleBytes;
    int64_t media;
  } cases[] = {
      {"t0-zero", "t0=0", now, 0, 0},
      {"t0-missing", "", now, 0, 0},
      {"t0-future", "t0=" + std::to_string(now + 1000), now, 0, 0},
      {"t0-given", "t0=" + std::to_string(now - 9000), now - 9000, 0, 0},
      {"title-long", "title=" + std::string(250, 'a'), now, 200, 0},
      {"title-straddles", "title=" + std::string(199, 'a') + "%C3%A9", now, 199, 0},
      {"other-token", "token=" + server::signToken(*app_, {.user = 1, .media = kFilm, .session = s->id, .kind = "p"}), now, 0, 0},
      {"bad-token", "token=nonsense", now, 0, 0},
      {"own-token", "token=" + tok, now, 0, kFilm},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(upload("id=" + c.id + "&seq=0&" + c.query, E()).status, 200);
    int64_t t0 = 0, media = 0, session = 0;
    std::string title;
    ASSERT_TRUE(prof()->queryRow("SELECT t0, title, media_id, session FROM traces WHERE id = ?", c.id).scan(t0, title, media, session));
    EXPECT_EQ(t0, c.t0);
    // A titleBytes of 0 means the case does not look at the title.
    if (c.titleBytes) { EXPECT_EQ(title.size(), c.titleBytes); }
    EXPECT_EQ(media, c.media);
    EXPECT_EQ(session, c.media ? s->id : 0);
  }
  // The list: all users for a user that is no number, one user's alone for a number.
  EXPECT_EQ(json(get("/api/admin/profile/traces?user=abc", {"X-Test-User: 1"})).size(), std::size(cases));
  EXPECT_EQ(json(get("/api/admin/profile/traces?user=2", {"X-Test-User: 1"})).size(), std::size(cases));
  EXPECT_EQ(json(get("/api/admin/profile/traces?user=1", {"X-Test-User: 1"})), base::Json::array());
}

TEST_F(Traces, TheFileWithTheServedRequestsAndItsName) {
  auto [s, tok] = play();
  // The space in the name shows that the user's name is made fit for a file name as well as the
  // title.
  ASSERT_TRUE(app_->db->exec("UPDATE users SET name = 'Duvo D' WHERE id = 2"));
  struct tm tm {};
  tm.tm_year = 125;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  // The fields are local time, as in the expected file name; -1 leaves it to mktime to work out
  // whether summer time applies.
  tm.tm_isdst = -1;
  clock_.set(base::fromUnixSeconds(int64_t(mktime(&tm))));
  // 23:59:00 less 2 s is 23:58:58, so the 2359 expected in the file name cannot come from t0.
  const int64_t t0 = nowMs() - 2000;
  const std::string part = H(0) + E();
  ASSERT_EQ(upload("id=duvo&seq=0&title=Film:%20Part%201&token=" + tok + "&t0=" + std::to_string(t0), part).status, 200);
  const int64_t updated = nowMs();
  // Served rows of the session: 4 s before t0 and during are in the file, 61 s after the last
  // update is not, nor a row of another session.
  for (auto [session, at] : {std::pair{s->id, t0 - 4000}, {s->id, t0 + 1000}, {s->id, updated + 61000}, {s->id + 1, t0}})
    ASSERT_TRUE(prof()->exec("INSERT INTO served (session, at, stem, piece, track, flags, status, ttfb, ms, bytes, "
                             "blocked, end) VALUES (?, ?, 5, 1, 0, 0, 200, 3, 9, 1000, 0, 1)",
                             session, at));
  auto r = get("/api/admin/profile/traces/duvo?download=1", {"X-Test-User: 1"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"2025-01-31-2359-Duvo-D-Film--Part-1.brtr\"");
  // 5 bytes of header, the 32 bytes of the part (21 + 11) and two served records of 34 bytes each:
  // 105. Two of the four inserted rows are therefore left out.
  ASSERT_EQ(r.body.size(), 5 + part.size() + 2 * 34);
  EXPECT_EQ(r.body.substr(0, 5), std::string("BRTR\x01", 5));
  EXPECT_EQ(r.body.substr(5, part.size()), part);
  // The served records follow the uploaded parts, at bytes 37 and 71 here.
  EXPECT_EQ(r.body[5 + part.size()], 'G');
  EXPECT_EQ(r.body[5 + part.size() + 34], 'G');
  // Only download=1 names the file as an attachment.
  EXPECT_FALSE(get("/api/admin/profile/traces/duvo", {"X-Test-User: 1"}).has("content-disposition"));
  auto missing = get("/api/admin/profile/traces/nope", {"X-Test-User: 1"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json(missing)["error"], "not found");
}

TEST_F(Traces, DeletingOneAndAll) {
  for (const char* id : {"one", "two", "three"}) ASSERT_EQ(upload(std::string("id=") + id + "&seq=0", E()).status, 200);
  auto del = [&](const std::string& path) {
    return call(mk("DELETE", path, {"X-Test-User: 1", "X-Brindel: 1"}));
  };
  EXPECT_EQ(json(del("/api/admin/profile/traces/one")), (base::Json{{"ok", true}}));
  // Deleting an id that does not exist also answers ok, so a repeated deletion does no harm.
  EXPECT_EQ(json(del("/api/admin/profile/traces/nothing")), (base::Json{{"ok", true}}));
  EXPECT_EQ(json(get("/api/admin/profile/traces", {"X-Test-User: 1"})).size(), 2u);
  EXPECT_EQ(json(del("/api/admin/profile/traces")), (base::Json{{"ok", true}}));
  EXPECT_EQ(json(get("/api/admin/profile/traces", {"X-Test-User: 1"})), base::Json::array());
  // The parts live in their own table, so an empty list alone would not show that their rows went
  // too.
  int64_t parts = -1;
  ASSERT_TRUE(prof()->queryRow("SELECT COUNT(*) FROM trace_parts").scan(parts));
  EXPECT_EQ(parts, 0);
}

TEST_F(Traces, UploadsPastTwiceTheKeptSizePruneTheOldest) {
  // Traces of 30 MiB each, one per minute: the fourth upload would take them over 100 MiB.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "big" + std::to_string(i);
    ASSERT_EQ(upload("id=" + id + "&seq=0", E()).status, 200);
    // The size is written into the row rather than uploaded; pruning goes by this figure, so a few
    // bytes can stand for 30 MiB.
    ASSERT_TRUE(prof()->exec("UPDATE traces SET bytes = ? WHERE id = ?", int64_t(30) << 20, id));
    // The minute between uploads gives the traces distinct ages, which makes it certain that big0
    // is the oldest.
    advance(60s);
  }
  ASSERT_EQ(upload("id=last&seq=0", E()).status, 200);
  int64_t sum = 0;
  ASSERT_TRUE(prof()->queryRow("SELECT SUM(bytes) FROM traces").scan(sum));
  // Traces are removed whole, so the sum need not land on the kept size: the bound allows one more
  // trace of 30 MiB and the 11 bytes of the last upload.
  EXPECT_LE(sum, server::kTraceBytes + 11 + (int64_t(30) << 20));
  EXPECT_TRUE(traceRow("big0").is_null());
  EXPECT_FALSE(traceRow("big3").is_null());
  EXPECT_FALSE(traceRow("last").is_null());
}

// ---- The diagnostic report -------------------------------------------------------------------

// An archive written to a file and read with Debian's unzip.
class Unzipped {
 public:
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before any unzip runs. The path goes into shell commands between single quotes and must not
  // contain one.
  explicit Unzipped(const std::string& bytes, const std::string& dir) : path_(dir + "/report.zip") {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // Lets unzip check every entry and reads its exit status through echo, since run() returns only
  // what the command prints.
  bool sound() const { return run("unzip -tqq '" + path_ + "' >/dev/null 2>&1; echo $?") == "0\n"; }
  // One name per line in the archive's order, so comparing the text checks the order as well.
  std::string names() const { return run("unzip -Z1 '" + path_ + "' 2>/dev/null"); }
  std::string entry(const std::string& name) const { return run("unzip -p '" + path_ + "' '" + name + "'"); }

 private:
  // Runs the command in a shell and collects its output until the end. Blocks are appended by
  // length, so zero bytes in a binary entry survive. If the shell cannot be started the result is
  // empty.
  static std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::string path_;
};

// Adds nothing to the fixture; it gives the report's tests a suite name of their own.
class Report : public Traces {};

TEST_F(Report, TheEntriesAsAsked) {
  struct tm tm {};
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_isdst = -1;
  clock_.set(base::fromUnixSeconds(int64_t(mktime(&tm))));
  ASSERT_EQ(upload("id=tr&seq=0&title=Film", E()).status, 200);
  // The journal is included for any non-empty value tried here, even 0, and left out when the
  // value is empty.
  struct Case {
    std::string query;
    std::string names;
  } cases[] = {
      {"", "report.txt\n"},
      {"?journal=", "report.txt\n"},
      {"?journal=0", "report.txt\njournal.log\n"},
      {"?trace=tr&screen=1920x1080&page=/admin", "report.txt\n2025-03-03-0905-Bob-Film.brtr\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The browser and language lines of the report come from these headers, while screen and page
    // come from the query.
    auto r = call(mk("GET", "/api/admin/report" + c.query, {"X-Test-User: 1", "User-Agent: Browser/2", "Accept-Language: fr"}));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/zip");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"brindel-report-2025-03-03-0905.zip\"");
    Unzipped z(r.body, work.file(""));
    EXPECT_TRUE(z.sound());
    EXPECT_EQ(z.names(), c.names);
    std::string text = z.entry("report.txt");
    EXPECT_TRUE(text.starts_with("Brindel ")) << text;
    EXPECT_NE(text.find("\nServer: linux/"), std::string::npos) << text;
    EXPECT_NE(text.find(" processors\nDate: 2025-03-03T09:05:00"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDevice: Browser/2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nLanguage: fr\n"), std::string::npos) << text;
    if (c.query.find("screen") == std::string::npos) {
      // Lines for values that were not sent keep their labels and end empty, so the report has the
      // same shape each time.
      EXPECT_TRUE(text.ends_with("\nScreen: \nLanguage: fr\nPage: \n")) << text;
    } else {
      EXPECT_TRUE(text.ends_with("\nScreen: 1920x1080\nLanguage: fr\nPage: /admin\n")) << text;
      // The trace was uploaded without a token and so has no session: no served records follow its
      // one part.
      EXPECT_EQ(z.entry("2025-03-03-0905-Bob-Film.brtr"), std::string("BRTR\x01", 5) + E());
    }
  }
  // An unknown trace fails the whole request instead of giving an archive without it.
  auto missing = call(mk("GET", "/api/admin/report?trace=nope", {"X-Test-User: 1"}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json(missing)["error"], "not found");
  EXPECT_EQ(call(mk("GET", "/api/admin/report", {"X-Test-User: 2"})).status, 403);
}

TEST_F(Report, NoSecretLeavesInTheArchive) {
  // The journal's lines carry the real time: the last day is counted back from it.
  clock_.set(base::realClock().now());
  const std::string kKey = "tmdb-5ecret-k3y-0123456789";
  // Storing the key as a setting makes it one the server itself knows, besides being recognisable
  // by the api_key= before it.
  ASSERT_TRUE(db::setSetting(*app_->db, "meta", base::Json{{"tmdb_key", kKey}, {"language", "en"}}));
  const std::vector<std::string> secrets = {kKey,        "pl4ytok3n",  "s3gmenttok", "d0wnl0adtok", "1nv1tetok",
                                            "qu3rytok",  "p4ssw0rd",   "4p1k3yval",  "b34rertok",   "c00kietok",
                                            "k3yvalue",  "s3ss10ntok"};
  console::infof("Fetched https://api.example/3/movie?api_key={}&language=en", kKey);
  console::infof("GET /hls/pl4ytok3n/master.m3u8 took 3ms");
  console::infof("GET /s/s3gmenttok/17/3.m4s cut by its client");
  console::infof("GET /dl/d0wnl0adtok/film.mkv 200");
  console::infof("GET /api/invite/1nv1tetok/card 404");
  console::warnf("Sign-in from 10.0.0.1 with ?token=qu3rytok&x=1 and password=p4ssw0rd");
  console::warnf("Indexer answered for apikey=4p1k3yval: 401");
  console::infof("Headers: Authorization: Bearer b34rertok");
  console::infof("Cookie: brindel_session=c00kietok; theme=dark");
  // Doubled braces are the formatter's escape: the line reads {"key":"k3yvalue","n":1}. Its last
  // word is the one waited for below, as it is logged last.
  console::infof("{{\"key\":\"k3yvalue\",\"n\":1}} and brindel_session=s3ss10ntok");
  // The export reads the journal's files: wait for the writer.
  brindel::testsupport::eventually([&] {
    return call(mk("GET", "/api/admin/journal/download?q=s3ss10ntok", {"X-Test-User: 1"})).body.find("s3ss10ntok") !=
           std::string::npos;
  });
  auto r = call(mk("GET", "/api/admin/report?journal=1", {"X-Test-User: 1"}));
  ASSERT_EQ(r.status, 200);
  Unzipped z(r.body, work.file(""));
  ASSERT_TRUE(z.sound());
  std::string log = z.entry("journal.log");
  // The masked path must be present first: with an empty log, the search for secrets below would
  // pass without proving anything. The three bytes are the UTF-8 ellipsis that replaces a secret.
  ASSERT_NE(log.find("/hls/\xe2\x80\xa6/master.m3u8"), std::string::npos) << log;
  // Masking a value in a query stops at the next &, so the rest of the line stays useful.
  EXPECT_NE(log.find("language=en"), std::string::npos) << log;
  for (auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << s << " in\n" << log;
  // The journal's own page and download keep every word.
  auto page = call(mk("GET", "/api/admin/journal/download?q=pl4ytok3n", {"X-Test-User: 1"}));
  EXPECT_NE(page.body.find("pl4ytok3n"), std::string::npos);
}

TEST(ReportMask, EachKindOfSecret) {
  // Words given here are masked wherever they stand; the other rules go by what surrounds the
  // secret, such as a path, a parameter name or a header.
  server::SecretMask mask({"servicekey123"});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain line, nothing to hide", "plain line, nothing to hide"},
      {"GET /hls/abc.def/v/3.m3u8", "GET /hls/\xe2\x80\xa6/v/3.m3u8"},
      {"GET /s/tok/12/init", "GET /s/\xe2\x80\xa6/12/init"},
      {"POST /api/invite/xyz/accept", "POST /api/invite/\xe2\x80\xa6/accept"},
      {"url?key=abc&lang=en", "url?key=\xe2\x80\xa6&lang=en"},
      {"url?api_key=abc", "url?api_key=\xe2\x80\xa6"},
      {"a&password=hunter2 b", "a&password=\xe2\x80\xa6 b"},
      {"Authorization: Basic Zm9vOmJhcg==", "Authorization: \xe2\x80\xa6"},
      {"sent bearer abc.def", "sent bearer \xe2\x80\xa6"},
      {"uses servicekey123 here", "uses \xe2\x80\xa6 here"},
      {R"(body {"token":"t\"x","a":1})", R"(body {"token":"…","a":1})"},
      {"monkey=1", "monkey=1"},
  };
  // Among the cases, "bearer" matches in lower case, an escaped quote does not end a JSON value,
  // and "monkey=1" stays whole because "key" counts only as a name of its own.
  for (auto& c : cases) EXPECT_EQ(mask.line(c.in), c.out) << c.in;
}

// The journal is masked a block of lines at a time: every line must come out as it does alone,
// including those a rule could match only across a line feed, and whatever the pieces' cuts.
TEST(ReportMask, ABlockOfLinesIsMaskedAsEachLineAlone) {
  server::SecretMask mask({"servicekey123", "otherkey9"});
  const std::vector<std::string> lines = {
      "plain line, nothing to hide",
      "key=abc at a line's start",
      "GET /s/tok/12/init",
      "",
      "sent bearer",  // the token on the next line is no bearer token
      "abc.def is just text",
      "servicekey123",
      "ends with otherkey9",
      R"(body {"token":"unclosed)",
      R"(still "body" text")",
      "a&password=hunter2 b and servicekey123 twice servicekey123",
      "Authorization:",
      "  Basic Zm9vOmJhcg==",
      "monkey=1",
  };
  // 14 lines repeated 50 times make 700, and `want` is built by masking each line alone, which is
  // the reference for both ways of masking a block.
  std::string text, want;
  for (int round = 0; round < 50; ++round)
    for (const auto& l : lines) {
      text += l + "\n";
      want += mask.line(l) + "\n";
    }
  EXPECT_EQ(mask.lines(text), want);
  // A cut of 1 splits every line and every secret, 7 falls at shifting places, 1000 spans several
  // lines and the last gives the text in one piece.
  for (size_t cut : {size_t(1), size_t(7), size_t(1000), text.size()}) {
    SCOPED_TRACE(cut);
    std::string got;
    server::MaskedSink sink(mask, [&](std::string_view b) {
      got.append(b);
      return base::Result<void>{};
    });
    for (size_t at = 0; at < text.size(); at += cut) ASSERT_TRUE(sink.write(std::string_view(text).substr(at, cut)));
    // This line has no line feed, so finish() has to bring it out, masked and without adding one.
    ASSERT_TRUE(sink.write("last key=xyz"));
    ASSERT_TRUE(sink.finish());
    EXPECT_EQ(got, want + mask.line("last key=xyz"));
  }
}

TEST(ReportZip, LargeAndManyEntriesReadBack) {
  fftest::TempDir dir;
  std::string bytes;
  base::ZipWriter zip([&](std::string_view b) {
    // The archive must come out in small blocks, whatever the size of the entry.
    EXPECT_LE(b.size(), 4096u);
    bytes.append(b);
    return base::Result<void>{};
  });
  std::string big;
  // The product is taken first, then the remainder: i = 13 gives 102947 % 100003 = 2944. The
  // largest product, 199999 * 7919 = 1,583,792,081, still fits an int.
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";
  ASSERT_TRUE(zip.begin("big.txt", base::fromUnixSeconds(1700000000)));
  for (size_t at = 0; at < big.size(); at += 1000) ASSERT_TRUE(zip.write(std::string_view(big).substr(at, 1000)));
  // There is no call to end an entry: begin() finishes the one before it, and an entry never
  // written to is still a valid, empty one.
  ASSERT_TRUE(zip.begin("empty.txt", base::fromUnixSeconds(1700000000)));
  ASSERT_TRUE(zip.begin("cut.txt", base::fromUnixSeconds(1700000000)));
  ASSERT_TRUE(zip.write("half of it"));
  ASSERT_TRUE(zip.close());
  // The writer's own count must match the bytes handed to the callback.
  EXPECT_EQ(zip.written(), bytes.size());
  Unzipped z(bytes, dir.file(""));
  EXPECT_TRUE(z.sound());
  EXPECT_EQ(z.names(), "big.txt\nempty.txt\ncut.txt\n");
  EXPECT_EQ(z.entry("big.txt"), big);
  EXPECT_EQ(z.entry("empty.txt"), "");
  EXPECT_EQ(z.entry("cut.txt"), "half of it");
}

}  // namespace
