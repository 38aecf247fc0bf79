#include "server/collections/group.h"

#include "base/jsonvalue.h"

namespace brindel::server {

void to_json(base::Json& j, const Cond& c) {
  j = base::Json::object();
  j["field"] = c.field;
  j["op"] = c.op;
  j["value"] = c.value;
}

void from_json(const base::Json& j, Cond& c) {
  c = Cond{};
  if (!j.is_object()) return;
  base::readMember(j, "field", c.field, base::Names::AnyCase);
  base::readMember(j, "op", c.op, base::Names::AnyCase);
  if (const base::Json* v = base::findMember(j, "value", base::Names::AnyCase)) c.value = *v;
}

void to_json(base::Json& j, const Rules& r) {
  j = base::Json::object();
  base::Json all = base::Json::array();
  for (const Cond& c : r.all) all.push_back(c);
  j["all"] = std::move(all);
}

void from_json(const base::Json& j, Rules& r) {
  r = Rules{};
  const base::Json* all = base::findMember(j, "all", base::Names::AnyCase);
  if (!all || !all->is_array()) return;
  for (const base::Json& e : *all) {
    if (!e.is_object()) continue;
    r.all.push_back(e.get<Cond>());
  }
}

Rules rulesOf(std::string_view text) {
  if (text.empty()) return {};
  base::Json j = base::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return {};
  return j.get<Rules>();
}

void to_json(base::Json& j, const GroupRef& g) {
  j = base::Json::object();
  j["id"] = g.id;
  j["name"] = g.name;
}

void to_json(base::Json& j, const Group& g) {
  j = base::Json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  j["description"] = g.description;
  if (g.rules) j["rules"] = *g.rules;
  base::putOmitEmpty(j, "added", g.added);
  base::putOmitEmpty(j, "removed", g.removed);
  base::putOmitEmpty(j, "hand", g.hand);
  base::putOmitEmpty(j, "world", g.world);
  base::putOmitEmpty(j, "world_style", g.style);
  base::putOmitEmpty(j, "apart", g.apart);
  base::putOmitEmpty(j, "world_audience", g.audience);
  j["world_pos"] = g.worldPos;
  j["sort"] = g.sort;
  if (g.parentId) j["parent_id"] = *g.parentId;
  j["pinned"] = g.pinned;
  j["landing_pos"] = g.landingPos;
  j["count"] = g.count;
  if (g.collection) j["tmdb_collection"] = *g.collection;
  base::putOmitEmpty(j, "items", g.items);
  base::putOmitEmpty(j, "total", g.total);
  base::putOmitEmpty(j, "children", base::Json(g.children));
  base::putOmitEmpty(j, "poster", g.poster);
  base::putOmitEmpty(j, "backdrop", g.backdrop);
  base::putOmitEmpty(j, "backdrops", g.backdrops);
  if (!g.hashes.empty()) j["hashes"] = hashesByID(g.hashes);
}

base::Json hashesByID(const std::map<int64_t, std::string>& hashes) {
  base::Json h = base::Json::object();
  for (const auto& [id, hash] : hashes) h[std::to_string(id)] = hash;
  return h;
}

void from_json(const base::Json& j, Group& g) {
  if (!j.is_object()) return;
  auto read = [&j](const char* key, auto& field) { base::readMember(j, key, field, base::Names::AnyCase); };
  read("id", g.id);
  read("name", g.name);
  read("description", g.description);
  if (const base::Json* r = base::findMember(j, "rules", base::Names::AnyCase); r && r->is_object())
    g.rules = r->get<Rules>();
  read("added", g.added);
  read("removed", g.removed);
  read("world", g.world);
  read("world_style", g.style);
  read("apart", g.apart);
  read("world_audience", g.audience);
  read("world_pos", g.worldPos);
  read("sort", g.sort);
  read("parent_id", g.parentId);
  read("pinned", g.pinned);
  read("landing_pos", g.landingPos);
  read("count", g.count);
  read("tmdb_collection", g.collection);
  read("total", g.total);
  read("poster", g.poster);
  read("backdrop", g.backdrop);
  read("backdrops", g.backdrops);
}

}  // namespace brindel::server
