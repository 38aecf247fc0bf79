#include "server/collections/detail/rules.h"

#include <charconv>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/tx.h"
#include "server/collections/similar.h"
#include "server/ident/tmdbimport.h"
#include "server/library/sidecars.h"

namespace brindel::server {

namespace {

base::Error refused(std::string msg) { return base::Error(base::ErrorKind::Invalid, std::move(msg)); }

base::Error invalidOperator(std::string_view op, std::string_view field) {
  return refused(fmt::format("invalid operator {} for {}", base::quote(op), field));
}

std::string contains(std::string_view v) { return "%" + likeEscape(v) + "%"; }

// A value of the rules as the text a field's test takes: texts as they are, numbers in their
// shortest form (1241, 2.5, 1.234567e+06), booleans as true or false, anything else as JSON.
std::string textOf(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return base::floatV(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return base::dumpJSON(v);
}

// A year or rating: a number, or a text that begins with one after white space.
base::Result<double> numberOf(const base::Json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return base::fail(refused("numeric value expected"));
  const std::string& s = v.get_ref<const std::string&>();
  size_t at = 0;
  while (at < s.size() && (s[at] == ' ' || (s[at] >= '\t' && s[at] <= '\r'))) ++at;
  if (at < s.size() && s[at] == '+' && at + 1 < s.size() && s[at + 1] != '-') ++at;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + s.size(), d, std::chars_format::general);
  if (ec != std::errc()) return base::fail(refused(fmt::format("{} does not begin with a number", base::quote(s))));
  return d;
}

const char* comparison(std::string_view op) {
  if (op == "eq") return "=";
  if (op == "ne") return "!=";
  if (op == "gte") return ">=";
  if (op == "lte") return "<=";
  if (op == "gt") return ">";
  if (op == "lt") return "<";
  return nullptr;
}

constexpr const char* kInList = "w.id IN (SELECT value FROM json_each(?))";

base::Result<db::Clause> similarPiece(App& app, const Cond& c) {
  if (c.op != "in" && c.op != "nin") return base::fail(invalidOperator(c.op, c.field));
  const SimilarRule r = similarOf(c.value);
  std::string members = similarMembers(app, r.in, r.out, r.weights, r.bias, r.facts);
  if (c.op == "in") return db::Clause{kInList, {std::move(members)}};
  return db::Clause{"(w.mediadb_sheet IS NOT NULL AND w.id NOT IN (SELECT value FROM json_each(?)))",
                    {std::move(members)}};
}

bool personIds(const Cond& c) {
  return c.field == "person" && (c.op == "in" || c.op == "nin") && c.value.is_array() && !c.value.empty() &&
         c.value.front().is_number();
}

db::Clause personIdsPiece(const Cond& c) {
  db::Clause p{std::string(c.op == "nin" ? "NOT " : "") +
                   "w.id IN (SELECT work_id FROM credits WHERE person_id IN (SELECT value FROM json_each(?)))",
               {base::dumpJSON(c.value)}};
  return p;
}

base::Result<db::Clause> comparePiece(const Cond& c) {
  auto n = numberOf(c.value);
  if (!n) return base::fail(n.error());
  const char* cmp = comparison(c.op);
  if (!cmp) return base::fail(invalidOperator(c.op, c.field));
  return db::Clause{fmt::format("w.{} {} ?", c.field, cmp), {*n}};
}

base::Result<db::Clause> textPiece(const Cond& c) {
  if (auto ok = match(c.field, "eq", ""); !ok) return base::fail(ok.error());
  std::vector<std::string> values;
  if (c.op == "in" || c.op == "nin") {
    if (c.value.is_array())
      for (const base::Json& e : c.value) values.push_back(textOf(e));
  } else {
    values.push_back(textOf(c.value));
  }
  const std::string_view how = c.op == "contains" || c.op == "ncontains" ? "contains" : "eq";
  db::Clause p;
  if (values.empty()) {
    p.sql = "0";
  } else {
    p.sql = "(";
    for (size_t i = 0; i < values.size(); ++i) {
      auto m = match(c.field, how, values[i]);
      if (!m) return base::fail(m.error());
      if (i) p.sql += " OR ";
      p.sql += m->sql;
      p.args.insert(p.args.end(), m->args.begin(), m->args.end());
    }
    p.sql += ")";
  }
  if (c.op == "eq" || c.op == "in" || c.op == "contains") return p;
  if (c.op == "ne" || c.op == "nin" || c.op == "ncontains") {
    p.sql = "NOT " + p.sql;
    return p;
  }
  return base::fail(invalidOperator(c.op, c.field));
}

}  // namespace

base::Result<db::Clause> match(std::string_view field, std::string_view op, std::string_view v) {
  const std::string s(v);
  if (field == "kind") return db::Clause{"w.kind = ?", {s}};
  // An empty original language is one not known: NULL, so that neither the test nor its
  // negation holds.
  if (field == "lang") return db::Clause{"NULLIF(w.original_lang, '') = ?", {s}};
  if (field == "path")
    return db::Clause{"EXISTS (SELECT 1 FROM cuts c JOIN versions v ON v.cut_id = c.id JOIN slots s ON s.version_id = v.id "
                      "JOIN placements p ON p.slot_id = s.id JOIN media m ON m.id = p.media_id "
                      "LEFT JOIN sources src ON src.id = m.source_id "
                      "WHERE c.title_id = w.id AND COALESCE(src.path, '') || '/' || m.rel_path LIKE ? ESCAPE '\\')",
                      {contains(v)}};
  if (field == "title") return db::Clause{"w.id IN (SELECT work_id FROM search WHERE search MATCH ?)", {ftsQuery(v)}};
  if (field == "person")
    return db::Clause{"EXISTS (SELECT 1 FROM credits cr JOIN people pe ON pe.id = cr.person_id "
                      "WHERE cr.work_id = w.id AND pe.name LIKE ? ESCAPE '\\')",
                      {contains(v)}};
  // The studios column is a JSON list; a text that is none reads as no studio.
  if (field == "studio") {
    if (op == "contains")
      return db::Clause{"EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(w.studios) THEN w.studios ELSE '[]' END) "
                        "WHERE value LIKE ? ESCAPE '\\')",
                        {contains(v)}};
    return db::Clause{"EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(w.studios) THEN w.studios ELSE '[]' END) "
                      "WHERE value = ? COLLATE NOCASE)",
                      {s}};
  }
  if (field == "collection")
    return db::Clause{"(w.collection_id = ? OR w.collection_name LIKE ? ESCAPE '\\')", {s, contains(v)}};
  return base::fail(refused(fmt::format("unknown field {}", base::quote(field))));
}

base::Result<db::Clause> compile(App& app, const std::optional<Rules>& rules) {
  if (!rules || rules->all.empty()) return db::Clause{"0", {}};
  db::Clause out;
  for (const Cond& c : rules->all) {
    base::Result<db::Clause> piece = c.field == "similar"                       ? similarPiece(app, c)
                                     : personIds(c)                             ? personIdsPiece(c)
                                     : c.field == "year" || c.field == "rating" ? comparePiece(c)
                                                                                : textPiece(c);
    if (!piece) return base::fail(piece.error());
    out = out && *piece;
  }
  return out;
}

base::Result<db::Clause> held(App& app, const Group& g) {
  auto c = compile(app, g.rules);
  if (!c) return c;
  db::Clause out = std::move(*c);
  const bool ruled = g.rules && !g.rules->all.empty();
  if (!g.added.empty()) {
    out.sql = ruled ? "(" + out.sql + ") OR " + kInList : std::string(kInList);
    if (!ruled) out.args.clear();
    out.args.emplace_back(db::jsonString(g.added));
  }
  if (!g.removed.empty()) {
    out.sql = "(" + out.sql + ") AND w.id NOT IN (SELECT value FROM json_each(?))";
    out.args.emplace_back(db::jsonString(g.removed));
  }
  return out;
}

}  // namespace brindel::server
