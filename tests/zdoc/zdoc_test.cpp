/*
 * Checks the compressed document format from three sides: the dictionary's exact content, the C++
 * calls that write and read documents, and the SQL functions registered on a connection. A
 * document is one form byte, 1 from Z and 2 from zProbe, followed by a compressed stream, and unz
 * picks how to read the stream from that byte. The plain tests call the functions directly with
 * good, damaged and hand-built bytes. The SQL tests share a fixture that opens a fresh in-memory
 * database for each test, registers the functions before the first statement, and reads results
 * back through one small helper.
 */
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include "base/jsonvalue.h"
#include "db/zdoc.h"
#include "loud/loud.h"

using namespace brindel;

namespace {

// Writes two lowercase digits per digest byte, high half first, so a byte of 0x8a becomes "8a" and
// a SHA-256 digest gives 64 characters.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// A compact probe of the kind the media toolkit stores, not one of the dictionary's.
const char* kProbe =
    R"j({"format":{"filename":"/data/Shows/Harbour Lights (2018)/Season 02/Harbour.Lights.S02E05.1080p.WEB.mkv",)j"
    R"j("format_name":"matroska,webm","duration":"2712.480000","start_time":"0.000000","size":"1893214532",)j"
    R"j("bit_rate":"5583711","tags":{"encoder":"libebml v1.4.2 + libmatroska v1.6.4","title":"Harbour Lights S02E05"}},)j"
    R"j("streams":[{"index":0,"codec_type":"video","codec_name":"h264","codec_tag_string":"","profile":"High",)j"
    R"j("width":1920,"height":1080,"pix_fmt":"yuv420p","color_range":"tv","color_space":"bt709","color_transfer":"bt709",)j"
    R"j("color_primaries":"bt709","field_order":"progressive","r_frame_rate":"25/1","avg_frame_rate":"25/1",)j"
    R"j("sample_aspect_ratio":"1:1","display_aspect_ratio":"16:9","channels":0,"channel_layout":"","sample_rate":"",)j"
    R"j("start_time":"0.000000","duration":"","bit_rate":"","bits_per_raw_sample":"8","disposition":{"attached_pic":0,)j"
    R"j("captions":0,"clean_effects":0,"comment":0,"default":1,"dependent":0,"descriptions":0,"dub":0,"forced":0,)j"
    R"j("hearing_impaired":0,"karaoke":0,"lyrics":0,"metadata":0,"original":0,"still_image":0,"timed_thumbnails":0,)j"
    R"j("visual_impaired":0},"tags":{"BPS":"5190000","DURATION":"00:45:12.480000000","NUMBER_OF_BYTES":"1759734124",)j"
    R"j("NUMBER_OF_FRAMES":"67812","_STATISTICS_TAGS":"BPS DURATION NUMBER_OF_FRAMES NUMBER_OF_BYTES",)j"
    R"j("_STATISTICS_WRITING_APP":"mkvmerge v64.0.0 ('Willows') 64-bit","_STATISTICS_WRITING_DATE_UTC":"2022-03-01 20:11:53",)j"
    R"j("language":"eng"},"side_data_list":null,"extradata":""},{"index":1,"codec_type":"audio","codec_name":"eac3",)j"
    R"j("codec_tag_string":"","profile":"","width":0,"height":0,"pix_fmt":"","color_range":"","color_space":"",)j"
    R"j("color_transfer":"","color_primaries":"","field_order":"","r_frame_rate":"0/0","avg_frame_rate":"0/0",)j"
    R"j("sample_aspect_ratio":"","display_aspect_ratio":"","channels":6,"channel_layout":"5.1(side)","sample_rate":"48000",)j"
    R"j("start_time":"0.000000","duration":"","bit_rate":"","bits_per_raw_sample":"","disposition":{"attached_pic":0,)j"
    R"j("captions":0,"clean_effects":0,"comment":0,"default":1,"dependent":0,"descriptions":0,"dub":0,"forced":0,)j"
    R"j("hearing_impaired":0,"karaoke":0,"lyrics":0,"metadata":0,"original":0,"still_image":0,"timed_thumbnails":0,)j"
    R"j("visual_impaired":0},"tags":{"BPS":"384000","DURATION":"00:45:12.448000000","NUMBER_OF_BYTES":"130197504",)j"
    R"j("NUMBER_OF_FRAMES":"84764","_STATISTICS_TAGS":"BPS DURATION NUMBER_OF_FRAMES NUMBER_OF_BYTES",)j"
    R"j("_STATISTICS_WRITING_APP":"mkvmerge v64.0.0 ('Willows') 64-bit","_STATISTICS_WRITING_DATE_UTC":"2022-03-01 20:11:53",)j"
    R"j("language":"eng","title":"English 5.1"},"side_data_list":null,"extradata":""}],"chapters":[]})j";

// Builds a string from numeric byte values. Zero bytes are kept, where a plain C literal would end
// at the first one, and 255 becomes the single byte 0xff.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

TEST(ZdocDictionary, BytesArePinned) {
  std::string_view d = db::probeDictionary();
  // Every form-2 document ever written depends on these exact bytes.
  ASSERT_EQ(d.size(), 23626u);
  EXPECT_EQ(sha256Hex(d), "8998b1c80e7f1cf69004f547912ec712b968035d7127dba4a10f0c6297818b20");
}

TEST(ZdocDictionary, HoldsThreeProbeDocuments) {
  std::string_view d = db::probeDictionary();
  // Three complete documents one after the other: split where each object closes.
  std::vector<size_t> sizes;
  // Braces count only outside strings, so a "{" inside a title or a tag cannot shift the depth. An
  // object is complete when the depth returns to 0.
  int depth = 0;
  bool inString = false, esc = false;
  size_t start = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    char c = d[i];
    if (inString) {
      // A backslash makes the next character plain content: in \" the quote does not end the
      // string, while in \\" the second backslash is used up and the quote does end it.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) {
      // The slice runs from the end of the previous object through this closing brace, so stray
      // bytes between two documents would land in the next slice and change its size or break its
      // parse.
      auto doc = base::parseJSON(d.substr(start, i + 1 - start));
      ASSERT_TRUE(doc) << doc.error().message();
      EXPECT_TRUE(doc->contains("format") && doc->contains("streams") && doc->contains("chapters"));
      sizes.push_back(i + 1 - start);
      start = i + 1;
    }
  }
  // Nothing may follow the last closing brace. The three sizes add up to the pinned length: 2984 +
  // 7042 + 13600 = 23626.
  EXPECT_EQ(start, d.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{2984, 7042, 13600}));
}

TEST(Zdoc, RoundTripsInBothForms) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. Random input
  // covers text that hardly compresses; the repetitive list below covers the opposite.
  std::mt19937 rng(3);
  std::string random(200000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string repetitive;
  for (int i = 0; i < 20000; ++i) repetitive += "{\"o\":" + std::to_string(i * 4096) + ",\"s\":4096},";
  // The explicit length 3 keeps the leading zero byte; without it the string would be built empty
  // and only repeat the first case.
  const std::string cases[] = {"", "a", std::string("\0\xff\x01", 3), kProbe, random, repetitive};
  for (const auto& x : cases) {
    for (auto make : {db::Z, db::zProbe}) {
      std::string doc = make(x);
      ASSERT_FALSE(doc.empty());
      auto back = db::unz(doc);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, x) << "length " << x.size();
    }
  }
  EXPECT_EQ(db::Z("x")[0], 1);
  EXPECT_EQ(db::zProbe("x")[0], 2);
  // Round trips alone would also pass if the text were merely stored, so this asks for real
  // compression, to under a quarter of the input.
  EXPECT_LT(db::Z(repetitive).size(), repetitive.size() / 4);
}

TEST(Zdoc, EmptyTextIsTheFormByteAndAnEmptyStream) {
  for (uint8_t form : {1, 2}) {
    auto doc = db::zip(form, "");
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)[0], form);
    EXPECT_LE(doc->size(), 6u);  // a final empty block: a few bytes at most
    // The fallback "?" keeps a failed read from looking like a correct empty result.
    EXPECT_EQ(db::unz(*doc).value_or("?"), "");
  }
  auto bad = db::zip(3, "x");
  ASSERT_FALSE(bad);
}

TEST(Zdoc, ProbesCompressAgainstTheDictionary) {
  std::string plain = db::Z(kProbe), probe = db::zProbe(kProbe);
  // The dictionary holds the member names and usual values of a probe.
  EXPECT_LT(probe.size() * 2, plain.size()) << probe.size() << " vs " << plain.size();

  // Read with the other form's dictionary, a probe document fails or gives other bytes.
  std::string swapped = probe;
  swapped[0] = 1;
  auto wrong = db::unz(swapped);
  EXPECT_TRUE(!wrong || *wrong != kProbe);
}

TEST(ZdocUnz, RefusesWhatIsNotADocument) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"", "not a document kept (0 bytes)"},
      {bytes({3, 0x03, 0x00}), "not a document kept (3 bytes)"},
      {bytes({0}), "not a document kept (1 bytes)"},
      {std::string(1, '\xff') + std::string(99, 'x'), "not a document kept (100 bytes)"},
  };
  // The count in each message covers the whole input, form byte included: 3, 0x03, 0x00 is
  // reported as 3 bytes. An unknown form byte is refused whatever follows it.
  for (const auto& c : cases) {
    auto r = db::unz(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ZdocUnz, DamagedDocumentsFail) {
  std::string doc = db::zProbe(kProbe);
  // The form byte alone, and a document cut short, end before the stream does.
  for (size_t n : {size_t(1), size_t(2), doc.size() / 2, doc.size() - 1}) {
    auto r = db::unz(doc.substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "unexpected EOF") << n;
  }
  // A reserved block type is corrupt input.
  auto r = db::unz(bytes({1, 0x07, 0x00}));
  // In DEFLATE the low bit of a block's first byte marks the final block and the next two bits
  // give its type. 0x07 is binary 111: final, type 3, which the format reserves.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("corrupt input"), std::string::npos) << r.error().message();
  // A stored block whose length check does not match.
  r = db::unz(bytes({1, 0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));
  // The length field 03 00 reads as 3, low byte first, and its check must be the complement, fc
  // ff. Here it is 00 00, so the block is refused although three bytes do follow.
  ASSERT_FALSE(r);
}

TEST(ZdocUnz, ReadsAnotherWritersStream) {
  // Stored blocks, as any DEFLATE writer may produce them; bytes after the final
  // block are not part of the document's stream.
  EXPECT_EQ(db::unz(bytes({1, 0x01, 0x00, 0x00, 0xff, 0xff})).value_or("?"), "");
  // Length 02 00 with complement fd ff announces two bytes, "hi". The trailing 'z' lies after the
  // final block and is left out of the result.
  EXPECT_EQ(db::unz(bytes({1, 0x01, 0x02, 0x00, 0xfd, 0xff, 'h', 'i', 'z'})).value_or("?"), "hi");
}

TEST(Zdoc, ConcurrentCallsEachTakeTheirOwnStream) {
  // Workers only count mismatches and the main thread asserts once they are done. The counter is
  // atomic because all eight may add to it at once.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t, &bad] {
      // The thread number at the end makes each text different, so output mixed up between threads
      // would show as a mismatch.
      std::string x = std::string(kProbe) + std::to_string(t);
      for (int i = 0; i < 40; ++i) {
        // Adding t offsets the alternation: at the same i, even and odd threads use different
        // forms, which mixes both kinds of stream across the threads.
        auto make = (i + t) % 2 ? db::Z : db::zProbe;
        auto back = db::unz(make(x));
        if (!back || *back != x) ++bad;
      }
    });
  // Joining comes before the read of the counter, and before bad, which the workers hold by
  // reference, goes out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- SQL ---------------------------------------------------------------------------------

class ZdocSQL : public ::testing::Test {
 protected:
  // SQL functions belong to one connection, so each test's new database needs its own
  // registration. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    auto r = db::registerDocFunctions(db_);
    ASSERT_TRUE(r) << r.error().message();
  }
  // sqlite3_close refuses to close while a prepared statement is still open, so every statement a
  // test prepares must be finalized first.
  void TearDown() override { sqlite3_close(db_); }

  // A failed assertion leaves only this helper, not the calling test, which goes on with its next
  // line.
  void exec(const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }

  // The first column of the first row: its type and its bytes; or the error.
  struct Cell {
    // SQL NULL, no row at all and an error each leave this type, so a test that expects NULL
    // should look at the error as well.
    int type = SQLITE_NULL;
    std::string bytes;
    std::string error;
  };
  // Runs one statement up to its first row. A given blobArg is bound to parameter 1 as a BLOB;
  // without it a ? stays unbound, which SQLite reads as NULL.
  Cell one(const char* sql, std::optional<std::string> blobArg = std::nullopt) {
    Cell c;
    sqlite3_stmt* st = nullptr;
    // When preparing fails, SQLite leaves st null, so the early return has nothing to finalize.
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      c.error = sqlite3_errmsg(db_);
      return c;
    }
    if (blobArg) sqlite3_bind_blob(st, 1, blobArg->data(), int(blobArg->size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      c.type = sqlite3_column_type(st, 0);
      // The type is taken before this line because sqlite3_column_text may convert the value: 5 is
      // reported as INTEGER and then read as "5". The byte count is asked for after the conversion
      // so that it matches the converted text. NULL and an empty blob give a null pointer and
      // leave the bytes empty.
      const void* p = c.type == SQLITE_BLOB ? sqlite3_column_blob(st, 0) : sqlite3_column_text(st, 0);
      if (p) c.bytes.assign(static_cast<const char*>(p), size_t(sqlite3_column_bytes(st, 0)));
    } else if (rc != SQLITE_DONE) {
      c.error = sqlite3_errmsg(db_);
    }
    // Finalizing ends the life of the column pointers, so the bytes are copied and the error text
    // is taken before it.
    sqlite3_finalize(st);
    return c;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(ZdocSQL, OtherTypesPassThrough) {
  struct Case {
    const char* sql;
    int type;
    const char* text;
  } cases[] = {
      {"SELECT z(NULL)", SQLITE_NULL, ""},
      {"SELECT zprobe(NULL)", SQLITE_NULL, ""},
      {"SELECT unz(NULL)", SQLITE_NULL, ""},
      {"SELECT z(5)", SQLITE_INTEGER, "5"},
      {"SELECT zprobe(2.5)", SQLITE_FLOAT, "2.5"},
      {"SELECT unz(7)", SQLITE_INTEGER, "7"},
      {"SELECT unz('plain text')", SQLITE_TEXT, "plain text"},
  };
  for (const auto& c : cases) {
    auto r = one(c.sql);
    // Checked first because a failed statement also has the type NULL and empty bytes, and would
    // otherwise pass the three NULL cases.
    EXPECT_EQ(r.error, "") << c.sql;
    EXPECT_EQ(r.type, c.type) << c.sql;
    EXPECT_EQ(r.bytes, c.text) << c.sql;
  }
}

TEST_F(ZdocSQL, RoundTripsAsText) {
  // The third query packs a BLOB and still gets TEXT back: the document does not carry the SQL
  // type of what went in.
  for (const char* sql : {"SELECT unz(z('hello'))", "SELECT unz(zprobe('hello'))", "SELECT unz(z(CAST('hello' AS BLOB)))"}) {
    auto r = one(sql);
    EXPECT_EQ(r.type, SQLITE_TEXT) << sql;
    EXPECT_EQ(r.bytes, "hello") << sql;
  }
  for (const char* sql : {"SELECT unz(z(''))", "SELECT unz(zprobe(''))"}) {
    auto r = one(sql);
    EXPECT_EQ(r.error, "");
    // The type matters here, since NULL would give the same empty bytes as an empty text.
    EXPECT_EQ(r.type, SQLITE_TEXT) << sql;
    EXPECT_EQ(r.bytes, "");
  }
  auto doc = one("SELECT z('hello')");
  EXPECT_EQ(doc.type, SQLITE_BLOB);
  EXPECT_EQ(db::unz(doc.bytes).value_or("?"), "hello");
  auto probe = one("SELECT zprobe(?)", std::string(kProbe));
  EXPECT_EQ(probe.bytes, db::zProbe(kProbe)) << "the SQL function and ZProbe write the same document";
}

TEST_F(ZdocSQL, UnreadableDocumentFailsTheStatement) {
  auto r = one("SELECT unz(x'')");
  EXPECT_EQ(r.error, "not a document kept (0 bytes)");
  r = one("SELECT unz(x'03aabb')");
  EXPECT_EQ(r.error, "not a document kept (3 bytes)");
  // substr on a BLOB counts bytes, so 4 keeps the form byte and the first three bytes of the
  // stream, which then ends too early.
  r = one("SELECT unz(substr(z('a longer text that compresses'), 1, 4))");
  EXPECT_EQ(r.error, "unexpected EOF");
}

TEST_F(ZdocSQL, GeneratedColumnsViewsAndIndexes) {
  // The stored form: a compressed column and a virtual column of the old name.
  exec("PRAGMA trusted_schema = OFF");
  // The virtual column takes no room in the row: each read of probe runs unz on the stored blob.
  // In the schema and the statements below, zprobe names both the column and the SQL function.
  exec("CREATE TABLE source_probes(fp TEXT PRIMARY KEY, zprobe BLOB, probe TEXT GENERATED ALWAYS AS (unz(zprobe)) VIRTUAL)");
  // Schema functions must be innocuous while trusted_schema is off.
  exec("CREATE INDEX probe_head ON source_probes(substr(unz(zprobe), 1, 40))");
  // length counts bytes for a BLOB but characters for text. The two agree for the sample probe,
  // which is plain ASCII, so the last check can compare against its byte size.
  exec("CREATE VIEW probe_sizes AS SELECT fp, length(zprobe) AS stored, length(probe) AS plain FROM source_probes");
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO source_probes(fp, zprobe) VALUES ('a', zprobe(?))", -1, &st, nullptr), SQLITE_OK);
  // SQLITE_STATIC lets SQLite use the text without copying it, which holds because kProbe points
  // to a literal that outlives the statement.
  sqlite3_bind_text(st, 1, kProbe, -1, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  // A row without a probe must also pass through the index expression and the virtual column,
  // where unz(NULL) gives NULL.
  exec("INSERT INTO source_probes(fp, zprobe) VALUES ('b', NULL)");

  EXPECT_EQ(one("SELECT probe FROM source_probes WHERE fp = 'a'").bytes, kProbe);
  EXPECT_EQ(one("SELECT probe FROM source_probes WHERE fp = 'b'").type, SQLITE_NULL);
  // For row 'b' json_extract gets NULL, the comparison is not true, and only 'a' is found.
  EXPECT_EQ(one("SELECT fp FROM source_probes WHERE json_extract(probe, '$.streams[0].codec_name') = 'h264'").bytes, "a");
  // The left side repeats the indexed expression exactly, which SQLite needs before it can use the
  // index; the right side reaches the same text through the virtual column.
  EXPECT_EQ(one("SELECT fp FROM source_probes WHERE substr(unz(zprobe), 1, 40) = substr(probe, 1, 40)").bytes, "a");
  auto plain = one("SELECT plain FROM probe_sizes WHERE fp = 'a'");
  EXPECT_EQ(plain.bytes, std::to_string(std::string_view(kProbe).size()));
}

TEST_F(ZdocSQL, LevelsPack) {
  std::string curve = bytes({0, 1, 2, 3, 255});
  auto r = one("SELECT levels_pack(?)", curve);
  ASSERT_EQ(r.type, SQLITE_BLOB);
  auto u = loud::unpack(r.bytes);
  ASSERT_TRUE(u);
  // Levels come back in steps of two: 1 becomes 2, 3 becomes 4, and 255 becomes 254, the highest
  // even value a byte can hold.
  EXPECT_EQ(u->levels, (std::vector<uint8_t>{0, 2, 2, 4, 254}));
  // Arguments that are not a BLOB give a valid packed record with no levels, not NULL and not an
  // error.
  for (const char* sql : {"SELECT levels_pack(NULL)", "SELECT levels_pack('text')", "SELECT levels_pack(12)"}) {
    auto e = one(sql);
    ASSERT_EQ(e.type, SQLITE_BLOB) << sql;
    auto eu = loud::unpack(e.bytes);
    ASSERT_TRUE(eu) << sql;
    EXPECT_TRUE(eu->levels.empty()) << sql;
  }
}
