// The resume file: the store (buckets, the lock against a second opener, its mode, a file
// damaged in the middle, a writer killed at random moments) and the records of the resumer
// (the keys and value forms, the tracker-list migration, the small writers, the JSON form).
#include "kelvo/resumer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/jsonvalue.h"
#include "kelvo/kvdb.h"
#include "storage_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo::detail::KvDBPtr;
using kelvo::detail::Resumer;
using kelvo::detail::ResumeSpec;


// Opens with the default options, so a path still held by another handle makes this wait and then
// fail. A test that reopens a path closes the earlier handle first.
KvDBPtr openDB(const fs::path& p) {
  auto db = kelvo::detail::openKvDB(p.string());
  EXPECT_TRUE(db) << db.error().message();
  return *db;
}

// The raw value of a torrent's key; none when absent.
std::optional<std::string> rawValue(const KvDBPtr& db, const std::string& id, const std::string& key) {
  // The transaction callback can only return success or an error, so the value travels out through
  // this captured variable. A missing top bucket, torrent or key, and an error in looking one up,
  // all end in a plain success with nothing set, so a caller that gets none can't tell which it
  // was.
  std::optional<std::string> out;
  auto r = db->view([&](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
    auto top = tx.bucket("torrents");
    if (!top || !*top) return {};
    auto b = (*top)->bucket(id);
    if (!b || !*b) return {};
    auto v = (*b)->get(key);
    if (v) out = *v;
    return {};
  });
  EXPECT_TRUE(r);
  return out;
}

// Goes round the resumer to plant values it would not write itself. A value of none removes the
// key, and a missing bucket is made on the way. The ASSERT at the end leaves only this helper: the
// calling test goes on after a failure.
void putRaw(const KvDBPtr& db, const std::string& id, const std::string& key, const std::optional<std::string>& v) {
  auto r = db->update([&](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
    auto b = (*tx.createBucketIfNotExists("torrents")).createBucketIfNotExists(id);
    if (!b) return kelvo::fail(b.error());
    return v ? b->put(key, *v) : b->remove(key);
  });
  ASSERT_TRUE(r) << r.error().message();
}

// Values picked so that a lossy step shows: UTF-8 and the characters JSON escapes in the name,
// bytes in the bitfield that are not valid text, tiers of different sizes, a negative count and
// one past 32 bits. The version is 2 so it can't be mistaken for the 3 a new record gets.
ResumeSpec fullSpec() {
  ResumeSpec s;
  s.infoHash = std::string(20, '\x07');
  s.port = 20001;
  s.name = "Caf\xC3\xA9 & <co>";
  s.trackers = {{"http://a/announce", "udp://b:1"}, {"http://c/"}};
  s.urlList = {"http://w/"};
  s.fixedPeers = {"1.2.3.4:5"};
  s.info = std::string("d4:name1:xe");
  s.bitfield = std::string("\xff\x80", 2);
  s.addedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  s.bytesDownloaded = 1;
  s.bytesUploaded = -2;
  s.bytesWasted = int64_t(1) << 40;
  // 5401.5 seconds in all: the store keeps it as "1h30m1.5s", the JSON form as 5401500000000
  // nanoseconds.
  s.seededFor = 90min + 1500ms;
  s.started = true;
  s.stopAfterMetadata = true;
  s.completeCmdRun = true;
  s.version = 2;
  s.wanted = std::vector<std::string>{"a/b", "c"};
  return s;
}

// The order of the members matters: dir is built from tmp, and destruction runs backwards, so the
// resumer and the store are let go before the temporary directory. The resumer is optional because
// it can only be made in SetUp, once the store is open. A failed ASSERT there skips the test body.
class ResumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = openDB(dir / "session.db");
    auto r = Resumer::makeNew(db, "torrents");
    ASSERT_TRUE(r);
    res.emplace(std::move(*r));
  }
  storagetest::TempDir tmp;
  fs::path dir{tmp.path()};
  KvDBPtr db;
  std::optional<Resumer> res;
};

TEST_F(ResumerTest, AWrittenRecordReadsBackTheSame) {
  ResumeSpec s = fullSpec();
  // The fraction is added here but not to the expected record below, so equality proves that
  // 1700000000.7 comes back as 1700000000.
  s.addedAt += 700ms;  // kept to the second
  ASSERT_TRUE(res->write("t1", s));
  auto back = res->read("t1");
  ASSERT_TRUE(back) << back.error().message();
  ResumeSpec want = fullSpec();
  EXPECT_EQ(*back, want);

  // The value forms as stored.
  EXPECT_EQ(rawValue(db, "t1", "seeded_for"), "1h30m1.5s");
  EXPECT_EQ(rawValue(db, "t1", "started"), "true");
  EXPECT_EQ(rawValue(db, "t1", "port"), "20001");
  EXPECT_EQ(rawValue(db, "t1", "version"), "2");
  EXPECT_EQ(rawValue(db, "t1", "url_list"), R"(["http://w/"])");

  // A new record: version 3, empty lists as null, no wanted list, zero seeding as "0s".
  ResumeSpec fresh;
  fresh.infoHash = std::string(20, 'x');
  ASSERT_TRUE(res->write("t2", fresh));
  EXPECT_EQ(rawValue(db, "t2", "version"), "3");
  EXPECT_EQ(rawValue(db, "t2", "trackers"), "null");
  EXPECT_EQ(rawValue(db, "t2", "seeded_for"), "0s");
  // A list that was never set has no key at all, while an empty one is stored as "[]". The two
  // must stay distinct, since both read back as what they were.
  EXPECT_EQ(rawValue(db, "t2", "wanted"), std::nullopt);
  auto f = res->read("t2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->version, 3);
  EXPECT_FALSE(f->wanted);

  // A record rewritten without a wanted list keeps the earlier one.
  s.wanted.reset();
  ASSERT_TRUE(res->write("t1", s));
  // So write can't be used to clear the list: a spec without one leaves the stored key alone.
  // Clearing it takes writeWanted with none.
  EXPECT_EQ(res->read("t1")->wanted, want.wanted);
}

TEST_F(ResumerTest, OlderAndBrokenRecords) {
  ASSERT_TRUE(res->write("t", fullSpec()));

  // A flat tracker list reads as one tier each and is written back tiered.
  putRaw(db, "t", "trackers", R"(["http://a/","udp://b:2"])");
  auto r = res->read("t");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->trackers, (std::vector<std::vector<std::string>>{{"http://a/"}, {"udp://b:2"}}));
  // The test wrote nothing since planting the flat list, so it is the read that stored the tiered
  // form. Reading a record can therefore change the file.
  EXPECT_EQ(rawValue(db, "t", "trackers"), R"([["http://a/"],["udp://b:2"]])");

  // A record without the key counts as version 1, not as the 3 that a new one is written with, so
  // old records stay recognisable.
  putRaw(db, "t", "version", std::nullopt);
  EXPECT_EQ(res->read("t")->version, 1);

  // A value of none takes the key out of the record. An empty error means that only the failure is
  // checked, not its text.
  struct Case {
    std::string key;
    std::optional<std::string> value;
    std::string error;
  };
  // A missing port reads as an empty string and fails in the number parser, while a missing
  // info_hash is reported as a missing key. The long number is past the 64-bit maximum of
  // 9223372036854775807. In "5 days" the unit is whatever follows the digits, the space included,
  // hence " days" in the message.
  const Case cases[] = {
      {"port", std::nullopt, R"(parsing "": invalid syntax)"},
      {"port", "8x", R"(parsing "8x": invalid syntax)"},
      {"started", "yes", R"(parsing "yes": invalid boolean)"},
      {"bytes_uploaded", "99999999999999999999", R"(parsing "99999999999999999999": value out of range)"},
      {"seeded_for", "5 days", R"(time: unknown unit " days" in duration "5 days")"},
      {"trackers", "{}", ""},
      {"added_at", "yesterday", ""},
      {"info_hash", std::nullopt, R"(key not found: "info_hash")"},
  };
  for (const auto& c : cases) {
    // The whole record is written again each round, which repairs the key the previous case broke,
    // so each failure comes from its own case alone.
    ASSERT_TRUE(res->write("bad", fullSpec()));
    putRaw(db, "bad", c.key, c.value);
    auto b = res->read("bad");
    ASSERT_FALSE(b) << c.key;
    if (!c.error.empty()) {
      EXPECT_EQ(b.error().message(), c.error) << c.key;
    }
    // That prefix marks a record hit by damage to the file itself, as the damaged-file test below
    // expects. A value that is merely malformed must give its own plain error.
    EXPECT_FALSE(b.error().message().starts_with("cannot read torrent")) << c.key;
  }
  auto missing = res->read("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(bucket not found: "nope")");
}

// Many records in one read transaction: each comes in the order asked with what read alone
// gives it (a broken or missing record fails only itself), and a flat tracker list is written
// back tiered once the transaction is over.
TEST_F(ResumerTest, ManyRecordsReadTogetherAsEachAlone) {
  for (const char* id : {"a", "flat", "noport", "c"}) ASSERT_TRUE(res->write(id, fullSpec()));
  putRaw(db, "flat", "trackers", R"(["http://a/","udp://b:2"])");
  putRaw(db, "noport", "port", std::nullopt);
  const std::vector<std::string> ids{"a", "flat", "nope", "noport", "c"};
  // Results are copied out here and judged after readEach returns, when its read transaction is
  // over.
  std::vector<std::pair<std::string, kelvo::Result<ResumeSpec>>> got;
  res->readEach(ids, [&](const std::string& id, const kelvo::Result<ResumeSpec>& r) { got.emplace_back(id, r); });
  ASSERT_EQ(got.size(), ids.size());
  // This has to come before the loop below: read migrates a flat list too, so after it a tiered
  // value would no longer prove that readEach had written it back.
  EXPECT_EQ(rawValue(db, "flat", "trackers"), R"([["http://a/"],["udp://b:2"]])");
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(got[i].first, ids[i]);
    auto alone = res->read(ids[i]);
    ASSERT_EQ(bool(got[i].second), bool(alone)) << ids[i];
    // For a failed record there is no value to compare, so matching messages are what shows that
    // both ways failed for the same reason.
    if (!alone) {
      EXPECT_EQ(got[i].second.error().message(), alone.error().message()) << ids[i];
      continue;
    }
    EXPECT_EQ(got[i].second->trackers, alone->trackers) << ids[i];
    EXPECT_EQ(got[i].second->info, alone->info) << ids[i];
    EXPECT_EQ(got[i].second->port, alone->port) << ids[i];
  }
  // The callback already got the tiers, although the rewrite of the file comes only after the
  // transaction.
  EXPECT_EQ(got[1].second->trackers, (std::vector<std::vector<std::string>>{{"http://a/"}, {"udp://b:2"}}));
  EXPECT_EQ(got[2].second.error().message(), R"(bucket not found: "nope")");
}

TEST_F(ResumerTest, SmallWritersPutTheirKeysAndSkipRemovedTorrents) {
  ResumeSpec s = fullSpec();
  // With this, both stop flags and started are on, so each handler called below has something to
  // turn off.
  s.stopAfterDownload = true;
  ASSERT_TRUE(res->write("t", s));
  ASSERT_TRUE(res->writeInfo("t", "d1:ai1ee"));
  ASSERT_TRUE(res->writeBitfield("t", std::string("\x01", 1)));
  ASSERT_TRUE(res->writeCompleteCmdRun("t"));
  // An empty list and none go through the same writer with different results: the first stores
  // "[]" and reads back as an empty list, the second removes the key.
  ASSERT_TRUE(res->writeWanted("t", std::vector<std::string>{}));
  EXPECT_EQ(rawValue(db, "t", "wanted"), "[]");
  EXPECT_EQ(res->read("t")->wanted, std::vector<std::string>{});
  ASSERT_TRUE(res->writeWanted("t", std::nullopt));
  EXPECT_EQ(rawValue(db, "t", "wanted"), std::nullopt);
  ASSERT_TRUE(res->handleStopAfterDownload("t"));
  auto r = res->read("t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info, "d1:ai1ee");
  EXPECT_EQ(r->bitfield, std::string("\x01", 1));
  EXPECT_TRUE(r->completeCmdRun);
  EXPECT_FALSE(r->wanted);
  EXPECT_FALSE(r->started);
  EXPECT_FALSE(r->stopAfterDownload);
  // The first handler turned started off. It is turned on again so that the next check shows the
  // metadata handler clearing it, and not what was left from before.
  ASSERT_TRUE(res->writeStarted("t", true));
  ASSERT_TRUE(res->handleStopAfterMetadata("t"));
  EXPECT_FALSE(res->read("t")->started);
  EXPECT_FALSE(res->read("t")->stopAfterMetadata);

  // A torrent without a bucket: the torrent's own writes succeed and write nothing; what a
  // handle asks (start, stop, verify, a tracker) fails, the torrent being gone.
  ASSERT_TRUE(db->update([](kelvo::detail::KvTx& tx) { return (*(*tx.bucket("torrents"))).deleteBucket("t"); }));
  EXPECT_TRUE(res->writeInfo("t", "x"));
  EXPECT_TRUE(res->writeBitfield("t", "x"));
  EXPECT_TRUE(res->writeWanted("t", std::nullopt));
  EXPECT_TRUE(res->handleStopAfterDownload("t"));
  EXPECT_TRUE(res->handleStopAfterMetadata("t"));
  EXPECT_TRUE(res->writeCompleteCmdRun("t"));
  // The four calls all run while the list is being built, before the first result is looked at.
  // Each one must fail by itself, as none of them may bring the deleted bucket back.
  for (auto r : {res->writeStarted("t", true), res->writeStarted("t", false), res->deleteBitfield("t"),
                 res->addTrackerTier("t", "http://tracker.test/announce")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), R"(bucket not found: "t")");
  }
  EXPECT_EQ(res->read("t").error().message(), R"(bucket not found: "t")");
}

TEST(ResumerForms, BooleansIntegersAndTheJSONForm) {
  using kelvo::detail::parseBool;
  using kelvo::detail::parseInt;
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(t), true) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(f), false) << f;
  // Only the spellings listed above count: mixed case such as "tRUE" and surrounding spaces are
  // refused, not tidied up.
  for (auto bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(parseBool(bad)) << bad;
  EXPECT_EQ(parseInt("+12"), 12);
  // The lowest value has no positive counterpart: 9223372036854775808 without the sign is one too
  // many and is refused below. A parser that reads the digits as a signed number and negates
  // afterwards would fail here.
  EXPECT_EQ(parseInt("-9223372036854775808"), INT64_MIN);
  for (auto bad : {"", "+", "+-1", "1.0", " 1", "9223372036854775808"}) EXPECT_FALSE(parseInt(bad)) << bad;

  ResumeSpec s = fullSpec();
  std::string j = kelvo::detail::marshalJSON(s);
  auto parsed = *brindel::base::parseJSON(j);
  std::vector<std::string> names;
  for (auto& [k, v] : parsed.items()) names.push_back(k);
  // The names are not in alphabetical order, so this fixes the order in which they are written. It
  // depends on the parsed object keeping that order as well.
  EXPECT_EQ(names, (std::vector<std::string>{"Port", "Name", "Trackers", "URLList", "FixedPeers", "AddedAt",
                                              "BytesDownloaded", "BytesUploaded", "BytesWasted", "Started",
                                              "StopAfterDownload", "StopAfterMetadata", "CompleteCmdRun", "Version",
                                              "Wanted", "InfoHash", "Info", "Bitfield", "SeededFor"}));
  // Base64 of twenty 0x07 bytes: six groups of three give "BwcH" each, and the two bytes left over
  // give "Bwc=", 28 characters in all.
  EXPECT_EQ(parsed["InfoHash"].get<std::string>(), "BwcHBwcHBwcHBwcHBwcHBwcHBwc=");
  EXPECT_EQ(parsed["SeededFor"].get<int64_t>(), (90min + 1500ms) / 1ns);
  EXPECT_NE(j.find(R"("Name":"Café \u0026 \u003cco\u003e")"), std::string::npos) << j;

  s.addedAt += 123456789ns;  // kept to the nanosecond
  auto back = kelvo::detail::unmarshalJSON(kelvo::detail::marshalJSON(s));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // A spec with nothing set must survive the trip too: its empty info hash is accepted, while the
  // malformed one below is not.
  ResumeSpec empty;
  auto e = kelvo::detail::unmarshalJSON(kelvo::detail::marshalJSON(empty));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, empty);

  // In turn: too short for base64, characters outside its alphabet, missing padding, a document
  // that is not an object, and one that ends early.
  for (auto bad : {R"({"InfoHash":"a"})", R"({"Info":"!!!!"})", R"({"Bitfield":"AA"})", "[1]", "{"}) {
    EXPECT_FALSE(kelvo::detail::unmarshalJSON(bad)) << bad;
  }
}

// ---- the store ----

TEST(ResumeStore, NestedBucketsInByteOrder) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  KvDBPtr db = openDB(dir / "s.db");
  ASSERT_TRUE(db->update([](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
    auto top = tx.createBucketIfNotExists("torrents");
    // Put in out of order, so that the sorted listing below can't come from the order of
    // insertion.
    for (const std::string& n : std::vector<std::string>{"b", "a", std::string("\xff", 1), "A"}) {
      auto b = top->createBucketIfNotExists(n);
      (void)b->put("k", n);
      (void)b->createBucketIfNotExists("inner")->put("deep", "1");
    }
    return {};
  }));
  ASSERT_TRUE(db->view([](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
    auto top = *tx.bucket("torrents");
    // Bytes compare as unsigned: 0x41, 0x61, 0x62, 0xff. With signed characters 0xff would be
    // negative and come first.
    EXPECT_EQ(*(*top).bucketNames(), (std::vector<std::string>{"A", "a", "b", std::string("\xff", 1)}));
    EXPECT_FALSE((*top).put("x", "y"));  // a read transaction writes nothing
    return {};
  }));
  // A failed transaction leaves nothing behind; a deleted bucket takes its inner ones along.
  auto failed = db->update([](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
    (void)(*tx.bucket("torrents"))->createBucketIfNotExists("new");
    // The error returned by the callback rolls the transaction back and is handed on unchanged as
    // the result of update.
    return kelvo::fail(kelvo::Error("no"));
  });
  EXPECT_EQ(failed.error().message(), "no");
  ASSERT_TRUE(db->update([](kelvo::detail::KvTx& tx) { return (*tx.bucket("torrents"))->deleteBucket("a"); }));
  ASSERT_TRUE(db->view([](kelvo::detail::KvTx& tx) -> kelvo::Result<void> {
    auto top = *tx.bucket("torrents");
    EXPECT_EQ((*top).bucketNames()->size(), 3u);
    // The lookup itself succeeds and holds nothing: at this level an absent bucket is not an
    // error. It is the resumer that turns it into "bucket not found".
    EXPECT_FALSE(*(*top).bucket("new"));
    return {};
  }));
  EXPECT_EQ(db->integrityCheck(), "ok");
}

TEST(ResumeStore, ASecondOpenerWaitsAboutASecondAndFails) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  fs::path p = dir / "s.db";
  KvDBPtr db = openDB(p);
  auto t0 = std::chrono::steady_clock::now();
  auto again = kelvo::detail::openKvDB(p.string());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kelvo::Errc::Timeout));
  // The lower bound leaves some slack under the second the wait should take; the upper one is
  // loose so that a slow machine doesn't fail the test.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 30s);

  // Another process.
  pid_t pid = ::fork();
  // The child leaves through _exit, so it runs neither the rest of the tests nor the destructors
  // of the objects it copied from the parent, such as the temporary directory's. Its exit status
  // is 0 only when the open timed out.
  if (pid == 0) {
    auto other = kelvo::detail::openKvDB(p.string());
    ::_exit(!other && other.error().is(kelvo::Errc::Timeout) ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  // Once closed, the file opens again.
  ASSERT_TRUE(db->close());
  EXPECT_TRUE(kelvo::detail::openKvDB(p.string()));
}

TEST(ResumeStore, TheFileTakesTheModeGiven) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  // The umask takes bits away from the mode asked for: with 077, 0640 would become 0600. It
  // belongs to the whole process, so it is put back right after the open.
  mode_t old = ::umask(0);
  auto db = kelvo::detail::openKvDB((dir / "s.db").string(), {.mode = 0640});
  ::umask(old);
  ASSERT_TRUE(db);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "s.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Bytes overwritten in the middle of the file: the records they touch fail with the guarded
// error, the others read whole.
TEST(ResumeStore, ADamagedFileFailsTheTouchedRecordsOnly) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  fs::path p = dir / "s.db";
  std::vector<ResumeSpec> specs;
  {
    KvDBPtr db = openDB(p);
    auto res = *Resumer::makeNew(db, "torrents");
    // Fixed seeds here and for the junk, so each run writes the same random bytes.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
      ResumeSpec s = fullSpec();
      s.port = i;
      s.info.assign(3000, char('a' + i % 26));
      // Random contents replace the fill. 200 records of 3000 bytes make at least 600000 bytes, so
      // the 16384 overwritten later can only touch a part of them.
      for (auto& c : s.info) c = char(rng());
      ASSERT_TRUE(res.write("t" + std::to_string(1000 + i), s));
      specs.push_back(s);
    }
    ASSERT_TRUE(db->close());
  }
  auto size = fs::file_size(p);
  {
    // Opening for both reading and writing keeps the contents; output alone would empty the file.
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    // The middle lies at least 300000 bytes in, far from the SQLite header at the start, without
    // which the store would not open at all.
    f.seekp(std::streamoff(size / 2));
    std::string junk(16384, '\0');
    std::mt19937 rng(1);
    for (auto& c : junk) c = char(rng());
    f.write(junk.data(), std::streamsize(junk.size()));
  }
  KvDBPtr db = openDB(p);
  auto res = *Resumer::makeNew(db, "torrents");
  int failed = 0, whole = 0;
  for (int i = 0; i < 200; ++i) {
    std::string id = "t" + std::to_string(1000 + i);
    auto r = res.read(id);
    if (r) {
      // A record that reads at all must be exact: damaged bytes may not come back as a success.
      EXPECT_EQ(*r, specs[size_t(i)]) << id;
      ++whole;
    } else {
      EXPECT_TRUE(r.error().message().starts_with("cannot read torrent \"" + id + "\" from db: "))
          << r.error().message();
      ++failed;
    }
  }
  // Both counts must be above zero, or the loop would also pass with every record lost or with the
  // junk having hit nothing.
  EXPECT_GT(failed, 0);
  EXPECT_GT(whole, 0);
}

// A child writes whole records in a loop and is killed at a random moment, twenty times: every
// record reads whole, all its values from one write, and SQLite finds the file sound.
TEST(ResumeStore, AWriterKilledAtRandomLeavesWholeRecords) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  fs::path p = dir / "s.db";
  // Each value follows from n, so a record mixed from two writes can't equal recordOf of any
  // single n. Callers keep n below 251, where each n gives a different char.
  auto recordOf = [](int n) {
    ResumeSpec s;
    s.infoHash = std::string(20, char(n));
    s.port = n;
    s.name = std::to_string(n);
    s.info.assign(5000, char(n));
    s.bitfield.assign(700, char(n));
    s.bytesDownloaded = s.bytesUploaded = s.bytesWasted = n;
    return s;
  };
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    // Through this pipe the child says that the store is open, so the kill lands in the writing
    // loop and not in the start. If the child ends early, the read below gets end of file instead
    // of a byte and the test fails.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      // Opened after the fork, because an SQLite connection must not be carried across one. The
      // parent opens the store only after the last round.
      auto db = kelvo::detail::openKvDB(p.string(), {.lockTimeout = 10s});
      if (!db) ::_exit(3);
      auto res = Resumer::makeNew(*db, "torrents");
      if (!res) ::_exit(4);
      (void)!::write(ready[1], "r", 1);
      // Seven ids take turns with 251 contents, so each id is overwritten with different values.
      // For example, n = 1000 writes recordOf(247) to "t6".
      for (int n = round * 1000;; ++n) {
        if (!res->write("t" + std::to_string(n % 7), recordOf(n % 251))) ::_exit(5);
        // A separate transaction with a single key, so that a kill can also fall into a small
        // write.
        if (n % 7 == 0) (void)res->writeBitfield("t0", std::string(700, char(n % 251)));
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));  // a kill at a random moment
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // The child's loop has no end of its own, so a normal exit means a failure: 3 for the open, 4
    // for the resumer, 5 for a write.
    ASSERT_TRUE(WIFSIGNALED(st)) << "round " << round << " status " << st;
  }
  KvDBPtr db = openDB(p);
  EXPECT_EQ(db->integrityCheck(), "ok");
  auto res = *Resumer::makeNew(db, "torrents");
  int seen = 0;
  for (int i = 0; i < 7; ++i) {
    auto r = res.read("t" + std::to_string(i));
    if (!r) continue;  // not written before the first kill
    ++seen;
    // The port tells which n the record came from; everything else is rebuilt from it and
    // compared.
    int n = r->port;
    ResumeSpec want = recordOf(n);
    if (i == 0) want.bitfield = r->bitfield;  // written on its own as well
    // recordOf sets neither the time nor the version, so the time is taken from the record and the
    // version is the one new records get.
    want.addedAt = r->addedAt;
    want.version = 3;
    EXPECT_EQ(*r, want) << "t" << i;
    EXPECT_EQ(r->bitfield.size(), 700u);
  }
  // Unreadable records are skipped above, so without this the test would pass having compared
  // nothing.
  EXPECT_GT(seen, 0);
}

}  // namespace
