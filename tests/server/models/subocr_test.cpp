// Reading picture subtitles: the job on an App made by New with a vision model on 127.0.0.1
// that answers by picture hash. What it sends and makes (cues in picture order timed by the
// pictures, the row of origin "ocr"), the tenth rule, resuming with the pictures not read,
// the cases that end with nothing made, and packs whose header points where it must not.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "norm/substage.h"
#include "server/models/detail/subocr.h"
#include "server/models/visionfake.h"
#include "subs/bitmap.h"
#include "subs/fixture.h"
#include "subs/read.h"
#include "subs/vtt.h"
#include "support/envvar.h"
#include "server/models/fixture.h"

namespace brindel::ocrtest {
namespace {

using substest::kFP;
namespace fs = std::filesystem;

// Picture i: a small box of its own size and colour.
subs::ImageEvent picture(int i) {
  // Width and height together name i: i % 11 goes into the width and i / 11 into the height, so no
  // two pictures share a size. Picture 30 is 38 × 14, picture 24 is 32 × 14. The model is taught
  // its answers by hash, so two equal pictures would share one answer and hide a mix-up.
  subs::Picture p(30 + i % 11, 12 + i / 11);
  p.fill(p.bounds(), subs::RGBA{uint8_t(40 + i), uint8_t(200 - i), 90, 255});
  subs::ImageEvent e;
  // Each picture starts ten seconds after the one before and ends before the next begins. Picture
  // 2 runs from 21 to 23.5, so a cue's time tells which picture it came from.
  e.start = 10.0 * i + 1;
  e.end = 10.0 * i + 3.5;
  e.X = i % 2 ? 0.1 : 0.3;
  e.Y = i % 3 ? 0.8 : 0.05;
  e.W = 0.4;
  e.H = 0.1;
  e.png = subs::encodePNG(p, p.bounds()).value();
  return e;
}

// The hash the vision model sees of a picture: that of its readable form.
std::string seen(const subs::ImageEvent& e) { return server::contentHash(subs::readable(e.png).value()); }

// A pack as the bytes say: signature, header length, header, then the data.
std::string rawPack(const std::string& header, const std::string& data) {
  std::string s = "BRDLPK01";
  // Network order, so that copying the four bytes as they lie in memory gives a big-endian length
  // on every host. The header is not checked against the data, which lets a test write offsets and
  // sizes that are wrong.
  const uint32_t n = htonl(uint32_t(header.size()));
  s.append(reinterpret_cast<const char*>(&n), 4);
  return s + header + data;
}

// Holds an App, a fake model service and the log lines of one test. A test calls track() to store
// a pack and teach the model its texts, runs the job "subocr" with the stream number as its
// argument, then looks at the file, the tables and the requests. The member order matters: vision
// keeps to the service it is built on, so fake has to be declared before it.
class SubOCR : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // app.
    ASSERT_NE(f.app, nullptr);
    logged.start(nullptr);
    model(true);
  }
  // Replaces the whole "ai" setting. With false the provider stays set up and only the "ocr" model
  // is absent, so a failure then comes from the model choice and not from the provider.
  void model(bool on) {
    base::Json ai{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}},
                  {"models", base::Json::object()}};
    if (on) ai["models"]["ocr"] = "vision-1";
    ASSERT_TRUE(db::setSetting(*f.app->db, "ai", ai));
  }
  // The picture track of stream 3 (English, forced) holding n pictures, texts "line <i>" but
  // for the empty ones; its events.
  std::vector<subs::ImageEvent> track(int n, const std::set<int>& empty = {}) {
    std::vector<subs::ImageEvent> events;
    for (int i = 0; i < n; ++i) {
      events.push_back(picture(i));
      // A picture listed in empty is taught no text, and the job then counts it as unread. Texts
      // belong to the hash, so a later call for the same i replaces what was taught before.
      if (!empty.count(i)) vision.read(seen(events.back()), fmt::format("line {}", i));
    }
    f.stem({.lang = "en", .codec = "img", .track = 3, .forced = true, .name = "s3.img"});
    // EXPECT and not ASSERT, as a fatal assertion returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(norm::writeImagePack(f.storeFile("s3.img"), events));
    return events;
  }
  std::string result() const { return f.subsFile(std::string(kFP) + "-ocr-3.vtt"); }
  std::vector<std::string> linesWith(std::string_view text) { return logged.with(text); }

  substest::SubsApp f;
  testsupport::FakeService fake;
  Vision vision{fake};
  models_testing::ConsoleLines logged;
};

TEST_F(SubOCR, ReadsThePicturesIntoCuesTimedByThem) {
  auto events = track(30, {7});
  // A text that tries to add a cue of its own: it stays the text of one cue.
  vision.read(seen(events[2]), "Hello\n\n00:00:01.000 --> 00:00:02.000\nInjected");
  // One unread picture out of 30 is below a tenth, so the job succeeds and simply leaves out that
  // cue.
  ASSERT_TRUE(f.runKind("subocr", "3"));

  auto asked = vision.asked();
  ASSERT_EQ(asked.size(), 2u) << "24 pictures to a request";
  EXPECT_EQ(asked[0].size() + asked[1].size(), 30u);
  for (const auto& seen : fake.requests(Vision::kRoute)) {
    auto sent = base::parseJSON(seen.body);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["reasoning_effort"], "low");
    EXPECT_NE(sent->dump().find("They are in English."), std::string::npos);
    const auto& parts = (*sent)["messages"].back()["content"];
    ASSERT_TRUE(parts.is_array());
    const std::string first = parts[0]["text"].get<std::string>();
    EXPECT_TRUE(first == "id 0:" || first == "id 24:") << first;
    EXPECT_EQ(parts[1]["type"], "image_url");
  }

  auto bytes = fftest::readText(result());
  const subs::VTT vtt = subs::parseVTTText(bytes);
  ASSERT_EQ(vtt.cues.size(), 29u) << bytes;
  // c counts cues and i counts pictures. Picture 7 has no cue, so c stands still there and picture
  // 8 is compared with cue 7.
  size_t c = 0;
  for (int i = 0; i < 30; ++i) {
    if (i == 7) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(vtt.cues[c].timing, subs::imageTiming(events[size_t(i)]));
    // Picture 2 was given the text with a timing line in it. Had that line become a cue, the count
    // above would be 30 and the timings after it would be shifted.
    if (i != 2) {
      EXPECT_EQ(vtt.cues[c].text, fmt::format("line {}", i));
    }
    ++c;
  }
  EXPECT_EQ(vtt.cues[2].times(), (std::pair<double, double>{21, 23.5}));

  // The last two digits are the NULL tests of audio and title, 1 for each that is NULL. Joining
  // with a NULL column gives NULL in SQL, so a missing lang or release would also break the
  // comparison.
  EXPECT_EQ(f.value<std::string>("SELECT origin || ' ' || ext_id || ' ' || lang || ' ' || forced || ' ' || release || "
                                 "' ' || (audio IS NULL) || (title IS NULL) FROM external_subs WHERE path = ?",
                                 result()),
            "ocr 3 en 1 vision-1 11");
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM jobs WHERE kind = 'subs' AND state = 'queued'"), 1);
  EXPECT_FALSE(fs::exists(result() + ".partial.json"));
  auto said = linesWith("subtitles read from their pictures");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("info subtitles "), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("English subtitles read from their pictures by vision-1 (29 cues, 2000 tokens read, 100 written)"),
            std::string::npos)
      << said[0];
  EXPECT_EQ(f.value<std::string>("SELECT usage FROM jobs WHERE kind = 'subocr'"), R"({"in":2000,"out":100})");
}

TEST_F(SubOCR, TheMessagesStyleCarriesThePicturesAndTheTokenLimit) {
  // This provider is set up without a url, so the variable leads it to the fake service. The local
  // name does not hide the namespace in base::Json, because a name before :: is looked up among
  // namespaces and types only.
  testsupport::EnvVar base{"BRINDEL_ANTHROPIC_BASE", fake.base() + "/anthropic/v1"};
  ASSERT_TRUE(db::setSetting(*f.app->db, "ai",
                             base::Json{{"provider", {{"kind", "anthropic"}, {"key", "k"}}}, {"models", {{"ocr", "claude-x"}}}}));
  auto events = track(3);
  ASSERT_TRUE(f.runKind("subocr", "3"));
  ASSERT_EQ(fake.count(Vision::kMessagesRoute), 1u);
  auto sent = base::parseJSON(fake.last(Vision::kMessagesRoute)->body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["max_tokens"], 8000);
  EXPECT_NE((*sent)["system"].dump().find("exactly as it is shown"), std::string::npos);
  const auto& parts = (*sent)["messages"][0]["content"];
  // Part 2i is the id of picture i and part 2i + 1 its image, so parts 2 and 3 belong to picture
  // 1.
  ASSERT_EQ(parts.size(), 6u) << "an id and a picture for each";
  EXPECT_EQ(parts[2]["text"], "id 1:");
  EXPECT_EQ(parts[3]["source"]["media_type"], "image/png");
  const subs::VTT vtt = subs::parseVTTText(fftest::readText(result()));
  ASSERT_EQ(vtt.cues.size(), 3u);
  EXPECT_EQ(vtt.cues[1].text, "line 1");
  EXPECT_EQ(vtt.cues[1].timing, subs::imageTiming(events[1]));
  EXPECT_EQ(f.value<std::string>("SELECT release FROM external_subs WHERE path = ?", result()), "claude-x");
}

TEST_F(SubOCR, MoreThanATenthUnreadFailsAndARerunAsksOnlyForWhatIsMissing) {
  std::set<int> ten;
  // The multiples of 9 from 0 to 81: exactly a tenth of 100, the largest number of unread pictures
  // that still passes.
  for (int i = 0; i < 10; ++i) ten.insert(i * 9);
  track(100, ten);
  ASSERT_TRUE(f.runKind("subocr", "3"));
  EXPECT_EQ(subs::parseVTTText(fftest::readText(result())).cues.size(), 90u);

  // Eleven: the job fails for good, and keeps what it read.
  auto events = track(100, {});
  std::set<int> eleven = ten;
  // 95 is no multiple of 9, so the set really grows to eleven.
  eleven.insert(95);
  for (int i : eleven) vision.read(seen(events[size_t(i)]), "");
  // The run before left its file here; without removing it, the check that a failed run makes none
  // would fail.
  fs::remove(result());
  auto r = f.runKind("subocr", "3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the model could not read 11 pictures out of 100");
  EXPECT_TRUE(fs::exists(result() + ".partial.json"));
  EXPECT_FALSE(fs::exists(result()));

  // The rerun asks only for the eleven.
  vision.forget();
  r = f.runKind("subocr", "3");
  ASSERT_FALSE(r);
  std::vector<int> again;
  for (const auto& r : vision.asked()) again.insert(again.end(), r.begin(), r.end());
  // Sorted because the test does not depend on the order in which the requests were recorded.
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<int>{0, 9, 18, 27, 36, 45, 54, 63, 72, 81, 95}));

  // From nothing, a batch whose answer cannot be read: its 24 pictures count as unread, and
  // the next run asks for exactly those again.
  fs::remove(result() + ".partial.json");
  // The eleven get their texts back, so the broken batch alone accounts for the failure that
  // follows.
  for (int i : eleven) vision.read(seen(events[size_t(i)]), fmt::format("line {}", i));
  vision.unreadable(seen(events[30]));
  // Clears the record of what was asked but not the texts taught, which the next runs still need.
  vision.forget();
  r = f.runKind("subocr", "3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the model could not read 24 pictures out of 100");
  // With the partial file gone nothing is known, so all 100 are asked for, including the batch
  // that fails.
  EXPECT_EQ(vision.askedCount(), 100u);
  vision.unreadable(seen(events[30]), false);
  vision.forget();
  ASSERT_TRUE(f.runKind("subocr", "3"));
  auto asked = vision.asked();
  ASSERT_EQ(asked.size(), 1u);
  std::vector<int> want;
  // Picture 30 lies in the second batch, 24 to 47, and takes the whole batch with it.
  for (int i = 24; i < 48; ++i) want.push_back(i);
  std::sort(asked[0].begin(), asked[0].end());
  EXPECT_EQ(asked[0], want);
  // The 76 pictures kept from the failed run and the 24 just read make the full file.
  EXPECT_EQ(subs::parseVTTText(fftest::readText(result())).cues.size(), 100u);
}

TEST_F(SubOCR, EndsWithNothingMadeOrFailsForGood) {
  f.stem({.lang = "fr", .codec = "vtt", .track = 4});
  struct Case {
    const char* name;
    std::string arg;
    bool model = true;
    std::string error;  // empty: success
  } cases[] = {
      {"a text track", "4"},
      {"no such track", "9"},
      {"not a number", "x3", true, "invalid track"},
      {"no model", "4", false, "no model is set up to read picture subtitles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case. The last one uses track 4, which ends well when a model is set, so
    // its error shows that the model is looked for before the kind of track matters.
    model(c.model);
    auto r = f.runKind("subocr", c.arg);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  EXPECT_EQ(fake.count(Vision::kRoute), 0u);
  EXPECT_EQ(f.value("SELECT COUNT(*) FROM external_subs"), 0);
  // The last case took the model away; it is put back so that the next failure can only come from
  // the deleted media.
  model(true);

  f.exec("DELETE FROM media WHERE id = ?", f.media);
  auto r = f.runKind("subocr", "3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the media is gone");
}

TEST_F(SubOCR, AnEmptyPackMakesAFileWithItsHeadAlone) {
  track(0);
  ASSERT_TRUE(f.runKind("subocr", "3"));
  // With no pictures there is nothing to ask and nothing unread, so the job succeeds without a
  // request.
  EXPECT_EQ(fake.count(Vision::kRoute), 0u);
  EXPECT_EQ(fftest::readText(result()), "WEBVTT\n");
}

TEST_F(SubOCR, APackHeaderNeverLeadsOutsideThePack) {
  // A real picture and a valid event, so that what fails is the offset or the size in the header.
  const std::string png = picture(0).png;
  const std::string x = R"("x":{"start":1,"end":2,"x":0.1,"y":0.8,"w":0.5,"h":0.1})";
  // The size is judged before the place: 16777217 is one byte above 16 MiB and far more than the
  // data holds, yet the error names the size. The offset 9223372036854775800 is 7 below the
  // largest signed 64-bit number, so adding the picture's size to it would overflow; the bound has
  // to hold without relying on that sum.
  struct Case {
    const char* name;
    std::string file;  // empty: none
    std::string error;
  } cases[] = {
      {"no pack file", "", "store unavailable"},
      {"not a pack", "hello, this is no pack of pictures", "unreadable pictures: pack: bad signature"},
      {"size 0", rawPack(R"({"items":[{"o":0,"s":0,)" + x + "}]}", png), "picture 0: picture of 0 bytes"},
      {"above 16 MiB", rawPack(R"({"items":[{"o":0,"s":16777217,)" + x + "}]}", png),
       "picture 0: picture of 16777217 bytes"},
      {"a negative offset", rawPack(fmt::format(R"({{"items":[{{"o":-20,"s":{},{}}}]}})", png.size(), x), png),
       "picture 0: picture at offset -20 outside the pack"},
      {"an offset overflowing",
       rawPack(fmt::format(R"({{"items":[{{"o":9223372036854775800,"s":{},{}}}]}})", png.size(), x), png),
       "picture 0: picture at offset 9223372036854775800 outside the pack"},
      {"past the end", rawPack(fmt::format(R"({{"items":[{{"o":100000,"s":{},{}}}]}})", png.size(), x), png),
       "picture 0: picture at offset 100000 outside the pack"},
      {"a short picture", rawPack(fmt::format(R"({{"items":[{{"o":10,"s":{},{}}}]}})", png.size(), x), png),
       "picture 0: "},
  };
  // The row is made once and stays the same; only the file behind it changes from case to case.
  const int64_t stem = f.stem({.lang = "en", .codec = "img", .track = 3, .name = "s3.img"});
  (void)stem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, which the first case may rely on. It then
    // puts none back, so the row points at a missing file.
    fs::remove(f.storeFile("s3.img"));
    if (!c.file.empty()) substest::SubsApp::put(f.storeFile("s3.img"), c.file);
    auto r = f.runKind("subocr", "3");
    ASSERT_FALSE(r);
    // Only the beginning is compared, since the last case fixes which picture failed but not the
    // words after it.
    EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error) << r.error().message();
  }
  EXPECT_EQ(fake.count(Vision::kRoute), 0u);
}

}  // namespace
}  // namespace brindel::ocrtest
