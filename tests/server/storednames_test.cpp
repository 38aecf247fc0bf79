// Stored file names: what a name says and reads back without the database, the keys of
// external subtitles, source.json, and the moves of canonicalize over real files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/jsonvalue.h"
#include "server/assembly/assembly.h"
#include "server/library/storednames.h"
#include "server/titles_fixture.h"
#include "support/tempapp.h"

using namespace brindel;
using server::StemDesc;

namespace {

namespace fs = std::filesystem;

// Checks that a description and its file name turn into each other without loss, and that files on
// disk end up under the names their rows call for. The earlier tests need only strings and JSON.
// The later ones build a store with real files whose content is the path they were first written
// to, so content shows which file went where. canonicalize settles one media, settleLayout finds
// the media that need it, and the runner's start does so for a reopened database.
norm::Rung rung(int h, std::string codec, int bits, bool hdr, int crf, int kbps, int effort) {
  norm::Rung r;
  r.height = h;
  r.codec = std::move(codec);
  r.bits = bits;
  r.hdr = hdr;
  r.crf = crf;
  r.maxKbps = kbps;
  r.effort = effort;
  return r;
}

// Descriptions in the form parseStemName gives them, with the names they are written as.
std::vector<std::pair<StemDesc, std::string>> namedExamples() {
  std::vector<std::pair<StemDesc, std::string>> out;
  {
    StemDesc d;
    d.kind = "video";
    d.dynamic = "sdr";
    d.profile = "default@3";
    // The dot in the codec is written as %2E, because plain dots separate the fields of a name.
    d.info.rung = rung(1080, "avc1.640028", 8, false, 23, 8000, 1);
    d.info.encoder = "libx264";
    d.ext = "mp4";
    out.push_back({d, "p1.video.1080p.avc1%2E640028.8b.sdr.crf23.8000k.e1.libx264.@default@3.mp4"});
  }
  {
    StemDesc d;
    d.kind = "video";
    // Passes count from 0 in a description and from 1 in a name, so pass 1 is written p2.
    d.pass = 1;
    d.dynamic = "pq";
    d.profile = "hdr keep@12";
    // The hdr flag becomes the keephdr token. No encoder is set, so none is written, and in the
    // profile the space is escaped while the "@" before the version stays.
    d.info.rung = rung(2160, "hvc1.2.4.L150.90", 10, true, 18, 40000, 2);
    d.ext = "mp4";
    out.push_back({d, "p2.video.2160p.hvc1%2E2%2E4%2EL150%2E90.10b.pq.crf18.40000k.e2.keephdr.@hdr%20keep@12.mp4"});
  }
  {
    StemDesc d;
    d.kind = "audio";
    d.lang = "pt-BR";
    d.channels = 2;
    d.profile = "default@3";
    d.info.track = 1;
    // The members are codec, channels, kbps, least source channels and light. The zero in fourth
    // place writes no token, while the 6 in the next audio example writes min6.
    d.info.audio = norm::AudioRung{"mp4a.40.2", 2, 128, 0, false};
    d.info.isDefault = true;
    d.info.title = "Director's commentary";
    d.ext = "mp4";
    out.push_back({d, "p1.audio.t1.pt-BR.mp4a%2E40%2E2.2ch.128k.default.~Director%27s%20commentary.@default@3.mp4"});
  }
  {
    StemDesc d;
    d.kind = "audio";
    d.lang = "und";
    d.channels = 6;
    d.profile = "default@3";
    d.info.audio = norm::AudioRung{"ac-3", 6, 384, 6, true};
    d.info.night = true;
    d.ext = "mp4";
    out.push_back({d, "p1.audio.t0.und.ac-3.6ch.384k.min6.light.night.@default@3.mp4"});
  }
  {
    StemDesc d;
    d.kind = "sub";
    d.lang = "en";
    // Neither "img" here nor in subKind appears in the name, so reading the name back has to
    // derive both from its other fields.
    d.codec = "img";
    d.profile = "default@3";
    d.info.track = 3;
    d.info.forced = true;
    d.info.sdh = true;
    d.info.subKind = "img";
    d.info.srcCodec = "hdmv_pgs_subtitle";
    // The dot and the slash are escaped: a plain dot would end the field, and a slash would make a
    // folder.
    d.info.title = "Signs. Songs / FX";
    d.ext = "pack";
    out.push_back({d, "p1.sub.t3.en.forced.sdh.hdmv_pgs_subtitle-src.~Signs%2E%20Songs%20%2F%20FX.@default@3.pack"});
  }
  {
    StemDesc d;
    d.kind = "trick";
    d.codec = "jpeg";
    d.profile = "default@3";
    d.ext = "pack";
    out.push_back({d, "p1.trick.@default@3.pack"});
  }
  {
    StemDesc d;
    d.kind = "original";
    d.lang = "ja";
    d.codec = "truehd";
    d.profile = "default@3";
    d.info.origKind = "audio";
    d.info.container = "mkv";
    // The title ends like a codec token on purpose. Its leading "~" keeps it from being read as
    // the source codec, which is truehd here.
    d.info.title = "a\\b-src";
    d.ext = "mkv";
    out.push_back({d, "p1.original.t0.audio.ja.truehd-src.~a%5Cb-src.@default@3.mkv"});
  }
  {
    StemDesc d;
    d.kind = "sub";
    d.lang = "en";
    d.codec = "vtt";
    // External subtitles belong to no pass and no track, so both are -1. Their names begin with
    // ext and the key, and carry no profile.
    d.pass = -1;
    d.info.track = -1;
    d.info.forced = true;
    d.info.subKind = "vtt";
    d.extKey = "os-123";
    d.ext = "vtt";
    out.push_back({d, "ext.os-123.en.forced.vtt"});
  }
  {
    StemDesc d;
    d.kind = "sub";
    d.lang = "fr";
    d.codec = "ass";
    d.pass = -1;
    d.info.track = -1;
    d.info.sdh = true;
    d.info.subKind = "ass";
    // The title holds a flag word and a language code. Behind "~", and with its dot escaped, it
    // sets neither, so forced stays false.
    d.info.title = "Forced.fr";
    d.extKey = "file-ba7816bf8f01";
    d.ext = "ass";
    out.push_back({d, "ext.file-ba7816bf8f01.fr.sdh.~Forced%2Efr.ass"});
  }
  {
    StemDesc d;
    d.kind = "sub";
    d.lang = "de";
    d.codec = "vtt";
    d.pass = -1;
    d.info.track = -1;
    // No token says machine. The "tr-" at the start of the key is what marks the subtitle as a
    // translation when the name is read.
    d.info.machine = true;
    d.info.subKind = "vtt";
    d.extKey = "tr-de";
    d.ext = "vtt";
    out.push_back({d, "ext.tr-de.de.vtt"});
  }
  return out;
}

TEST(StoredNames, NamesAreWrittenAndReadBack) {
  for (const auto& [desc, want] : namedExamples()) {
    EXPECT_EQ(desc.name(), want);
    auto back = server::parseStemName(want);
    ASSERT_TRUE(back) << want;
    // Comparing whole descriptions catches a member that is lost or wrongly filled in reading,
    // even when writing it again would give the same name.
    EXPECT_EQ(*back, desc) << want;
    EXPECT_EQ(back->name(), want);
  }
}

TEST(StoredNames, TextsThatAreNoStemName) {
  const char* cases[] = {
      "p0.video.1080p.avc1.8b.sdr.crf20.5000k.e0.@default@1.mp4",  // passes count from 1
      "p1.video.0p.avc1.8b.sdr.@default@1.mp4",                   // no height
      "p1.video.1080p..8b.sdr.@default@1.mp4",                    // no codec
      "p1.video.1080p.avc1.@default@1.mp4",                       // too few tokens
      "p1.video.1080p.avc1.8b.sdr.@default@1.mkv",                // a rendition is an mp4
      "p1.audio.t1.en.aac.0ch.128k.@default@1.mp4",               // no channels
      "p1.sub.t2.en.@default@1.srt",                              // subtitles are vtt, ass or pack
      "ext.os-1.en.srt",
      "ext.os-1.vtt",  // an external name needs its language
      "p1.trick.@default@1.jpg",
      "p1.mystery.@default@1.mp4",
      "px.video.1080p.avc1.8b.@d@1.mp4",
      "p99999999999.trick.@d@1.pack",  // a pass number that does not fit
      "novideo",
      ".vtt",
      "p1.mp4",
  };
  // A refused text gives an empty result and not a partly filled description.
  for (const char* c : cases) EXPECT_FALSE(server::parseStemName(c)) << c;
}

TEST(StoredNames, ReadingIsLenientWithinAName) {
  // Unknown tokens are passed over, "force-" tokens ignored, and each numeric token must match
  // as a whole to count.
  auto v = server::parseStemName("p3.video.720p.avc1.8b.force-sw.crf2x.900k.e1.hlg.@p@1.mp4");
  ASSERT_TRUE(v);
  // The token p3 is pass 2, counted from 0.
  EXPECT_EQ(v->pass, 2);
  EXPECT_EQ(v->dynamic, "hlg");
  // "crf2x" is not a number after crf, so the value stays 0 and the token is taken as the
  // encoder's name instead.
  EXPECT_EQ(v->info.rung->crf, 0);
  EXPECT_EQ(v->info.encoder, "crf2x");
  EXPECT_EQ(v->info.rung->maxKbps, 900);
  // The profile is the last "@" field after the kind; a missing one reads empty.
  auto t = server::parseStemName("p1.trick.@a.@b%2Ec.pack");
  ASSERT_TRUE(t);
  // Of the two fields "@a" and "@b%2Ec" the later one counts, and it is unescaped after the fields
  // are split.
  EXPECT_EQ(t->profile, "b.c");
  EXPECT_EQ(server::parseStemName("p1.trick.pack")->profile, "");
  auto o = server::parseStemName("p1.original.t4.video.und.pack");
  ASSERT_TRUE(o);
  // Without a container of its own in the name, an original takes its extension for it.
  EXPECT_EQ(o->info.container, "pack");
  EXPECT_EQ(o->info.track, 4);
}

TEST(StoredNames, Escaping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"pt-BR", "pt-BR"},
      {"mp4a.40.2", "mp4a%2E40%2E2"},
      {"a/b\\c", "a%2Fb%5Cc"},
      {"keep-_~$&+:=@", "keep-_~$&+:=@"},
      {"été 100%", "%C3%A9t%C3%A9%20100%25"},
      {"", ""},
  };
  // Escaping works on bytes: "é" is two bytes in UTF-8 and becomes %C3%A9. Each row is also read
  // back, so the two functions are checked as inverses.
  for (auto& c : cases) {
    EXPECT_EQ(server::esc(c.in), c.out) << c.in;
    EXPECT_EQ(server::unesc(c.out), c.in) << c.out;
  }
  // A plus sign stays a plus sign; it does not stand for a space as it does in a form's query.
  EXPECT_EQ(server::unesc("a+b"), "a+b");
  // One bad escape leaves the whole text as it is, even the valid %41 at its end.
  EXPECT_EQ(server::unesc("bad%zzescape%41"), "bad%zzescape%41");  // malformed: unchanged
  EXPECT_EQ(server::unesc("cut%4"), "cut%4");
  EXPECT_EQ(server::unesc("%2e%2E"), "..");
}

TEST(StoredNames, TitleTokens) {
  // The first 60 code points of the title, escaped.
  std::string title;
  // Letters of one and two bytes alternate, so 60 code points take 30 + 60 = 90 bytes. A cut
  // counted in bytes would keep fewer letters.
  for (int i = 0; i < 100; ++i) title += (i % 2 ? "é" : "a");
  StemDesc d;
  d.kind = "sub";
  d.lang = "fr";
  d.info.title = title;
  d.ext = "vtt";
  std::string first60;
  for (int i = 0; i < 60; ++i) first60 += (i % 2 ? "é" : "a");
  // An empty profile still writes its "@" field, and the unset pass and track give p1 and t0.
  EXPECT_EQ(d.name(), "p1.sub.t0.fr.~" + server::esc(first60) + ".@.vtt");
  EXPECT_EQ(server::parseStemName(d.name())->info.title, first60);

  // External subtitles from OpenSubtitles or a translation never carry their title.
  for (const char* key : {"os-77", "tr-en"}) {
    // Setting the key turns the same description into an external name: pass, track and profile
    // go, and for these two kinds of key the title goes as well.
    d.extKey = key;
    EXPECT_EQ(d.name(), std::string("ext.") + key + ".fr.vtt");
  }
  d.extKey = "file-0123456789ab";
  d.info.title = "Beside";
  EXPECT_EQ(d.name(), "ext.file-0123456789ab.fr.~Beside.vtt");
}

TEST(StoredNames, ExternalKeys) {
  EXPECT_EQ(server::shortHash("abc"), "ba7816bf8f01");  // SHA-256 of "abc" begins ba7816bf8f01…
  // The origin chooses the prefix and the id follows it, escaped. Without an id, an OpenSubtitles
  // file is keyed like a plain file. Such a key hashes only the last part of the path:
  // /media/films/abc gives the hash of "abc", so the same file name in another folder gives the
  // same key.
  struct Case {
    const char* origin;
    const char* id;
    const char* key;
  } cases[] = {
      {"opensubtitles", "123", "os-123"}, {"translation", "de.2", "tr-de%2E2"}, {"ocr", "7", "ocr-7"},
      {"transcription", "3", "stt-3"},    {"opensubtitles", "", "file-ba7816bf8f01"}, {"file", "x", "file-ba7816bf8f01"},
  };
  for (auto& c : cases) EXPECT_EQ(server::extKeyOf(c.origin, c.id, "/media/films/abc"), c.key) << c.origin << c.id;
}

TEST(StoredNames, StemInfoJSON) {
  server::StemInfo empty;
  // Empty members are left out, but the track is written even at 0.
  EXPECT_EQ(base::dumpJSON(base::Json(empty)), R"({"track":0})");
  server::StemInfo s;
  s.rung = rung(720, "avc1", 8, false, 21, 3000, 0);
  // The light flag is set here and appears in the text, while the fixture's audio record further
  // down has none and reads back without it.
  s.audio = norm::AudioRung{"aac", 2, 128, 0, true};
  s.encoder = "libx264";
  s.title = "T";
  s.forced = s.sdh = s.isDefault = s.night = s.machine = true;
  s.subKind = "vtt";
  s.srcCodec = "subrip";
  s.container = "mkv";
  s.origKind = "audio";
  s.forAudio = 2;
  s.track = 4;
  std::string text = base::dumpJSON(base::Json(s));
  // This text is kept in the info column of a stem row, so its member names and their order are
  // compared exactly.
  EXPECT_EQ(text,
            R"({"rung":{"height":720,"codec":"avc1","bits":8,"hdr":false,"crf":21,"max_kbps":3000},)"
            R"("audio":{"codec":"aac","channels":2,"kbps":128,"min_source":0,"light":true},"encoder":"libx264",)"
            R"("title":"T","forced":true,"sdh":true,"default":true,"night":true,"sub_kind":"vtt","src_codec":"subrip",)"
            R"("container":"mkv","orig_kind":"audio","machine":true,"for_audio":2,"track":4})");
  server::StemInfo back;
  from_json(*base::parseJSON(text), back);
  EXPECT_EQ(back, s);
  // A stored rung without bits reads 0 bits; members of the wrong type are passed over.
  server::StemInfo odd;
  from_json(*base::parseJSON(R"({"rung":{"height":480},"title":5,"track":"x","forced":true})"), odd);
  // Missing bits stay 0 and are not filled in with a usual depth such as 8.
  EXPECT_EQ(odd.rung->bits, 0);
  EXPECT_EQ(odd.title, "");
  EXPECT_TRUE(odd.forced);
}

TEST(StoredNames, SourceJSON) {
  // The last two members are JSON texts themselves. They are parsed and written again with the
  // indentation of the whole, not put in as strings.
  server::SourceInfo s{"Films/A (2001).mkv", 1234, 5421.5, R"([{"start":0,"end":1.5}])", R"(["Intro"])"};
  EXPECT_EQ(*server::sourceInfoJSON(s),
            "{\n  \"source\": \"Films/A (2001).mkv\",\n  \"size\": 1234,\n  \"duration\": 5421.5,\n"
            "  \"chapters\": [\n    {\n      \"start\": 0,\n      \"end\": 1.5\n    }\n  ],\n"
            "  \"chapter_names\": [\n    \"Intro\"\n  ]\n}");
  EXPECT_EQ(*server::sourceInfoJSON({"x<y>.mkv", 0, 0, "null", ""}), "{\n  \"source\": \"x\\u003cy\\u003e.mkv\"\n}");
  // Chapters that do not parse make the whole result empty, so no half-filled text comes back.
  EXPECT_FALSE(server::sourceInfoJSON({"x.mkv", 0, 0, "{broken", ""}));
}

// ---- canonicalize over real files ------------------------------------------------------------

class Canonical : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    store = dir.path / "store";
    fs::create_directories(store);
    storeID = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 1, 0)", store.string());
    // The size of 777 here, and the path and duration of the media row below, are what source.json
    // is expected to show.
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 777, 0)", fp);
    mediaID = exec("INSERT INTO media(fp, rel_path, duration, created_at, updated_at) VALUES (?, 'Films/A.mkv', 60, 0, 0)", fp);
  }
  std::string media() const { return "media/" + fp + "/"; }
  // A stem row and its file (holding its own path as content).
  int64_t stem(const std::string& rel, const std::string& kind, const std::string& info, const std::string& lang = "",
               int pass = 0) {
    // The content is the file's first path, which stays readable after the file has moved.
    write(rel, rel);
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, lang, codec, profile, info, created_at) "
                "VALUES (?, ?, ?, ?, ?, 1, ?, 'aac', 'default@1', ?, 0)",
                mediaID, kind, pass, storeID, rel, lang, info);
  }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((store / rel).parent_path());
    std::ofstream(store / rel) << content;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(store / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string pathOf(int64_t id) {
    std::string p;
    EXPECT_TRUE(app.db->queryRow("SELECT path FROM stems WHERE id = ?", id).scan(p));
    return p;
  }

  fs::path store;
  int64_t storeID = 0, mediaID = 0;
  // The fingerprint has 40 hexadecimal digits; canonicalize leaves a media with any other form
  // alone.
  std::string fp = "0123456789abcdef0123456789abcdef01234567";
  const std::string audio = R"({"audio":{"codec":"aac","channels":2,"kbps":128,"min_source":0},"track":1})";
  // This is the name of the record above for an English row. The profile comes from the row that
  // stem inserts, not from the record.
  const std::string audioName = "p1.audio.t1.en.aac.2ch.128k.@default@1.mp4";
};

TEST_F(Canonical, EqualDescriptionsGetTheNameAndItsDuplicateForm) {
  // The pass folder lies inside the media folder, so both files have to move one level up.
  std::string pass = media() + ".p1-1700000000/";
  int64_t a = stem(pass + "a.mp4", "audio", audio, "en");
  int64_t b = stem(pass + "b.mp4", "audio", audio, "en");
  server::canonicalize(app, mediaID);
  EXPECT_EQ(pathOf(a), media() + audioName);
  // The stem with the lower id gets the plain name. The other adds dup and its own row id, which
  // keeps the name unique however many stems are equal.
  EXPECT_EQ(pathOf(b), media() + "p1.audio.t1.en.aac.2ch.128k.@default@1.dup" + std::to_string(b) + ".mp4");
  EXPECT_EQ(read(pathOf(a)), pass + "a.mp4");
  EXPECT_EQ(read(pathOf(b)), pass + "b.mp4");
  EXPECT_FALSE(fs::exists(store / pass)) << "the emptied pass folder goes";
  EXPECT_TRUE(fs::exists(store / "media" / fp));
  EXPECT_EQ(read(media() + "source.json"), "{\n  \"source\": \"Films/A.mkv\",\n  \"size\": 777,\n  \"duration\": 60\n}");
}

// Every name canonicalize gives reads back as what the row says: also an audio row whose
// record holds no rung (named by the row's codec and channels) and a track kept in its
// codec's own file.
TEST_F(Canonical, TheNamesGivenReadBack) {
  int64_t bare = stem(media() + "x.aac", "audio", R"({"track":0})", "fr");
  // The record of this row has no rung, so the 6 channels have to come from here. The unknown
  // bitrate is written as 0k.
  exec("UPDATE stems SET channels = 6 WHERE id = ?", bare);
  int64_t rung = stem(media() + "y.mp4", "audio", audio, "en");
  int64_t kept = stem(media() + "z.ac3", "audio", R"({"audio":{"codec":"ac3","channels":6,"kbps":448},"track":2})");
  server::canonicalize(app, mediaID);
  EXPECT_EQ(pathOf(bare), media() + "p1.audio.t0.fr.aac.6ch.0k.@default@1.aac");
  for (int64_t id : {bare, rung, kept}) {
    const std::string name = fs::path(pathOf(id)).filename().string();
    auto back = server::parseStemName(name);
    ASSERT_TRUE(back) << name;
    EXPECT_EQ(back->kind, "audio") << name;
    // Writing the parsed name again gives the same text, so nothing in it was passed over or
    // changed.
    EXPECT_EQ(back->name(), name);
  }
  EXPECT_EQ(server::parseStemName(fs::path(pathOf(bare)).filename().string())->channels, 6);
}

TEST_F(Canonical, SwappedNamesPassThroughMovingNames) {
  std::string en = media() + audioName;
  std::string fr = media() + "p1.audio.t1.fr.aac.2ch.128k.@default@1.mp4";
  // Each file holds the name the other one needs. Renaming either straight to its target would
  // overwrite the other, so a file has to step aside under a moving name first.
  int64_t a = stem(en, "audio", audio, "fr");  // holds the English name, is French now
  int64_t b = stem(fr, "audio", audio, "en");
  server::canonicalize(app, mediaID);
  EXPECT_EQ(pathOf(a), fr);
  EXPECT_EQ(pathOf(b), en);
  // The French name now holds the file that was first written under the English one: the files
  // moved, not just the paths in the rows.
  EXPECT_EQ(read(fr), en);
  EXPECT_EQ(read(en), fr);
  for (auto& e : fs::directory_iterator(store / "media" / fp))
    EXPECT_EQ(e.path().filename().string().find(".moving"), std::string::npos) << e.path();
}

TEST_F(Canonical, ForeignFilesAreNeverOverwritten) {
  // No row belongs to this file, so its name is taken although the database knows nothing of it.
  write(media() + audioName, "stray copy");
  int64_t a = stem(media() + "x.mp4", "audio", audio, "en");
  server::canonicalize(app, mediaID);
  std::string dup = media() + "p1.audio.t1.en.aac.2ch.128k.@default@1.dup" + std::to_string(a) + ".mp4";
  EXPECT_EQ(pathOf(a), dup);
  EXPECT_EQ(read(media() + audioName), "stray copy");

  // With the duplicate form taken as well, the stem stays where it is.
  int64_t b = stem(media() + "y.mp4", "audio", audio, "en");
  write(media() + "p1.audio.t1.en.aac.2ch.128k.@default@1.dup" + std::to_string(b) + ".mp4", "another stray");
  server::canonicalize(app, mediaID);
  // Both names for this stem are taken by files without rows. It keeps its old path, and the row
  // still points at a file that exists.
  EXPECT_EQ(pathOf(b), media() + "y.mp4");
  EXPECT_EQ(pathOf(a), dup);
}

TEST_F(Canonical, AFileInPlaceIsLeftAndSourceJSONFollowsTheRow) {
  int64_t a = stem(media() + audioName, "audio", audio, "en");
  write(media() + "source.json", "old");
  // The inode is compared because a copy put in the file's place could have the same path and
  // content but would be another inode.
  struct stat before {};
  ASSERT_EQ(::stat((store / (media() + audioName)).c_str(), &before), 0);
  server::canonicalize(app, mediaID);
  EXPECT_EQ(pathOf(a), media() + audioName);
  struct stat after {};
  ASSERT_EQ(::stat((store / (media() + audioName)).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The old text was no JSON object, so an opening brace shows that the file was written anew.
  EXPECT_EQ(read(media() + "source.json").substr(0, 1), "{");
}

TEST_F(Canonical, ExternalStemsKeepTheirKeyAndUnreadableMediaAreLeftAlone) {
  int64_t sub = exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES (?, 'file', '/src/A.en.srt', 'en', 0)", fp);
  // A file once named with a key keeps it although the row's path (and so its hash) changed.
  std::string keyed = media() + "ext.file-aaaaaaaaaaaa.en.vtt";
  write(keyed, "sub");
  // The record says forced, which the file's name does not yet show. A rename is therefore due,
  // and only the key in the old name is carried over.
  int64_t s = exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, lang, codec, origin, ext_sub, info, created_at) "
                   "VALUES (?, 'sub', -1, ?, ?, 1, 'en', 'vtt', 'external', ?, '{\"forced\":true,\"track\":-1}', 0)",
                   mediaID, storeID, keyed, sub);
  server::canonicalize(app, mediaID);
  EXPECT_EQ(pathOf(s), media() + "ext.file-aaaaaaaaaaaa.en.forced.vtt");

  // A media whose fingerprint is not 40 hexadecimal digits is not touched.
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('short', 1, 0)");
  int64_t m2 = exec("INSERT INTO media(fp, created_at, updated_at) VALUES ('short', 0, 0)");
  write("loose/a.pack", "x");
  int64_t st = exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, info, created_at) "
                    "VALUES (?, 'trick', 0, ?, 'loose/a.pack', 1, NULL, 0)",
                    m2, storeID);
  server::canonicalize(app, m2);
  // The fingerprint "short" is refused before any move, so even a file far from a media folder
  // stays there.
  EXPECT_EQ(pathOf(st), "loose/a.pack");
}

// A media folder that cannot be made (a file holds its name) leaves the stem where it was,
// its row unchanged, for a later call to try again.
TEST_F(Canonical, AStemWhoseFolderCannotBeMadeStaysWhereItWas) {
  int64_t a = stem("old/" + audioName, "audio", audio, "en");
  // With a plain file in its place the folder cannot be created, and the move fails before the
  // stem's file is touched.
  write("media/" + fp, "a file where the media folder should be");
  server::canonicalize(app, mediaID);
  EXPECT_EQ(pathOf(a), "old/" + audioName);
  EXPECT_EQ(read("old/" + audioName), "old/" + audioName);
  fs::remove(store / "media" / fp);
  // With the obstacle gone the same call succeeds, so the failed one left nothing behind that
  // stops a later attempt.
  server::canonicalize(app, mediaID);
  EXPECT_EQ(pathOf(a), media() + audioName);
}

TEST_F(Canonical, SettleLayoutFindsFilesOutsideTheirFolder) {
  // One file in a pass folder is enough for settleLayout to pick this media.
  int64_t inPass = stem(media() + ".p1-5/a.mp4", "audio", audio, "en");
  server::settleLayout(app);
  EXPECT_EQ(pathOf(inPass), media() + audioName);

  // A second media whose files already lie in place is left as it is.
  std::string fp2(40, 'b');
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp2);
  int64_t m2 = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp2);
  std::string placed = "media/" + fp2 + "/p1.trick.@default@1.pack";
  write(placed, "t");
  exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, profile, created_at) VALUES (?, 'trick', 0, ?, ?, 1, 'default@1', 0)",
       m2, storeID, placed);
  server::settleLayout(app);
  // canonicalize writes source.json for a media it works on, as the tests above show, so its
  // absence means this one was passed over.
  EXPECT_FALSE(fs::exists(store / "media" / fp2 / "source.json")) << "a media in place is not canonicalized";
}

}  // namespace

namespace {

// The job runner's start settles every media whose files lie outside their folder.
TEST(StoredNamesAtStart, TheRunnersStartSettlesTheLayout) {
  // Declared before the app, so the folder is destroyed after it and the store outlives the
  // running server.
  dbtest::TempDir dir;
  fs::path store = dir.path / "store";
  std::string fp(40, 'c');
  std::string loose = "media/" + fp + "/.p1-1/t.pack";
  fs::create_directories((store / loose).parent_path());
  std::ofstream(store / loose) << "pack";
  brindel::testing::TempApp t{"storednames", {.clock = &base::realClock()}};
  {
    ASSERT_TRUE(t.app);
    auto& d = *t.app->db;
    ASSERT_TRUE(d.exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, ?, 1, 0)", store.string()));
    ASSERT_TRUE(d.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp));
    ASSERT_TRUE(d.exec("INSERT INTO media(id, fp, created_at, updated_at) VALUES (1, ?, 0, 0)", fp));
    ASSERT_TRUE(d.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, profile, created_at) "
                       "VALUES (1, 'trick', 0, 1, ?, 1, 'default@1', 0)",
                       loose));
    // The rows are written through a first opening and the app is closed again, so the start below
    // meets them as data from an earlier run.
    t.close();
  }
  t.open();
  ASSERT_TRUE(t.app);
  // No call to settleLayout stands in this test; the move checked below comes from the start
  // alone.
  server::start(*t.app);
  std::string path;
  EXPECT_TRUE(t.app->db->queryRow("SELECT path FROM stems").scan(path));
  EXPECT_EQ(path, "media/" + fp + "/p1.trick.@default@1.pack");
  // Row and file are checked apart, because a path changed in the database alone would pass the
  // check above.
  EXPECT_TRUE(fs::exists(store / path));
  EXPECT_FALSE(fs::exists(store / "media" / fp / ".p1-1"));
}

}  // namespace
