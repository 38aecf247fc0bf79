// The fast reading of chat/completions chunks gives what the full JSON reader gives, and
// declines what it is unsure of.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "llm/detail/chunk.h"

namespace brindel::llm::wire_detail {
namespace {

// The fields as the full reader finds them.
std::optional<ChunkFields> byDocument(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  ChunkFields f;
  auto str = [](const base::Json* o, const char* k) {
    std::string s;
    if (o) base::readMember(*o, k, s);
    return s;
  };
  if (auto* c = base::findMember(*j, "choices"); c && c->is_array()) {
    f.hasChoices = true;
    for (const auto& e : *c) f.choices.push_back({str(base::findMember(e, "delta"), "content"), str(&e, "finish_reason")});
  }
  if (auto* u = base::findMember(*j, "usage"); u && u->is_object()) f.usage = *u;
  return f;
}

void expectSame(const ChunkFields& a, const ChunkFields& b, const std::string& text) {
  EXPECT_EQ(a.hasChoices, b.hasChoices) << text;
  ASSERT_EQ(a.choices.size(), b.choices.size()) << text;
  for (size_t i = 0; i < a.choices.size(); ++i) {
    EXPECT_EQ(a.choices[i].content, b.choices[i].content) << text;
    EXPECT_EQ(a.choices[i].finish, b.choices[i].finish) << text;
  }
  EXPECT_EQ(a.usage.has_value(), b.usage.has_value()) << text;
  if (a.usage && b.usage) {
    EXPECT_EQ(*a.usage, *b.usage) << text;
  }
}

// The scan of a text against the document: taken or declined as expected, the same fields.
void expectScan(const std::string& text, bool scanned) {
  ChunkFields got;
  const bool ok = scanChunk(text, got);
  EXPECT_EQ(ok, scanned) << text;
  auto doc = byDocument(text);
  if (ok) {
    ASSERT_TRUE(doc) << text;
    expectSame(got, *doc, text);
  }
  ChunkFields read;
  EXPECT_EQ(chunkFields(text, read), doc.has_value()) << text;
  if (doc) expectSame(read, *doc, text);
}

// A string's plain run is read several bytes at a time: whatever ends or breaks the run is
// found at every place of a long one, at either end and across the steps' edges.
TEST(ChunkScan, EveryStopAtEveryPlaceOfALongRun) {
  const struct {
    std::string bytes;
    bool scanned;
  } stops[] = {
      {"\\\"", true},        // an escaped quote
      {"\\n", true},          // a one-letter escape
      {"\\\\", true},        // an escaped backslash
      {"\x01", false},        // control characters
      {"\t", false},
      {"\x1f", false},
      {" ", true},             // the first and last plain ASCII
      {"\x7f", true},
      {"\xC3\xA9", true},      // UTF-8, two and four bytes
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},          // a lead byte with nothing after it
      {"\xA9", false},          // a lone continuation byte
      {"\xFF", false},
  };
  for (const auto& stop : stops)
    for (size_t before = 0; before <= 19; ++before)
      for (size_t after : {0, 1, 7, 8, 9, 17}) {
        const std::string content = std::string(before, 'a') + stop.bytes + std::string(after, 'b');
        expectScan("{\"choices\":[{\"delta\":{\"content\":\"" + content + "\"}}]}", stop.scanned);
      }
  // The run ends at the text's end: a string left open is declined wherever it stops.
  for (size_t n = 0; n <= 17; ++n) expectScan("{\"choices\":[{\"delta\":{\"content\":\"" + std::string(n, 'x'), false);
}

TEST(ChunkScan, SameFieldsAsTheDocumentOrDeclined) {
  struct Case {
    std::string text;
    bool scanned;
  } cases[] = {
      {R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":"Hé \"là\"\n"},"finish_reason":null}]})", true},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":100}})", true},
      {R"({"choices":[],"usage":{"completion_tokens":1e2}})", false},  // exponents: the full reader
      {R"({"":144E4444444444})", false},
      {R"({"n":12345678901234567890123})", false},
      {R"( { "choices" : [ ] , "usage" : null } )", true},
      {R"({"choices":[1,"x",{"delta":[]},{"delta":{"content":5}}],"choices":[{"delta":{"content":"last"}}]})", true},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"x":1}}]})", true},
      {R"({"choices":{"delta":{"content":"a"}},"extra":[true,false,null,-0.5,123456789012345678,{"d":[[]]}]})", true},
      {R"({"choices":[{"delta":{"content":"\u00e9"}}]})", false},  // "\u" escapes: the full reader
      {"\xEF\xBB\xBF{\"choices\":[]}", false},                      // a byte-order mark
      {R"({"choices":[]} x)", false},
      {R"({"choices":[],})", false},
      {R"({"choices":[{"delta":{"content":"a	b"}}]})", false},  // a raw tab
      {"{\"choices\":[{\"delta\":{\"content\":\"\xC3\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"plain text, then \xE2\x82\"}}]}", false},  // cut after ASCII
      {"{\"choices\":[{\"delta\":{\"content\":\"plain, then \xE2\x82\xAC\\n\xF0\x9F\x98\x80\"}}]}", true},
      {R"({"n":01})", false},
      {R"([1])", false},
      {R"({"deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})", false},
  };
  for (const auto& c : cases) {
    ChunkFields scanned;
    bool ok = scanChunk(c.text, scanned);
    EXPECT_EQ(ok, c.scanned) << c.text;
    auto doc = byDocument(c.text);
    if (ok) {
      ASSERT_TRUE(doc) << c.text;
      ChunkFields read;
      ASSERT_TRUE(chunkFields(c.text, read));
      expectSame(read, *doc, c.text);
    }
    // Whatever the road, the client reads the same fields as the document gives.
    ChunkFields read;
    EXPECT_EQ(chunkFields(c.text, read), doc.has_value()) << c.text;
    if (doc) expectSame(read, *doc, c.text);
  }
}

}  // namespace
}  // namespace brindel::llm::wire_detail
