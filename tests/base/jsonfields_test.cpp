#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonfields.h"

using namespace brindel::base;

namespace {

enum class Shade { None, Dark };

struct Inner {
  int64_t w = 0;
  std::string label;
};

constexpr Fields kInner{field("w", &Inner::w), omitEmpty("label", &Inner::label)};
void to_json(Json& j, const Inner& v) { kInner.write(j, v); }
void from_json(const Json& j, Inner& v) { kInner.read(j, v); }

struct Outer {
  int64_t id = 0;
  std::string name;
  double score = 0;
  bool flag = false;
  Shade shade = Shade::None;
  std::vector<std::string> tags;
  std::optional<int64_t> parent;
  std::optional<double> rating;
  std::optional<std::string> note;
  std::map<std::string, bool> caps;
  Inner inner;
  std::optional<Inner> spare;
  std::vector<Inner> list;
  Json extra;
  std::vector<int64_t> ids;               // null when empty
  std::map<int64_t, std::string> hashes;  // on the wire an object by the ids' text
  std::map<int64_t, std::string> names;   // on the wire an object by the names
  int64_t hand = 0;                       // shown, never taken from input
};

// The shape a member is shown in: its keys and values swapped.
Json swapped(const std::map<int64_t, std::string>& m) {
  Json j = Json::object();
  for (const auto& [id, h] : m) j[h] = id;
  return j;
}

constexpr Fields kOuter{
    field("id", &Outer::id),          field("name", &Outer::name),       omitEmpty("score", &Outer::score),
    omitEmpty("flag", &Outer::flag),  omitEmpty("shade", &Outer::shade), omitEmpty("tags", &Outer::tags),
    ifSet("parent", &Outer::parent),  omitEmpty("rating", &Outer::rating), field("note", &Outer::note),
    field("caps", &Outer::caps),      field("inner", &Outer::inner),     ifSet("spare", &Outer::spare),
    omitEmpty("list", &Outer::list),  omitEmpty("extra", &Outer::extra), nullIfEmpty("ids", &Outer::ids),
    omitEmpty<byIdText>("hashes", &Outer::hashes),
    field<swapped>("names", &Outer::names),
    writeOnly(field("hand", &Outer::hand))};

// What a mapper written member by member makes of the same record.
Json byHand(const Outer& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  putOmitEmpty(j, "score", v.score);
  putOmitEmpty(j, "flag", v.flag);
  putOmitEmpty(j, "shade", v.shade);
  putOmitEmpty(j, "tags", v.tags);
  if (v.parent) j["parent"] = *v.parent;
  if (v.rating) putOmitEmpty(j, "rating", *v.rating);
  j["note"] = v.note ? Json(*v.note) : Json(nullptr);
  j["caps"] = v.caps;
  j["inner"] = v.inner;
  if (v.spare) j["spare"] = *v.spare;
  putOmitEmpty(j, "list", v.list);
  putOmitEmpty(j, "extra", v.extra);
  j["ids"] = v.ids.empty() ? Json(nullptr) : Json(v.ids);
  if (!v.hashes.empty()) {
    Json h = Json::object();
    for (const auto& [id, hash] : v.hashes) h[std::to_string(id)] = hash;
    j["hashes"] = h;
  }
  j["names"] = swapped(v.names);
  j["hand"] = v.hand;
  return j;
}

Json written(const Outer& v) {
  Json j;
  kOuter.write(j, v);
  return j;
}

}  // namespace

// The table writes what the hand-written mapper wrote, byte for byte: the declared order, the
// zeros left out, an optional set to zero kept by ifSet and left out by omitEmpty, nested
// records through their own tables, an empty list written as null, a member shown in another
// shape.
TEST(JSONFields, WritesWhatMembersSetOneByOneMake) {
  Outer full;
  full.id = 7;
  full.name = "<b>";
  full.score = 0.5;
  full.flag = true;
  full.shade = Shade::Dark;
  full.tags = {"a", "b"};
  full.parent = 3;
  full.rating = 8.25;
  full.note = "n";
  full.caps = {{"x", true}, {"a", false}};
  full.inner = {2, "in"};
  full.spare = Inner{};
  full.list = {{1, ""}, {0, "z"}};
  full.extra = Json{{"k", 1}};
  full.ids = {4, 5};
  full.hashes = {{12, "h"}, {3, "g"}};
  full.names = {{1, "b"}, {2, "a"}};
  full.hand = 2;
  Outer zeros;
  zeros.parent = 0;
  zeros.rating = 0;
  zeros.extra = Json::array();
  const struct {
    const char* what;
    Outer value;
    const char* text;
  } cases[] = {
      {"default", Outer{}, R"({"id":0,"name":"","note":null,"caps":{},"inner":{"w":0},"ids":null,"names":{},"hand":0})"},
      {"zeros set", zeros, R"({"id":0,"name":"","parent":0,"note":null,"caps":{},"inner":{"w":0},"ids":null,"names":{},"hand":0})"},
      {"full", full,
       R"({"id":7,"name":"\u003cb\u003e","score":0.5,"flag":true,"shade":1,"tags":["a","b"],"parent":3,)"
       R"("rating":8.25,"note":"n","caps":{"a":false,"x":true},"inner":{"w":2,"label":"in"},"spare":{"w":0},)"
       R"("list":[{"w":1},{"w":0,"label":"z"}],"extra":{"k":1},"ids":[4,5],"hashes":{"3":"g","12":"h"},"names":{"b":1,"a":2},"hand":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumpJSON(written(c.value)), c.text) << c.what;
    EXPECT_EQ(dumpJSON(written(c.value)), dumpJSON(byHand(c.value))) << c.what;
  }
  // Writing replaces whatever j held.
  Json j = Json::array({1, 2});
  kInner.write(j, Inner{5, ""});
  EXPECT_EQ(dumpJSON(j), R"({"w":5})");
}

// Reading takes the members present over the record as it is: absent, null and mistyped
// members leave their fields; a list or map with one unreadable element stays whole; a nested
// record is read over its own fields; a nested optional record starts from its default; shown
// and write-only fields are never read.
TEST(JSONFields, ReadsMembersPresentOverTheRecord) {
  Outer start;
  start.id = 1;
  start.name = "kept";
  start.tags = {"t"};
  start.caps = {{"old", true}};
  start.inner = {4, "inner kept"};
  start.spare = Inner{9, "spare"};
  start.list = {{1, "l"}};
  const struct {
    const char* what;
    const char* in;
    const char* out;
  } cases[] = {
      {"nothing", R"({})",
       R"({"id":1,"name":"kept","tags":["t"],"note":null,"caps":{"old":true},"inner":{"w":4,"label":"inner kept"},)"
       R"("spare":{"w":9,"label":"spare"},"list":[{"w":1,"label":"l"}],"ids":null,"names":{},"hand":0})"},
      {"no object", R"([1,2])",
       R"({"id":1,"name":"kept","tags":["t"],"note":null,"caps":{"old":true},"inner":{"w":4,"label":"inner kept"},)"
       R"("spare":{"w":9,"label":"spare"},"list":[{"w":1,"label":"l"}],"ids":null,"names":{},"hand":0})"},
      {"replaced", R"({"id":2,"name":"new","score":1.5,"flag":true,"shade":1,"parent":6,"note":"x","caps":{"b":false},)"
                   R"("inner":{"w":5},"spare":{"label":"s"},"list":[{"w":3}],"extra":[1],"ids":[7],"hashes":{"1":"x"},"names":{"n":1},"hand":3})",
       R"({"id":2,"name":"new","score":1.5,"flag":true,"shade":1,"tags":["t"],"parent":6,"note":"x","caps":{"b":false},)"
       R"("inner":{"w":5,"label":"inner kept"},"spare":{"w":0,"label":"s"},"list":[{"w":3}],"extra":[1],"ids":[7],"names":{},"hand":0})"},
      {"mistyped", R"({"id":"2","name":3,"flag":1,"tags":["a",1],"parent":null,"caps":{"a":true,"b":1},)"
                   R"("inner":[],"list":[{"w":1},2],"unknown":1})",
       R"({"id":1,"name":"kept","tags":["t"],"note":null,"caps":{"old":true},"inner":{"w":4,"label":"inner kept"},)"
       R"("spare":{"w":9,"label":"spare"},"list":[{"w":1,"label":"l"}],"ids":null,"names":{},"hand":0})"},
  };
  for (const auto& c : cases) {
    Outer v = start;
    kOuter.read(Json::parse(c.in), v);
    EXPECT_EQ(dumpJSON(written(v)), c.out) << c.what;
  }
}

TEST(JSONFields, ReadsNamesWithoutRegardToCaseWhenAsked) {
  Inner v;
  kInner.read(Json::parse(R"({"W":3,"Label":"x"})"), v);
  EXPECT_EQ(v.w, 0);
  kInner.read(Json::parse(R"({"W":3,"Label":"x","w":4})"), v, Names::AnyCase);
  EXPECT_EQ(v.w, 4);  // the exact name first
  EXPECT_EQ(v.label, "x");
}

// What one table writes, the same table reads back.
TEST(JSONFields, ReadsBackWhatItWrote) {
  Outer v;
  v.id = -5;
  v.name = "é";
  v.score = 1e21;
  v.tags = {"x"};
  v.parent = 0;
  v.note = "";
  v.caps = {{"k", true}};
  v.inner = {1, "i"};
  v.spare = Inner{2, "s"};
  v.list = {{3, ""}};
  v.extra = Json{{"a", Json::array({1, "b"})}};
  v.ids = {0};
  Outer back;
  kOuter.read(written(v), back);
  EXPECT_EQ(dumpJSON(written(back)), dumpJSON(written(v)));
}
