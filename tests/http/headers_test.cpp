// Header fields keep their own text: a value read stays good while fields are added past a
// block, set again, and while the headers move or are copied; moved-from headers write no
// text into the ones they moved to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/headers.h"

namespace headers_test {
namespace {

using brindel::http::Headers;

TEST(Headers, ReadTextStaysGoodAsFieldsGrowMoveAndAreCopied) {
  Headers h;
  h.add("X-First", "one");
  const std::string_view first = h.get("x-first");
  for (int i = 0; i < 200; ++i) h.add("Field-" + std::to_string(i), std::string(40, char('a' + i % 26)));
  const std::string longText(3000, 'L');
  h.set("Content-Security-Policy", longText);
  EXPECT_EQ(first, "one");
  EXPECT_EQ(h.get("field-199"), std::string(40, char('a' + 199 % 26)));
  EXPECT_EQ(h.get("CONTENT-SECURITY-POLICY"), longText);

  // A set gives the field new text; what was read before still reads the old one.
  h.add("x-first", "again");
  h.set("X-First", "two");
  EXPECT_EQ(h.values("X-First"), std::vector<std::string_view>{"two"});
  EXPECT_EQ(first, "one");

  Headers moved = std::move(h);
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(first, "one");
  EXPECT_EQ(moved.get("X-First"), "two");
  // The moved-from headers start a block of their own.
  h.add("A", "b");
  moved.add("C", "d");
  EXPECT_EQ(h.get("A"), "b");
  EXPECT_EQ(moved.get("C"), "d");
  EXPECT_FALSE(moved.has("A"));

  std::optional<Headers> from(std::move(moved));
  Headers copy = *from;
  Headers assigned;
  assigned.add("Old", "gone");
  assigned = *from;
  from.reset();
  for (const Headers* c : {&copy, &assigned}) {
    EXPECT_EQ(c->get("X-First"), "two");
    EXPECT_EQ(c->get("Content-Security-Policy"), longText);
    EXPECT_EQ(c->get("C"), "d");
    EXPECT_EQ(c->fields().size(), 203u);
  }
  EXPECT_FALSE(assigned.has("Old"));
  copy.del("x-first");
  EXPECT_FALSE(copy.has("X-First"));
  EXPECT_EQ(assigned.get("X-First"), "two");
}

}  // namespace
}  // namespace headers_test
