// The Torrents page's routes on a real server on port 0 with the real engine on loopback, and the
// functions behind them: the listing's items and phases, its fixed number of statements, the
// piece map, uploads and magnet links, the settings' shown VPN part and the batch actions.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <stdlib.h>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/request.h"
#include "kelvo/torrent/session.h"
#include "server/e2e.h"
#include "server/library/stores.h"
#include "server/library/titles.h"
#include "server/torrents/add.h"
#include "server/torrents/engine.h"
#include "server/torrents/records.h"
#include "server/torrents/routes.h"
#include "server/torrents/loopback.h"
#include "support/tempapp.h"
#include "support/tinytorrent.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;
using testing::mk;
// Checks the admin's torrent routes at three levels: the piece map, the item's JSON and the
// reading of an upload are called directly, TorrentAPI sends requests to a running server, and
// TorrentListing counts the database statements behind the listing. TorrentAPI's tests call
// folders() when they need a destination, then write rows by hand: row() makes the download,
// film() the title, grab() ties the two, and fileOf() puts a media inside the download. The
// listing derives phases and placements from those rows, so they can be checked without a
// transfer.
constexpr int64_t kApiGiB = int64_t(1) << 30;

TEST(PieceMap, CellsCoverThePiecesMostSignificantBitFirst) {
  // No pieces, as before a file list is known, give no cells at all rather than one empty cell.
  EXPECT_TRUE(server::pieceMap({}, 0).empty());
  // 7 pieces, pieces 0, 2 and 6 present: one cell each.
  EXPECT_EQ(server::pieceMap({0b10100010}, 7), (std::vector<int>{100, 0, 100, 0, 0, 0, 100}));
  // 1,000 pieces: 120 cells, the first of pieces 0–7, the second of 8–15.
  std::vector<uint8_t> bits(125, 0);
  // The 125 bytes make exactly 1,000 bits. Cell i starts at piece i * 1000 / 120 rounded down, so
  // the first cells start at 0, 8 and 16.
  bits[0] = 0xff;        // pieces 0–7
  bits[1] = 0b10000000;  // piece 8
  auto cells = server::pieceMap(bits, 1000);
  // Stops the test here when the size is wrong, since the lines below index into the cells.
  ASSERT_EQ(cells.size(), 120u);
  EXPECT_EQ(cells[0], 100);
  // One of eight is 12.5 percent, and the fraction is cut off.
  EXPECT_EQ(cells[1], 12);  // 1 of 8
  EXPECT_EQ(cells[2], 0);
  // A bitfield shorter than the count reads the missing pieces as absent.
  EXPECT_EQ(server::pieceMap({0xff}, 10), (std::vector<int>{100, 100, 100, 100, 100, 100, 100, 100, 0, 0}));
}

// An item's text, byte for byte: every member in its place, strings escaped as every answer
// escapes them (quotes, control bytes, "<>&", U+2028, invalid UTF-8 as U+FFFD, non-ASCII kept),
// numbers at their ends and floats in their shortest form; the members left out when empty, and
// a verdict that does not parse.
TEST(TorrentItemText, EveryKindOfValue) {
  server::TorrentItem full;
  full.id = "00000000000000c1";
  // The bytes e2 80 a8 are U+2028. A lone ff cannot occur in UTF-8, so it serves as the invalid
  // input, and the backslash after it must still be escaped by itself.
  full.name = "Le \"Film\" <été>\t\x01 日本\xe2\x80\xa8 & \xff\\";
  full.state = "downloading";
  full.phase = "downloading";
  full.error = "line 1\nline 2";
  // The largest 64-bit value, with the smallest in uploaded below: both lie far beyond 2^53, so a
  // detour through a double would change their digits.
  full.size = INT64_MAX;
  full.done = 1;
  full.down = 0;
  full.up = -1;
  full.uploaded = INT64_MIN;
  full.peers = 3;
  full.eta = 60;
  full.folder = "/d/ü";
  full.ratio = 0.1;
  full.addedAt = 1700000000;
  full.doneAt = 0;
  full.metadata = true;
  full.pieces = {100, 0, 12};
  full.forWhat = "ann";
  full.work = 7;
  full.release = 8;
  full.outcome = "o";
  full.reason = "wanted";
  full.tasteFor = "tf";
  full.tasteLike = "tl";
  full.automatic = true;
  full.why = "w";
  // The verdict is kept as JSON text, and it is parsed and written anew rather than copied: the
  // spaces go, 2.50 becomes 2.5 and the angle brackets are escaped.
  full.verdict = R"( { "ok" : true, "n" : [1, 2.50], "s" : "a</b>" } )";
  full.placed = "served";
  full.title = 9;
  full.titleOf = "Title";
  full.detail = "d";
  full.onSeries = 10;
  full.serves = 11;
  full.spares = 12;
  full.queuedAt = 13;
  full.quiet = 14;
  full.yielded = 15;
  full.waits = true;
  // One of the two messages is empty, so the tracker object shows both cases: refused is written
  // and unreached is left out.
  full.tracker = server::TrackerSaid{.seeders = 4, .leechers = 5, .refused = "no \"x\"", .unreached = ""};
  // Shows which members stay even when empty or zero, such as name, eta and queued_at, and which
  // disappear, such as error, pieces and title.
  server::TorrentItem bare;
  bare.ratio = 1e21;
  // A verdict that is not JSON is dropped whole; pasted in as it stands, it would break the entire
  // answer.
  bare.verdict = "{not json";
  // A tracker that is set but says nothing is still written, with its two zeros, unlike one that
  // is not set.
  bare.tracker = server::TrackerSaid{};
  const struct {
    const server::TorrentItem& item;
    std::string text;
  } cases[] = {
      {full,
       R"({"id":"00000000000000c1","name":"Le \"Film\" \u003cété\u003e\t\u0001 日本\u2028 \u0026 \ufffd\\",)"
       R"("state":"downloading","phase":"downloading","error":"line 1\nline 2",)"
       R"("size":9223372036854775807,"done":1,"down":0,"up":-1,"uploaded":-9223372036854775808,"peers":3,)"
       R"("eta":60,"folder":"/d/ü","ratio":0.1,"added_at":1700000000,"done_at":0,"metadata":true,)"
       R"("pieces":[100,0,12],"for":"ann","work_id":7,"release":8,"outcome":"o","reason":"wanted",)"
       R"("taste_for":"tf","taste_like":"tl","auto":true,"why":"w",)"
       R"("verdict":{"ok":true,"n":[1,2.5],"s":"a\u003c/b\u003e"},"placed":"served","title_id":9,)"
       R"("title":"Title","detail":"d","on_series":10,"serves":11,"spares":12,"queued_at":13,)"
       R"("quiet":14,"yielded":15,"waits":true,"tracker":{"seeders":4,"leechers":5,"refused":"no \"x\""}})"},
      {bare,
       R"({"id":"","name":"","state":"","phase":"","size":0,"done":0,"down":0,"up":0,"uploaded":0,"peers":0,)"
       R"("eta":0,"folder":"","ratio":1e+21,"added_at":0,"done_at":0,"metadata":false,"queued_at":0,)"
       R"("tracker":{"seeders":0,"leechers":0}})"},
  };
  for (const auto& c : cases) {
    // The opening bracket is there before the call, so the test also shows that appendJSON adds to
    // the text and does not replace it.
    std::string out = "[";
    server::appendJSON(out, c.item);
    out += ']';
    EXPECT_EQ(out, "[" + c.text + "]");
    EXPECT_TRUE(base::parseJSON(out)) << out;
  }
}

TEST(TorrentGiven, UploadNamesAndMagnetBodies) {
  // Builds the multipart body by hand. Its lines need CRLF ends, and its boundary must be the one
  // in the header with two dashes before it.
  auto upload = [](const std::string& fileName) {
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                             "\"\r\nContent-Type: application/x-bittorrent\r\n\r\nd4:infode\r\n--XyZ--\r\n";
    auto r = http::Request::make("POST", "/api/admin/torrents", body);
    r.headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
    return server::torrentGiven(r);
  };
  // One .torrent ending is cut from the file's name to get the download's name. A second one
  // stays, and a file called just .torrent leaves the name empty.
  struct Case {
    std::string file, name;
  } cases[] = {{"a.torrent", "a"}, {"a", "a"}, {".torrent", ""}, {"a.torrent.torrent", "a.torrent"}};
  for (auto& c : cases) {
    auto g = upload(c.file);
    // The member called error is a result: it tests true when the request was read well, and holds
    // an error otherwise.
    ASSERT_TRUE(g.error) << c.file << ": " << g.error.error().message();
    EXPECT_EQ(g.name, c.name) << c.file;
    // These bytes leave the outer dictionary open and are taken all the same: reading the request
    // hands the file on unparsed, and addTorrent judges it later.
    EXPECT_EQ(g.data, std::optional<std::string>("d4:infode")) << c.file;
  }

  auto noFile = http::Request::make("POST", "/api/admin/torrents",
                                    "--XyZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--XyZ--\r\n");
  noFile.headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
  auto g = server::torrentGiven(noFile);
  ASSERT_FALSE(g.error);
  EXPECT_EQ(g.error.error().message(), "missing file");

  // A file of 8 MiB is taken; one byte more, or a body far past it, is refused as too large.
  auto sized = [](size_t fileBytes, size_t tail) {
    // The tail comes after the closing boundary, so it makes the body longer without making the
    // file longer.
    std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.torrent\"\r\n\r\n";
    body += std::string(fileBytes, 'x') + "\r\n--XyZ--\r\n" + std::string(tail, 'y');
    auto r = http::Request::make("POST", "/api/admin/torrents", body);
    r.headers.add("Content-Type", "multipart/form-data; boundary=XyZ");
    return server::torrentGiven(r);
  };
  g = sized(server::kMaxTorrentFile, 0);
  ASSERT_TRUE(g.error) << g.error.error().message();
  EXPECT_EQ(g.data->size(), server::kMaxTorrentFile);
  // The first pair breaks the limit by one byte of file. The second has a file of only 16 bytes
  // followed by 9 MiB, which shows that the whole body is bounded too.
  for (auto [fileBytes, tail] : {std::pair<size_t, size_t>{server::kMaxTorrentFile + 1, 0}, {16, size_t(9) << 20}}) {
    g = sized(fileBytes, tail);
    ASSERT_FALSE(g.error) << fileBytes;
    EXPECT_EQ(g.error.error().message(), "a .torrent file is 8 MB at most") << fileBytes;
  }

  // The spaces around the link are trimmed. The link itself is not judged here, and data stays
  // unset, which tells a link from an upload.
  auto magnet = http::Request::make("POST", "/api/admin/torrents", R"({"magnet":"  magnet:?xt=urn:btih:ab  "})");
  magnet.headers.add("Content-Type", "application/json");
  g = server::torrentGiven(magnet);
  ASSERT_TRUE(g.error);
  EXPECT_EQ(g.magnet, "magnet:?xt=urn:btih:ab");
  EXPECT_FALSE(g.data);
}

class TorrentAPI : public testing::ServerE2E {
 protected:
  void beforeStart() override {
    ASSERT_TRUE(db::setSetting(*app_->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::keepTorrentsLocal(*app_);
    testsupport::loopbackEngine(*app_);
    // The listing must show these figures for the folder: 100 GiB free is 107374182400 bytes and
    // 200 GiB in total is 214748364800.
    server::storesOf(*app_).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
      return platform::DiskSpace{static_cast<uint64_t>(100 * kApiGiB), static_cast<uint64_t>(200 * kApiGiB)};
    };
  }
  void SetUp() override {
    ServerE2E::SetUp();
    std::string path = (fs::temp_directory_path() / "brindel-torrentapi-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so path must be a string of its own
    // that can be changed, and it is read only after the call.
    ASSERT_TRUE(::mkdtemp(path.data()));
    outside = path;
    folder = outside / "films";
    fs::create_directories(folder);
  }
  void TearDown() override {
    // The server goes first, so that the folder is not deleted under it. The error code keeps a
    // failed deletion from throwing.
    ServerE2E::TearDown();
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
  // Sends the request as the admin, with the X-Brindel header on reads and writes alike. A content
  // type is added only when there is a body.
  http::testkit::Reply ask(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                           std::string type = "application/json") {
    std::vector<std::string> h = {"X-Test-User: admin", "X-Brindel: 1"};
    if (body) h.push_back("Content-Type: " + type);
    return call(mk(method, path, h, std::move(body)));
  }
  base::Json json(const http::testkit::Reply& r) { return base::Json::parse(r.body); }
  // Not part of SetUp, because one test first needs the server without a destination.
  void folders() {
    server::TorrentSettings ts;
    ts.folders = {folder.string()};
    ASSERT_TRUE(db::setSetting(*app_->db, "torrents", ts));
  }
  // Uses EXPECT because a function that returns a value cannot use ASSERT. A failed statement
  // gives the id 0 and the test goes on.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  // An empty name also leaves the path empty, as for a download not placed yet. Only the state
  // done gets a done_at, one second after the addition; the others have null.
  void row(const std::string& id, const std::string& state, int64_t added, const std::string& name = "",
           int64_t size = 0) {
    exec("INSERT INTO torrents (id, name, state, size, path, folder, added_at, queued_at, done_at) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CASE WHEN ? = 'done' THEN ? END)",
         id, name, state, size, name.empty() ? "" : folder.string(), folder.string(), added, added, state, added + 1);
  }
  // The counter gives each film its own tmdb_id, which the taste test uses to join a match to its
  // work.
  int64_t film(const std::string& title) {
    int64_t w = exec("INSERT INTO works(kind, tmdb_id, created_at, updated_at) VALUES ('movie', ?, 0, 0)", ++tmdb);
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", w, title);
    return w;
  }
  int64_t grab(const std::string& torrent, int64_t work, const std::string& state) {
    return exec("INSERT INTO grabs(torrent_id, work_id, reason, title, state, added_at) VALUES (?, ?, 'wanted', 'r', ?, 0)",
                torrent, work, state);
  }
  // A media at the file inside a download, serving its own slot of the work when serves.
  void fileOf(const fs::path& file, const std::string& ident, int64_t work, bool serves) {
    // Writes rows only and creates nothing on disk; a test that deletes files has to create them
    // itself.
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    int64_t m = exec("INSERT INTO media(fp, ident_state, created_at, updated_at) VALUES (?, ?, 0, 0)", fp, ident);
    int64_t src = exec("INSERT OR IGNORE INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", folder.string());
    if (src == 0) src = 1;
    // The source is looked up by its path because a second call's insert is ignored and yields no
    // new id.
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES "
         "((SELECT id FROM sources WHERE path = ?), ?, ?, 1, 0, 0)",
         folder.string(), file.string(), fp);
    // Work 0 means a file that belongs to no title yet: it has a media, but no slot.
    if (!work) return;
    auto c = server::newCut(*app_->db, work, "tmdb", true, "");
    ASSERT_TRUE(c);
    auto slot = server::ensureSlot(*app_->db, c->version, server::cutEpisode(*app_->db, c->cut));
    ASSERT_TRUE(slot);
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, *slot, m);
    // Without this step the media is placed at the slot but is not the copy that plays.
    if (serves) exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
  }
  // Finds an item by id, so the tests do not depend on its position; an id not listed gives null.
  base::Json item(const base::Json& listing, const std::string& id) {
    for (const auto& i : listing["items"])
      if (i["id"] == id) return i;
    return nullptr;
  }

  fs::path outside, folder;  // outside the server's data
  int files = 0;
  int64_t tmdb = 0;
};

TEST_F(TorrentAPI, AddingByMagnetLinkAndUpload) {
  auto bad = ask("POST", "/api/admin/torrents", R"({"magnet":"http://x"})");
  EXPECT_EQ(bad.status, 409) << bad.body;  // no folder yet: the folder is asked for first
  folders();
  bad = ask("POST", "/api/admin/torrents", R"({"magnet":"http://x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json(bad)["error"], "a magnet link starts with magnet:?");

  // The upload is called Film.torrent while the torrent inside names Film.mkv. The item must show
  // the inner name, and its size 10 is the length of the text "film bytes".
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Film.torrent\"\r\n"
                           "Content-Type: application/x-bittorrent\r\n\r\n" +
                           testsupport::tinyTorrent("Film.mkv", "film bytes") + "\r\n--XyZ--\r\n";
  auto added = ask("POST", "/api/admin/torrents", body, "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(added.status, 200) << added.body;
  auto l = json(added);
  ASSERT_EQ(l["items"].size(), 1u);
  const auto& it = l["items"][0];
  EXPECT_EQ(it["name"], "Film.mkv");
  // The pass that follows an addition placed the whole file list at once.
  EXPECT_EQ(it["state"], "downloading");
  EXPECT_EQ(it["size"], 10);
  EXPECT_EQ(it["folder"], folder.string());
  EXPECT_TRUE(l.contains("router"));
  // The source flag is false because nothing has inserted this folder as a library source; the
  // listing test below sees it true after fileOf() has.
  EXPECT_EQ(l["folders"], base::Json::parse(R"([{"path":")" + folder.string() +
                                            R"(","free":107374182400,"total":214748364800,"source":false}])"));
  std::string data;
  ASSERT_TRUE(app_->db->queryRow("SELECT data FROM acq_log WHERE kind = 'torrent'").scan(data));
  // The log entry names the user who sent the request next to the download.
  EXPECT_EQ(base::Json::parse(data), (base::Json{{"name", "Film.mkv"}, {"by", "admin"}}));

  auto notTorrent = ask("POST", "/api/admin/torrents", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; "
                                                       "filename=\"x.torrent\"\r\n\r\nnot bencode\r\n--XyZ--\r\n",
                        "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(notTorrent.status, 400);
  EXPECT_TRUE(json(notTorrent)["error"].get<std::string>().starts_with("not a torrent: ")) << notTorrent.body;
}

TEST_F(TorrentAPI, TheListingsItemsAndPhases) {
  folders();
  // The five rows pair a state with a grab and a media to reach different phases: done with a
  // served file is kept, seeding with a grab in review is review, and done with a file still
  // pending is identifying.
  row("0000000000000001", "done", 10, "Kept", 1000);
  row("0000000000000002", "seeding", 20, "Review", 1000);
  row("0000000000000003", "done", 30, "Pending", 1000);
  row("0000000000000004", "failed", 40, "", 0);
  row("0000000000000005", "queued", 50, "", 0);
  exec("UPDATE torrents SET error = 'no longer in the downloads' WHERE id = '0000000000000004'");
  // The flag alone would read 1; the item's yielded must show the idle seconds, 1900, instead.
  exec("UPDATE torrents SET yielded = 1, idle_secs = 1900 WHERE id = '0000000000000005'");
  const int64_t kept = film("Heat"), review = film("Alien"), pending = film("Ran");
  grab("0000000000000001", kept, "done");
  grab("0000000000000002", review, "review");
  grab("0000000000000003", pending, "checking");
  fileOf(folder / "Kept" / "Heat.mkv", "matched", kept, true);
  fileOf(folder / "Review" / "Alien.mkv", "matched", review, true);
  fileOf(folder / "Pending" / "Ran.mkv", "pending", 0, false);
  // A file of a longer name beside a download is not its own.
  fileOf(folder / "Kept 2" / "x.mkv", "failed", 0, false);

  // An empty live value asks for the whole list, as a request without it does; live=1 below
  // narrows it.
  auto all = ask("GET", "/api/admin/torrents?live=");
  ASSERT_EQ(all.status, 200) << all.body;
  auto l = json(all);
  ASSERT_EQ(l["items"].size(), 5u);
  EXPECT_EQ(l["items"][0]["id"], "0000000000000005") << "newest first";
  EXPECT_EQ(l["folders"][0]["source"], true) << "the folder is a library source now";
  auto k = item(l, "0000000000000001");
  EXPECT_EQ(k["phase"], "kept");
  // The engine does not hold this download, so the whole size counts as done because the row says
  // it is finished.
  EXPECT_EQ(k["done"], 1000);
  EXPECT_EQ(k["uploaded"], 0);
  EXPECT_EQ(k["ratio"], 0.0);
  EXPECT_EQ(k["for"], "Heat");
  EXPECT_EQ(k["title"], "Heat");
  EXPECT_EQ(k["placed"], "served");
  // The file in Kept 2 does not count here, although its path begins with the same letters.
  EXPECT_EQ(k["serves"], 1);
  EXPECT_EQ(k["outcome"], "done");
  EXPECT_FALSE(k.contains("on_series"));
  EXPECT_EQ(item(l, "0000000000000002")["phase"], "review") << "its files serve, its grab is in review";
  EXPECT_EQ(item(l, "0000000000000003")["phase"], "identifying");
  EXPECT_EQ(item(l, "0000000000000003")["placed"], "pending");
  EXPECT_EQ(item(l, "0000000000000004")["phase"], "failed");
  EXPECT_EQ(item(l, "0000000000000004")["error"], "no longer in the downloads");
  EXPECT_EQ(item(l, "0000000000000005")["yielded"], 1900);
  // The exact keys of an item with every omitted field empty.
  std::vector<std::string> keys;
  const base::Json queued = item(l, "0000000000000005");
  for (auto& [key, v] : queued.items()) keys.push_back(key);
  // The comparison includes the order of the keys. Name and done_at stay although empty, while
  // for, title and outcome are missing because this row has no grab.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "state", "phase", "size", "done", "down", "up", "uploaded",
                                            "peers", "eta", "folder", "ratio", "added_at", "done_at", "metadata",
                                            "queued_at", "yielded"}));

  auto live = json(ask("GET", "/api/admin/torrents?live=1"));
  std::vector<std::string> ids;
  for (const auto& i : live["items"]) ids.push_back(i["id"]);
  // Queued and seeding downloads count as live; the done and the failed ones are left out, and the
  // newest still comes first.
  EXPECT_EQ(ids, (std::vector<std::string>{"0000000000000005", "0000000000000002"}));
  EXPECT_EQ(live["vpn"], nullptr);
  EXPECT_FALSE(live.contains("router")) << "the session is not open";
}

// A download for a title a rule by taste wanted names the profile and the title it was found
// like; a match that is no longer wanted, or has no seed, names nothing.
TEST_F(TorrentAPI, ADownloadWantedByTasteNamesItsProfileAndSeed) {
  folders();
  row("00000000000000a1", "queued", 10);
  row("00000000000000a2", "queued", 20);
  const int64_t liked = film("Heat"), plain = film("Ran"), seed = film("Thief");
  grab("00000000000000a1", liked, "downloading");
  grab("00000000000000a2", plain, "downloading");
  const int64_t user = exec("INSERT INTO users(username, name, role, created_at) VALUES ('kim', 'Kim', 'user', 0)");
  const int64_t rule = exec("INSERT INTO watch_rules(name, taste, created_at) VALUES ('Alike', 'all', 0)");
  // Takes the tmdb_id from the work itself, since a match refers to a title by kind and tmdb_id
  // and not by the work's id. An empty seed is stored as null.
  auto match = [&](int64_t work, const char* state, std::optional<int64_t> seedID) {
    exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, via, at, wanted_at, user_id, seed_id) "
         "SELECT ?, 'movie', tmdb_id, 't', ?, 'taste', 1, 1, ?, ? FROM works WHERE id = ?",
         rule, state, user, seedID, work);
  };
  // Both matches have the same user and seed and differ in state alone, so the state decides what
  // the first listing shows.
  match(liked, "wanted", seed);
  match(plain, "ignored", seed);

  auto l = json(ask("GET", "/api/admin/torrents?live="));
  EXPECT_EQ(item(l, "00000000000000a1")["taste_for"], "Kim");
  EXPECT_EQ(item(l, "00000000000000a1")["taste_like"], "Thief");
  EXPECT_FALSE(item(l, "00000000000000a2").contains("taste_for"));
  // Without a WHERE this changes both matches: they are wanted now but have no seed. The seed is
  // thus shown to be needed as well, not just the state.
  exec("UPDATE watch_matches SET state = 'wanted', seed_id = NULL");
  l = json(ask("GET", "/api/admin/torrents?live="));
  EXPECT_FALSE(item(l, "00000000000000a2").contains("taste_for"));
  EXPECT_FALSE(item(l, "00000000000000a1").contains("taste_like"));
}

TEST_F(TorrentAPI, TheSettingsNeverShowTheVPNsSecrets) {
  server::TorrentSettings ts;
  ts.vpn = base::Json{{"kind", "wireguard"}, {"conf", "[Interface] PrivateKey = secret"}, {"pass", "hunter2"}};
  ASSERT_TRUE(db::setSetting(*app_->db, "torrents", ts));
  auto r = ask("GET", "/api/admin/torrents");
  ASSERT_EQ(r.status, 200);
  // Searches the whole answer and not only its VPN part, so the text is found wherever it might
  // appear.
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
  auto vpn = json(r)["settings"]["vpn"];
  EXPECT_EQ(vpn["kind"], "wireguard");
  // The configuration is stored but shown as empty, as is a token that was not stored. The saved
  // flag is what tells the page that something is there.
  EXPECT_EQ(vpn["conf"], "");
  EXPECT_EQ(vpn["token"], "");
  EXPECT_EQ(vpn["saved"], true);

  // Saving keeps the stored VPN part; a refusal is answered as it is.
  auto put = ask("PUT", "/api/admin/torrents/settings",
                 R"({"folders":[")" + folder.string() + R"("],"seed":"ratio","ratio":2,"vpn":{"kind":""}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json(put)["settings"]["seed"], "ratio");
  EXPECT_EQ(json(put)["settings"]["vpn"]["saved"], true);
  EXPECT_EQ(server::torrentSettings(*app_).vpn["pass"], "hunter2");
  auto refused = ask("PUT", "/api/admin/torrents/settings", R"({"folders":["relative"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json(refused)["error"], "the path must be absolute");
  auto garbled = ask("PUT", "/api/admin/torrents/settings", R"({"folders":)");
  EXPECT_EQ(garbled.status, 400);
}

TEST_F(TorrentAPI, TheBatchActions) {
  folders();
  // Its one media is the sole copy of the film, while the second download, Spare, has no media at
  // all. Deleting the first therefore loses a title, and deleting the second loses none.
  row("00000000000000c1", "done", 10, "Heat", 10);
  const int64_t heat = film("Heat");
  fileOf(folder / "Heat" / "Heat.mkv", "matched", heat, true);
  fs::create_directories(folder / "Heat");
  std::ofstream(folder / "Heat" / "Heat.mkv") << "film";
  row("00000000000000c2", "done", 20, "Spare", 10);

  // This action only asks which titles would lose their last copy. It removes nothing: the
  // download it names is still the one item listed after the deletion below.
  auto removal = ask("POST", "/api/admin/torrents/batch", R"({"ids":["00000000000000c2"],"action":"removal"})");
  ASSERT_EQ(removal.status, 200) << removal.body;
  EXPECT_EQ(json(removal), base::Json::parse(R"({"lost":[]})"));
  removal = ask("POST", "/api/admin/torrents/batch", R"({"ids":["00000000000000c1"],"action":"removal"})");
  EXPECT_EQ(json(removal)["lost"].size(), 1u) << removal.body;

  auto zap = ask("POST", "/api/admin/torrents/batch", R"({"ids":["00000000000000c2"],"action":"zap"})");
  EXPECT_EQ(zap.status, 400);
  EXPECT_EQ(json(zap)["error"], "unknown action");
  // With no ids the unknown action is not refused: the action is looked at for an id, and here
  // there is none.
  EXPECT_EQ(ask("POST", "/api/admin/torrents/batch", R"({"ids":[],"action":"zap"})").status, 200);

  auto refused = ask("POST", "/api/admin/torrents/batch", R"({"ids":["00000000000000c1"],"action":"delete"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json(refused)["error"], "these copies are the last ones some titles can play");
  EXPECT_TRUE(fs::exists(folder / "Heat" / "Heat.mkv"));
  // The same request as the refused one, with last set to accept that the title loses its only
  // copy.
  auto deleted =
      ask("POST", "/api/admin/torrents/batch", R"({"ids":["00000000000000c1"],"action":"delete","last":true})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(folder / "Heat"));
  EXPECT_EQ(json(deleted)["items"].size(), 1u);

  // Errors in id order: the first with a status decides; the others still ran.
  row("00000000000000c3", "done", 30, "Other", 10);
  // The unknown id comes first and decides the answer, 404, but the second id is still removed:
  // the listing below holds only Spare.
  auto some = ask("POST", "/api/admin/torrents/batch", R"({"ids":["nope","00000000000000c3"],"action":"remove"})");
  EXPECT_EQ(some.status, 404);
  EXPECT_EQ(json(some)["error"], "not found");
  EXPECT_EQ(json(ask("GET", "/api/admin/torrents"))["items"].size(), 1u);
  // Stopping the sharing of what does not share succeeds doing nothing.
  EXPECT_EQ(ask("POST", "/api/admin/torrents/batch", R"({"ids":["00000000000000c2","x"],"action":"stop_sharing"})")
                .status,
            200);
  EXPECT_EQ(ask("POST", "/api/admin/torrents/batch", R"({"ids":"x"})").status, 400);
}

// The listing's statements, counted on the calling thread: the same for 10 and for 500.
class TorrentListing : public ::testing::Test {
 protected:
  // The grabs refer to work, so the test must set it before calling this. Ids are the row's number
  // plus one as 16 hexadecimal digits, and every third row is seeding, so both kinds are in the
  // list.
  void fill(int n) {
    ASSERT_TRUE(temp.app->db->exec("DELETE FROM torrents"));
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("{:016x}", i + 1);
      ASSERT_TRUE(temp.app->db->exec(
          "INSERT INTO torrents (id, name, state, size, path, added_at, queued_at) VALUES (?, ?, ?, 10, '/d', ?, ?)", id,
          "T" + std::to_string(i), i % 3 ? "done" : "seeding", i, i));
      ASSERT_TRUE(temp.app->db->exec(
          "INSERT INTO grabs(torrent_id, work_id, reason, title, state, added_at) VALUES (?, ?, 'wanted', 'r', 'done', 0)",
          id, work));
    }
  }
  int count() {
    (void)server::listTorrents(*temp.app, false);  // the caches it reads through filled
    // Reset after the first call, so that statements which only fill a cache are not counted.
    statements = 0;
    // The thread's id is stored just for the measured call. Statements the app runs on other
    // threads at the same time are then ignored.
    counted = std::this_thread::get_id();
    auto items = server::listTorrents(*temp.app, false);
    // A default id belongs to no running thread, so the counting stops here.
    counted = std::thread::id();
    EXPECT_FALSE(items.empty());
    return statements.load();
  }
  std::atomic<int> statements{0};
  // Atomic because the timing callback may read it on whatever thread runs a statement.
  std::atomic<std::thread::id> counted;
  // Must be declared before temp, whose configuration lambda hands it to the app. In this order it
  // also outlives the app when the fixture is destroyed.
  std::shared_ptr<db::StatementTiming> timing =
      std::make_shared<db::StatementTiming>([this](std::string_view, std::chrono::nanoseconds) {
        if (std::this_thread::get_id() == counted.load()) ++statements;
      });
  brindel::testing::TempApp temp{"torrentlist", {.configure = [this](server::Config& c) {
                                                   timing->on = true;
                                                   c.timing = timing;
                                                 }}};
  int64_t work = 0;
};

TEST_F(TorrentListing, TheSameStatementsForTenAndFiveHundred) {
  auto w = temp.app->db->exec("INSERT INTO works(kind, created_at, updated_at) VALUES ('movie', 0, 0)");
  ASSERT_TRUE(w);
  work = w->lastInsertId;
  fill(10);
  const int ten = count();
  fill(500);
  // Equal counts rule out a statement per row, which would add 490 here.
  EXPECT_EQ(count(), ten);
  // Guards the number itself: a single statement per row would already make ten, above this limit.
  EXPECT_LE(ten, 8);
}

}  // namespace
}  // namespace brindel
