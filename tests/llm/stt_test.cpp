// The speech call: who can listen, the form read back by the fake, the words heard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "fixture.h"
#include "llm/stt.h"

namespace brindel::llm {
namespace {

namespace fs = std::filesystem;

// Sends speech requests to the fake provider and checks who may be asked, what the multipart form
// holds, how the heard words are read and which failures a caller sees. Each test gets a small
// audio file of its own, and the form recorded by the fake is taken apart again so that its fields
// can be compared in order. A successful call reports the seconds of audio to the usage hook,
// while a failed one must report nothing. The time limit is tested on a fake clock, so half an
// hour passes at once.
struct FormPart {
  std::string name, fileName, contentType, value;
};

// The parts of a multipart form, in order.
std::vector<FormPart> formParts(const testsupport::Seen& s) {
  std::string ct = s.header("Content-Type");
  // The boundary is taken unquoted and up to the end of the header, so it has to be the last
  // parameter; 9 is the length of "boundary=".
  auto at = ct.find("boundary=");
  EXPECT_NE(at, std::string::npos) << ct;
  const std::string delim = "--" + ct.substr(at + 9);
  std::vector<FormPart> parts;
  size_t pos = s.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // The delimiter followed by "--" closes the form.
    if (s.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t headEnd = s.body.find("\r\n\r\n", pos);
    // The line break before a delimiter belongs to the delimiter and not to the value, so it is
    // part of what is searched for. With the head ending at 50 and the next match at 60, the value
    // is the 6 bytes from 54 on.
    size_t next = s.body.find("\r\n" + delim, headEnd);
    if (headEnd == std::string::npos || next == std::string::npos) break;
    std::string head = s.body.substr(pos, headEnd - pos);
    FormPart p;
    p.value = s.body.substr(headEnd + 4, next - headEnd - 4);
    // Gives the quoted text after key=, or an empty string when the key is absent, which is how a
    // plain field ends up without a fileName.
    auto field = [&](const std::string& key) {
      auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      auto e = head.find('"', k + key.size() + 2);
      return head.substr(k + key.size() + 2, e - k - key.size() - 2);
    };
    // The leading space keeps this from matching the end of filename=".
    p.name = field(" name");
    p.fileName = field("filename");
    if (auto c = head.find("Content-Type: "); c != std::string::npos) p.contentType = head.substr(c + 14);
    parts.push_back(std::move(p));
    // Skips the line break only, leaving pos on the delimiter, where the top of the loop expects
    // it.
    pos = next + 2;
  }
  return parts;
}

class SpeechTest : public testing::LlmTest {
 protected:
  explicit SpeechTest(base::Clock& clock = base::realClock()) : testing::LlmTest(clock) {
    // rand() without a seed gives the same numbers in every process, so the process id is what
    // keeps test runs side by side apart.
    dir = fs::temp_directory_path() / ("llm-stt-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir);
    audio = (dir / "piece 1.opus").string();
    // The length is given because the bytes contain a zero, at which the string would otherwise
    // end after "OggS". The temporary stream closes with the statement, so the file is complete
    // before a request reads it.
    std::ofstream(audio, std::ios::binary) << std::string("OggS\0\x01\x02", 7);
  }
  ~SpeechTest() override { fs::remove_all(dir); }

  Provider listener(std::string key = "xk") { return Provider{"openai", fake.base(), std::move(key)}; }

  fs::path dir;
  std::string audio;
};

// The listening address is the fake's own base, with or without a final slash or /v1. The OpenAI
// address is moved away because the fixture sets it to the fake's /v1, which would make the row
// with an empty url true. The row with "0" appended shows that a common beginning is not enough:
// port 4100 would become 41000.
TEST_F(SpeechTest, WhoCanListen) {
  // The OpenAI API somewhere other than the listening address.
  testsupport::EnvVar elsewhere("BRINDEL_OPENAI_BASE", "http://127.0.0.1:9/v1");
  struct Case {
    Provider p;
    bool can;
  } cases[] = {
      {{"openai", fake.base(), ""}, true},
      {{"openai", fake.base() + "/", ""}, true},
      {{"openai", fake.base() + "/v1", ""}, true},
      {{"openai", "", ""}, false},  // the OpenAI API
      {{"openai", fake.base() + "0", ""}, false},
      {{"openai", "http://127.0.0.2:1", ""}, false},
      {{"anthropic", fake.base(), ""}, false},
      {{"mistral", fake.base(), ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(canListen(c.p), c.can) << c.p.kind << " " << c.p.url;
}

TEST_F(SpeechTest, TheFormInItsOrder) {
  fake.on("POST /stt", testsupport::Answer::json({{"language", "en"}, {"duration", 4.5}, {"words", base::Json::array()}}));
  SpeechRequest req{"grok-stt", audio, "fr", {"Amélie", "Montmartre", "Nino"}};
  auto h = transcribe(client, base::background(), listener("xk-1"), req);
  ASSERT_TRUE(h) << h.error().message();
  auto seen = fake.last("POST /stt");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("Authorization"), "Bearer xk-1");
  auto parts = formParts(*seen);
  std::vector<std::string> names;
  // A file part is shown by its name in angle brackets and other parts by their value, so one
  // comparison covers fields, contents and order.
  for (auto& p : parts) names.push_back(p.name + "=" + (p.fileName.empty() ? p.value : "<" + p.fileName + ">"));
  EXPECT_EQ(names, (std::vector<std::string>{"model=grok-stt", "diarize=true", "filler_words=false", "language=fr",
                                             "format=true", "keyterm=Amélie", "keyterm=Montmartre", "keyterm=Nino",
                                             "file=<piece 1.opus>"}));
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.back().contentType, "application/octet-stream");
  EXPECT_EQ(parts.back().value, std::string("OggS\0\x01\x02", 7));
  ASSERT_EQ(counted().size(), 1u);
  // The audio seconds are the answer's "duration"; a speech call counts no tokens.
  EXPECT_EQ(counted()[0].audio, 4.5);
  EXPECT_EQ(counted()[0].in + counted()[0].out, 0);

  // Without a language: neither "language" nor "format"; a boundary of its own each time.
  const std::string firstType = seen->header("Content-Type");
  req.lang.clear();
  req.terms.clear();
  ASSERT_TRUE(transcribe(client, base::background(), listener(""), req));
  // This overwrites the first request, which is why its Content-Type was copied beforehand.
  seen = fake.last("POST /stt");
  names.clear();
  for (auto& p : formParts(*seen)) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"model", "diarize", "filler_words", "file"}));
  EXPECT_NE(seen->header("Content-Type"), firstType);
  // An empty key leaves the header out altogether.
  EXPECT_FALSE(seen->headers.has("Authorization"));
}

// The provider counts speakers from 0 and the result from 1, so that 0 can stand for nobody: 0
// becomes 1, 2 becomes 3, and a missing or negative number becomes 0. Cut to 32 bits, the last
// word's 2^40 would turn into 0 and be taken for the first speaker.
TEST_F(SpeechTest, WordsTimesAndSpeakers) {
  fake.on("POST /stt", testsupport::Answer::json(
                           {{"language", "English"},
                            {"duration", 2},
                            {"words",
                             {{{"text", "a"}, {"start", 0.5}, {"end", 0.9}, {"confidence", 0.8}, {"speaker", 0}},
                              {{"text", "b"}, {"start", 1.5}, {"end", 1.2}, {"speaker", 2}},
                              {{"text", "c"}, {"start", 1.6}, {"end", 1.7}},
                              {{"text", "d"}, {"start", 1.7}, {"end", 1.8}, {"speaker", -4}},
                              {{"text", "e"}, {"start", 1.8}, {"end", 1.9}, {"speaker", int64_t(1) << 40}}}}}));
  auto h = transcribe(client, base::background(), listener(), {"m", audio, "", {}});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->lang, "English");
  EXPECT_EQ(h->duration, 2);
  ASSERT_EQ(h->words.size(), 5u);
  EXPECT_EQ(h->words[0].speaker, 1);
  EXPECT_EQ(h->words[0].confidence, 0.8);
  EXPECT_EQ(h->words[1].end, 1.5);  // never before its start
  EXPECT_EQ(h->words[1].speaker, 3);
  EXPECT_EQ(h->words[2].speaker, 0);
  EXPECT_EQ(h->words[3].speaker, 0) << "a negative number names nobody";
  EXPECT_EQ(h->words[4].speaker, (int64_t(1) << 40) + 1) << "read as a 64-bit number";
}

// The table's rows and the gate's refusal must end the call before anything is sent, which the
// request count of 0 confirms for all four. Only then does the route get answers, one refused and
// one cut short.
TEST_F(SpeechTest, Refusals) {
  struct Case {
    const char* name;
    Provider p;
    SpeechRequest req;
    std::string error;
  } cases[] = {
      {"no speech", {"anthropic", "", "k"}, {"m", audio, "", {}}, "this provider has no speech model Brindel can use"},
      {"no model", listener(), {"", audio, "", {}}, "no model chosen"},
      {"no file", listener(), {"m", (dir / "missing.opus").string(), "", {}}, "open "},
  };
  for (const auto& c : cases) {
    auto h = transcribe(client, base::background(), c.p, c.req);
    ASSERT_FALSE(h) << c.name;
    EXPECT_THAT(h.error().message(), ::testing::StartsWith(c.error)) << c.name;
  }
  client.setGateHook([] { return base::Result<void>(base::fail("stopped")); });
  auto h = transcribe(client, base::background(), listener(), {"m", audio, "", {}});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "stopped");
  EXPECT_EQ(fake.count("POST /stt"), 0u);

  // Without removing the hook, the calls below would stop at the gate and never reach the fake.
  client.setGateHook(nullptr);
  fake.on("POST /stt", testsupport::Answer::json({{"error", "too loud"}}, 413));
  h = transcribe(client, base::background(), listener(), {"m", audio, "", {}});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "language model service: too loud (HTTP 413)");
  fake.on("POST /stt", testsupport::Answer::text(200, "{\"words\":"));
  h = transcribe(client, base::background(), listener(), {"m", audio, "", {}});
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().message(), ::testing::StartsWith("speech model: unreadable answer: "));
  // Not even the answer with status 200 is counted, since its duration could not be read.
  EXPECT_TRUE(counted().empty());
}

// The time limit on a fake clock that the provider moves past it while it holds the answer.
class SpeechLimitTest : private testing::OnFakeClock, public SpeechTest {
 protected:
  // Bases are built in the order they are listed, so the clock exists before SpeechTest hands it
  // to the client, and it is destroyed after the client. Swapping the two would pass on a clock
  // not yet constructed.
  SpeechLimitTest() : SpeechTest(fakeClock) {}
  // The private base hides fakeClock from the classes that TEST_F derives; this reference gives
  // them access to it.
  base::FakeClock& clock = fakeClock;
};

TEST_F(SpeechLimitTest, ALargePieceWithoutAnswer) {
  // Replaces the seven bytes written by the constructor. The size is 5767168 bytes, and the
  // message below gives it as 5 MB, dropping the fraction.
  std::ofstream(audio, std::ios::binary) << std::string((11 << 20) / 2, 'a');  // 5.5 MiB
  fake.fallback([&](http::ResponseWriter&, http::Request& r) {
    // The clock moves only once the request has arrived, so the limit cannot run out before
    // sending. The handler then waits on the request's context and writes nothing, leaving the
    // client to give up.
    clock.advance(std::chrono::minutes(30));
    r.ctx.waitFor(std::chrono::seconds(30));
  });
  auto h = transcribe(client, base::background(), listener(), {"m", audio, "", {}});
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().message(), ::testing::StartsWith("speech model: 5 MB sent, no answer after 30m0s: "));
  EXPECT_THAT(h.error().message(), ::testing::EndsWith("context deadline exceeded"));
  // The kind must survive the added text, so that callers can recognise a timeout without reading
  // the message.
  EXPECT_TRUE(h.error().is(base::ErrorKind::Deadline));
}

}  // namespace
}  // namespace brindel::llm
