// The event-stream reader: lines across chunks, events and their data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/sse.h"

namespace brindel::llm {
namespace {

// Feeds event-stream text through a LineReader, which cuts chunks into lines, and on into an
// EventReader, which gathers lines into events for a handler. Errors travel the other way: what
// the handler returns comes out of the feed call that delivered the line. The limit on a line's
// length is tested on the LineReader alone.
struct Got {
  std::string event, data;
  bool operator==(const Got&) const = default;
};

// The events of a stream fed in chunks of the given size (0: whole).
std::vector<Got> eventsOf(std::string_view stream, size_t chunkSize = 0) {
  std::vector<Got> got;
  EventReader events([&](std::string_view e, std::string_view d) -> base::Result<void> {
    got.push_back({std::string(e), std::string(d)});
    return {};
  });
  LineReader lines;
  auto onLine = [&](std::string_view l) { return events.line(l); };
  size_t step = chunkSize ? chunkSize : std::max<size_t>(1, stream.size());
  for (size_t at = 0; at < stream.size(); at += step) EXPECT_TRUE(lines.feed(stream.substr(at, step), onLine));
  // The lines must be finished before the events: for "data: last" this call hands over the
  // unended line, and only then can events.finish() dispatch the data it held.
  EXPECT_TRUE(lines.finish(onLine));
  EXPECT_TRUE(events.finish());
  return got;
}

// A blank line closes an event and clears its name even when nothing is dispatched, so the name
// "e", which had no data, does not stick to the "z" that follows.
TEST(EventStream, Events) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Got> events;
  } cases[] = {
      {"one space dropped or none", "data: x\n\ndata:x\n\ndata:  x\n\n", {{"", "x"}, {"", "x"}, {"", " x"}}},
      {"two data lines joined", "data: a\ndata: b\n\n", {{"", "a\nb"}}},
      {"event name trimmed, then cleared", "event:  ping \ndata: 1\n\ndata: 2\n\n", {{"ping", "1"}, {"", "2"}}},
      {"comments and other fields ignored", ": hi\nid: 7\nretry: 100\ndata: a\n\n", {{"", "a"}}},
      {"crlf endings", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a"}, {"", "b"}}},
      {"empty data not dispatched", "data:\n\nevent: e\n\ndata: z\n\n", {{"", "z"}}},
      {"pending data at the end", "data: last", {{"", "last"}}},
      {"unended line with data before", "data: a\n\ndata: b\n", {{"", "a"}, {"", "b"}}},
  };
  // The result must not depend on where chunks break. Single bytes also part each \r from its \n,
  // and threes break inside the field names.
  for (const auto& c : cases) {
    EXPECT_EQ(eventsOf(c.stream), c.events) << c.name;
    EXPECT_EQ(eventsOf(c.stream, 1), c.events) << c.name << " byte by byte";
    EXPECT_EQ(eventsOf(c.stream, 3), c.events) << c.name << " in threes";
  }
}

TEST(EventStream, LinesUpToTheLimitAndNotPast) {
  LineReader lines(16);
  std::vector<std::string> got;
  auto onLine = [&](std::string_view l) -> base::Result<void> {
    got.emplace_back(l);
    return {};
  };
  ASSERT_TRUE(lines.feed(std::string(10, 'a'), onLine));
  ASSERT_TRUE(lines.feed(std::string(6, 'b') + "\n", onLine));  // exactly 16 across two chunks
  EXPECT_EQ(got, std::vector<std::string>{std::string(10, 'a') + std::string(6, 'b')});
  // Seventeen bytes without a line end are refused at once; the reader does not wait for the
  // newline to learn that the line is too long.
  auto r = lines.feed(std::string(17, 'c'), onLine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "event stream: a line longer than 16 bytes");
  EXPECT_FALSE(lines.feed("\n", onLine));  // stays failed
  EXPECT_EQ(got.size(), 1u);

  // The real limit: 8 MiB of line is read, one byte more is refused.
  LineReader big;
  size_t longest = 0;
  auto measure = [&](std::string_view l) -> base::Result<void> {
    longest = std::max(longest, l.size());
    return {};
  };
  const std::string block(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(big.feed(block, measure));
  ASSERT_TRUE(big.feed("\n", measure));
  EXPECT_EQ(longest, LineReader::kMaxLine);
  // The count starts anew after a line end: another 8 x 1048576 = 8388608 bytes are accepted, and
  // the next byte is the one too many.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(big.feed(block, measure));
  EXPECT_FALSE(big.feed("y", measure));
}

// All three events arrive in one chunk, yet the handler runs twice: the error raised at the blank
// line after "data: stop" keeps the rest of the chunk from being read.
TEST(EventStream, AHandlerErrorEndsTheReading) {
  int calls = 0;
  EventReader events([&](std::string_view, std::string_view d) -> base::Result<void> {
    ++calls;
    if (d == "stop") return base::fail("stopped here");
    return {};
  });
  LineReader lines;
  auto r = lines.feed("data: a\n\ndata: stop\n\ndata: b\n\n", [&](std::string_view l) { return events.line(l); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopped here");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace brindel::llm
