/*
 * Turns a collection's records into JSON and back, through tables that pair a member name with a
 * field; members are written in the order of their table. A Group's conversions reach Rules, and
 * those reach Cond, by the JSON library's own lookup of to_json and from_json. rulesOf sends
 * stored text through the same Rules reader, so a request and a database row are understood alike.
 */
#include "server/collections/group.h"

#include "base/jsonfields.h"

namespace brindel::server {

namespace {

constexpr base::Fields kCond{
    base::field("field", &Cond::field),
    base::field("op", &Cond::op),
    base::field("value", &Cond::value)};
constexpr base::Fields kRules{base::field("all", &Rules::all)};
constexpr base::Fields kGroupRef{base::field("id", &GroupRef::id), base::field("name", &GroupRef::name)};
// Cards, children and hashes are only answered, never read.
constexpr base::Fields kGroup{
    base::field("id", &Group::id),
    base::field("name", &Group::name),
    base::field("description", &Group::description),
    base::ifSet("rules", &Group::rules),
    base::omitEmpty("added", &Group::added),
    base::omitEmpty("removed", &Group::removed),
    base::writeOnly(base::omitEmpty("hand", &Group::hand)),
    base::omitEmpty("world", &Group::world),
    base::omitEmpty("world_style", &Group::style),
    base::omitEmpty("apart", &Group::apart),
    base::omitEmpty("world_audience", &Group::audience),
    base::field("world_pos", &Group::worldPos),
    base::field("sort", &Group::sort),
    base::ifSet("parent_id", &Group::parentId),
    base::field("pinned", &Group::pinned),
    base::field("landing_pos", &Group::landingPos),
    base::field("count", &Group::count),
    base::ifSet("tmdb_collection", &Group::collection),
    base::writeOnly(base::omitEmpty("items", &Group::items)),
    base::omitEmpty("total", &Group::total),
    base::writeOnly(base::omitEmpty("children", &Group::children)),
    base::omitEmpty("poster", &Group::poster),
    base::omitEmpty("backdrop", &Group::backdrop),
    base::omitEmpty("backdrops", &Group::backdrops),
    base::omitEmpty<base::byIdText>("hashes", &Group::hashes)};

}  // namespace

void to_json(base::Json& j, const Cond& c) { kCond.write(j, c); }

void from_json(const base::Json& j, Cond& c) {
  // Starts from a fresh condition, so a member that the JSON lacks cannot keep a value from an
  // earlier use of c.
  c = Cond{};
  kCond.read(j, c, base::Names::AnyCase);
}

void to_json(base::Json& j, const Rules& r) { kRules.write(j, r); }

void from_json(const base::Json& j, Rules& r) {
  r = Rules{};
  // Walks the list by hand so that a bad element costs just itself: {"all": [5, {"field":
  // "year"}]} gives one condition, with field "year" and op "".
  const base::Json* all = base::findMember(j, "all", base::Names::AnyCase);
  if (!all || !all->is_array()) return;
  for (const base::Json& e : *all) {
    if (!e.is_object()) continue;
    r.all.push_back(e.get<Cond>());
  }
}

Rules rulesOf(std::string_view text) {
  if (text.empty()) return {};
  // With exceptions off, broken text comes back as a discarded value instead of throwing.
  base::Json j = base::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return {};
  return j.get<Rules>();
}

void to_json(base::Json& j, const GroupRef& g) { kGroupRef.write(j, g); }

void to_json(base::Json& j, const Group& g) { kGroup.write(j, g); }

// Unlike the readers of Cond and Rules, this does not reset g first: what the JSON does not set
// stays as the caller had it.
void from_json(const base::Json& j, Group& g) { kGroup.read(j, g, base::Names::AnyCase); }

}  // namespace brindel::server
