// Track previews and the administrator's track routes: which stem a key reads, what a
// preview keeps of its cues, the byte limit, stored paths that leave their store, and the
// routes' bodies, answers and refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/api.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/accounts/users.h"
#include "server/subs/trackapi.h"
#include "subs/fixture.h"
#include "subs/vtt.h"

namespace substest {
namespace {

// Checks track previews and the administrator's track routes on a small app fixture. SetUp stores
// the probe below and registers the routes on a mux; a test then writes stems into the store and
// asks for them by key. A key is s and a stream index of this probe, or x and the id of an
// external row. The helpers texts and refusal call trackPreview directly, while serve sends a
// request through the mux, so the same rules are seen as values and as JSON. The stems have to be
// in place before a key is read.
const char* kTextProbe = R"({"format":{},"streams":[{"index":0,"codec_type":"video"},{"index":1,"codec_type":"audio"},
  {"index":2,"codec_type":"subtitle","codec_name":"subrip"},{"index":3,"codec_type":"subtitle","codec_name":"ass"}]})";

// Cue i starts at second i and lasts half a second, so the at of a preview line is the text's
// index in the list: the third text starts at 2. The texts go in raw, so a caller escapes its own
// markup.
std::string vtt(const std::vector<std::string>& texts) {
  std::string out = "WEBVTT\n\n";
  for (size_t i = 0; i < texts.size(); ++i)
    out += subs::timing(double(i), double(i) + 0.5) + "\n" + texts[i] + "\n\n";
  return out;
}

class TrackAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.app);
    f.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", kFP, kTextProbe);
    server::apiTrackLang(*f.app, mux);
  }
  // A WebVTT stem of the source stream (or of the row) holding the text.
  int64_t textStem(int track, const std::string& body, int64_t ext = 0) {
    // An ext of 0 means no external row; with any other value the stem belongs to that row and the
    // track argument is ignored.
    const int64_t id = ext ? f.stem({.origin = "external", .extSub = ext}) : f.stem({.track = track});
    // The fixture chooses the stem's path, relative to the store, so it is read back before the
    // file can be written where the preview will look.
    f.put(f.storeDir + "/" + f.value<std::string>("SELECT path FROM stems WHERE id = ?", id), body);
    return id;
  }
  // A refusal is recorded as a failure here and then gives an empty list, so a test that expects
  // no lines still fails when the key was refused.
  std::vector<std::string> texts(const std::string& key) {
    auto lines = server::trackPreview(*f.app, f.media, key, 8);
    EXPECT_TRUE(lines) << key << ": " << (lines ? "" : lines.error().message());
    std::vector<std::string> out;
    if (lines)
      for (const auto& l : *lines) out.push_back(l.text);
    return out;
  }
  // A preview that succeeds gives the word answered, which equals no refusal, and an error without
  // an API status gives its bare message.
  std::string refusal(const std::string& key) {
    auto lines = server::trackPreview(*f.app, f.media, key, 8);
    if (lines) return "answered";
    auto a = http::asApiError(lines.error());
    return a ? std::to_string(a->status) + " " + a->msg : lines.error().message();
  }
  // The request as an administrator sends it: status and body.
  std::pair<int, std::string> serve(const std::string& method, const std::string& target, const std::string& body = "") {
    return serveAdmin(mux, method, target, body);
  }
  std::string media() const { return "/api/admin/media/" + std::to_string(f.media); }

  SubsApp f;
  // Declared after f and so destroyed before it, since the routes were registered with the app
  // that f holds.
  http::Mux mux;
};

TEST_F(TrackAPI, PreviewTakesTheKeysFirstTextStemAndItsTextLines) {
  // Eleven cues: the first two have no text once their tags are gone and do not count towards the
  // limit, so the eight lines run from One to 8 and the cue 9 is cut.
  textStem(2, vtt({"<i></i>", "<b> </b>", "One", "Two &amp; a <i>half</i>", "Three", "4", "5", "6", "7", "8", "9"}));
  textStem(2, vtt({"a later stem of the stream"}));
  textStem(3, vtt({"first", "second", "&lt;script&gt;alert(1)&lt;/script&gt;"}));
  const int64_t row = f.row({.path = f.sourceFile("film.srt")});
  textStem(0, vtt({"from the file"}), row);
  f.stem({.codec = "img", .track = 1});

  EXPECT_EQ(texts("s2"), (std::vector<std::string>{"One", "Two & a half", "Three", "4", "5", "6", "7", "8"}))
      << "cues of markup alone are passed over, eight lines at most";
  EXPECT_EQ(texts("s3"), (std::vector<std::string>{"first", "second", "<script>alert(1)</script>"}));
  EXPECT_EQ(texts("x" + std::to_string(row)), std::vector<std::string>{"from the file"});
  EXPECT_EQ(texts("s1"), std::vector<std::string>{}) << "a picture track has no preview";
  // A well-formed key without a text stem is answered with an empty list, even when no such row
  // exists; the malformed keys below are refused instead.
  EXPECT_EQ(texts("x999"), std::vector<std::string>{});
  // With a limit of 2 the third cue, the escaped script, is left out.
  auto lines = server::trackPreview(*f.app, f.media, "s3", 2);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<server::PreviewLine>{{0, "first"}, {1, "second"}}));
  for (const char* key : {"t3", "", "s", "3", "sx", "y2"}) EXPECT_EQ(refusal(key), "400 invalid track") << key;
}

TEST_F(TrackAPI, PreviewReadsOnlyTheFirstBytesAndNeverLeavesTheStore) {
  // 300 KiB of cues: only those in the first 262,144 bytes are parsed.
  std::vector<std::string> many;
  // To pass 307,200 bytes, 6,000 cues need a little over 51 bytes each; the text of a four-digit
  // cue is 30 and its timing line and line breaks supply the rest.
  for (int i = 0; i < 6000; ++i) many.push_back("cue number " + std::to_string(i) + " of a long film");
  const std::string big = vtt(many);
  ASSERT_GT(big.size(), 300u * 1024);
  textStem(2, big);
  auto head = server::trackText(*f.app, f.media, "s2", server::kPreviewBytes);
  ASSERT_TRUE(head);
  // The expected count comes from the parser run on the same prefix, so it holds wherever the
  // limit happens to cut a cue.
  EXPECT_EQ(head->cues.size(), subs::parseVTTText(big.substr(0, server::kPreviewBytes)).cues.size());
  EXPECT_LT(head->cues.size(), many.size());

  // Stored paths that leave the store name a file that exists beside it: never opened.
  f.put(f.tmp.file("secret.vtt"), vtt({"outside the store"}));
  const int64_t up = f.stem({.track = 3});
  // A relative path that climbs out of the store. Its target exists and holds a valid cue, so a
  // preview that followed the path would show up as answered.
  f.exec("UPDATE stems SET path = '../../secret.vtt' WHERE id = ?", up);
  EXPECT_EQ(refusal("s3"), "503 store unavailable");
  // The same file by its absolute path, which must not replace the store directory when the two
  // are joined.
  f.exec("UPDATE stems SET path = ? WHERE id = ?", f.tmp.file("secret.vtt"), up);
  EXPECT_EQ(refusal("s3"), "503 store unavailable");
  f.exec("UPDATE stems SET path = 'media/gone.vtt' WHERE id = ?", up);
  EXPECT_EQ(refusal("s3"), "503 store unavailable") << "a file that is gone";
}

// Tags are dropped before character references are decoded; in the other order the escaped script
// would become a tag and vanish. Outer blanks go, a no-break space among them, line breaks inside
// the cue stay, and a less-than sign that opens no tag is kept.
TEST(CueText, PlainTextOfACue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<i>Hello</i>", "Hello"},
      {"<v Roger>Where?</v>\n<c.yellow>Here</c>", "Where?\nHere"},
      {"  &amp;  ", "&"},
      {"&nbsp;<i></i>", ""},
      {"caf&eacute; &#233;t&#xE9;", "caf\u00e9 \u00e9t\u00e9"},
      {"&lt;script&gt;", "<script>"},  // data: the page shows it as text
      {"a < b", "a < b"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::cueText({.text = c.in}), c.want) << c.in;
}

TEST_F(TrackAPI, RoutesAnswerTheirBodies) {
  // Ten cues, of which the route answers the first eight, so the escaped last one does not reach
  // the body.
  textStem(2, vtt({"1", "2", "3", "4", "5", "6", "7", "8", "9", "&lt;script&gt;"}));
  // A text cut inside a character by the byte limit still answers valid JSON.
  textStem(3, "WEBVTT\n\n00:00.000 --> 00:01.000\n\xc3\n\n00:01.000 --> 00:02.000\n\xe2\x82\n");
  // The requests share one fixture and run from top to bottom, so accepted changes stay in place
  // for later rows. The broken stem of stream 3 gets one replacement character for each stray
  // byte: one for the first cue, two for the second. Each want leaves out the line feed that ends
  // a body.
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"GET", media() + "/trackpreview?key=s2", "", 200,
       R"([{"at":0,"text":"1"},{"at":1,"text":"2"},{"at":2,"text":"3"},{"at":3,"text":"4"},{"at":4,"text":"5"},)"
       R"({"at":5,"text":"6"},{"at":6,"text":"7"},{"at":7,"text":"8"}])"},
      {"GET", media() + "/trackpreview?key=s3", "", 200, R"([{"at":0,"text":"\ufffd"},{"at":1,"text":"\ufffd\ufffd"}])"},
      {"GET", media() + "/trackpreview?key=s1", "", 200, "[]"},
      {"GET", media() + "/trackpreview", "", 400, R"({"error":"invalid track"})"},
      {"GET", media() + "/trackpreview?key=t3", "", 400, R"({"error":"invalid track"})"},
      {"PUT", media() + "/tracklang", R"({"key":"s2","lang":"mul"})", 400, R"({"error":"unknown language"})"},
      {"PUT", media() + "/tracklang", R"({"key":"s1","lang":"fr"})", 200, R"({"ok":true})"},
      {"PUT", media() + "/tracklang", R"({"key":"s1","lang":5})", 400, R"({"error":"invalid request: lang must be a string"})"},
      {"PUT", media() + "/tracklang", "[1]", 400, R"({"error":"invalid request: the body must be a JSON object"})"},
      {"PUT", "/api/admin/media/nonsense/tracklang", R"({"key":"s1","lang":"fr"})", 404, R"({"error":"not found"})"},
      {"PUT", media() + "/trackforced", R"({"key":"s1","forced":true})", 400, R"({"error":"invalid track"})"},
      {"PUT", media() + "/trackforced", R"({"key":"s2","forced":true})", 200, R"({"ok":true})"},
      {"PUT", media() + "/trackcommentary", R"({"key":"s1","commentary":true})", 200, R"({"ok":true})"},
      {"PUT", media() + "/trackcommentary", R"({"key":"s0","commentary":true})", 400, R"({"error":"invalid track"})"},
      {"POST", "/api/admin/tracklang", R"({"ids":[999999],"kind":"video","lang":"fr"})", 400,
       R"({"error":"invalid track kind"})"},
      {"POST", "/api/admin/tracklang", R"({"ids":[1],"kind":"audio","lang":"fr","dry":true})", 200, R"({"done":0})"},
      {"POST", "/api/admin/tracklang", R"({"ids":"1"})", 400,
       R"({"error":"invalid request: ids must be a list of media ids"})"},
  };
  for (const auto& c : cases) {
    auto [status, body] = serve(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.target << " " << c.body << ": " << body;
    EXPECT_EQ(body, c.want + "\n") << c.method << " " << c.target << " " << c.body;
  }
  // The later requests for s1 with a bad value were refused and left the accepted language as it
  // was.
  EXPECT_EQ(f.value<std::string>("SELECT lang FROM track_langs WHERE stream = 1"), "fr");
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs'"), 1) << "the forced subtitle queued it";
}

TEST_F(TrackAPI, APreviewOfMarkupIsEscapedData) {
  // All nine cues have text, so the escaped one is followed by a second entry and the check can
  // include the start of it.
  std::vector<std::string> cues(9, "filler");
  cues[0] = "&lt;script&gt;alert(1)&lt;/script&gt;";
  textStem(2, vtt(cues));
  auto [status, body] = serve("GET", media() + "/trackpreview?key=s2");
  EXPECT_EQ(status, 200);
  // The angle brackets are written as unicode escapes: a JSON reader gets the same text back, but
  // the raw body holds no tag.
  EXPECT_TRUE(body.starts_with(R"([{"at":0,"text":"\u003cscript\u003ealert(1)\u003c/script\u003e"},{"at":1,)"))
      << body;
}

TEST_F(TrackAPI, DryBulkNamingChangesNothing) {
  // An audio stem counts its position among the audio streams, so 0 is stream 1 of the probe,
  // while a subtitle stem carries the stream index itself. An empty language and und both count as
  // unnamed.
  f.stem({.kind = "audio", .lang = "", .codec = "aac", .track = 0});
  f.stem({.lang = "und", .track = 2});
  // The media is listed twice and must still be counted once: done is 1 for audio alone, and 2
  // without a kind, when the subtitle joins it.
  const std::string ids = "[" + std::to_string(f.media) + "," + std::to_string(f.media) + "]";
  auto [status, body] = serve("POST", "/api/admin/tracklang", R"({"ids":)" + ids + R"(,"kind":"audio","lang":"fr","dry":true})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{\"done\":1}\n");
  std::tie(status, body) = serve("POST", "/api/admin/tracklang", R"({"ids":)" + ids + R"(,"lang":"fr","dry":true})");
  EXPECT_EQ(body, "{\"done\":2}\n");
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM track_langs"), 0);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM stems WHERE lang = 'fr'"), 0);
}

}  // namespace
}  // namespace substest
