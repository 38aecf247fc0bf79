#include "server/collections/detail/rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/json.h"
#include "base/jsonvalue.h"
#include "db/read.h"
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

namespace brindel::server {

namespace {

// The last column tells a year or rating held as a text or blob (above every number) from a
// number.
constexpr const char* kFactsOf =
    "SELECT w.id, w.year, w.rating, w.created_at, w.kind, w.original_lang, typeof(w.mediadb_sheet) != 'null', "
    "COALESCE((SELECT l.sort_key FROM localized l WHERE l.work_id = w.id AND l.lang = ? AND l.title != ''), "
    "w.sort_key), w.audience, w.age_any, "
    "(typeof(w.year) IN ('text', 'blob')) + 2 * (typeof(w.rating) IN ('text', 'blob')) "
    "FROM works w WHERE w.kind IN ('movie', 'series') AND w.playable = 1 AND ";

// The facts of the titles a statement over kFactsOf selects.
std::vector<TitleFacts> factsRead(App& app, std::string_view sql, db::Args args) {
  std::vector<TitleFacts> out;
  for (db::Rows& r : db::rowsOf(*app.db, sql, args)) {
    TitleFacts t;
    t.id = r.int64(0);
    const int64_t texts = r.int64(10);
    auto fact = [&](int col, bool text) {
      Fact f;
      if (r.isNull(col)) return f;
      f.is = text ? Fact::Is::Text : Fact::Is::Number;
      f.v = r.real(col);
      return f;
    };
    t.year = fact(1, texts & 1);
    t.rating = fact(2, texts & 2);
    t.created = r.int64(3);
    t.kind = r.str(4);
    t.lang = r.str(5);
    t.sheet = r.int64(6) != 0;
    t.keyNull = r.isNull(7);
    if (!t.keyNull) t.sortKey = r.str(7);
    if (!r.isNull(8)) t.audience = r.str(8);
    if (!r.isNull(9)) t.ageAny = r.int64(9);
    out.push_back(std::move(t));
  }
  return out;
}

// The facts of the playable films and series whose ids lie in [from, to].
std::vector<TitleFacts> readFactsIn(App& app, const std::string& lang, int64_t from, int64_t to) {
  static const std::string sql = std::string(kFactsOf) + "w.id BETWEEN ? AND ?";
  const db::Value args[] = {db::Value(lang), db::Value(from), db::Value(to)};
  return factsRead(app, sql, args);
}

// Past this many titles written since the facts were kept, they are read whole again.
constexpr size_t kUpdatedAtMost = 400;

}  // namespace

uint64_t factsGeneration(const db::DB& db) {
  // Every column the statement and the ranges' bounds read.
  return db.changesOf({"works.id", "works.year", "works.rating", "works.created_at", "works.kind",
                       "works.original_lang", "works.mediadb_sheet", "works.sort_key", "works.audience",
                       "works.age_any", "works.playable", "localized.work_id", "localized.lang", "localized.title",
                       "localized.sort_key"});
}

uint64_t factsRows(const db::DB& db) {
  // The update hook names every works row written but for those of a renumbering: works has no
  // UNIQUE constraint besides its id, and foreign keys name it (no DELETE empties it at once).
  // Likewise every localized row, but for one moved to another title: what an OR REPLACE
  // removes there has the work_id of the row that replaces it, and a foreign key names its
  // work_id.
  return db.setsOf("works.id") + db.setsOf("localized.work_id");
}

std::shared_ptr<const KeptFacts> readKeptFacts(App& app, const std::string& lang) {
  auto made = std::make_shared<KeptFacts>();
  if (app.db) {
    made->db = app.db->id();
    made->mark = app.db->writeMark();  // before the read: a write during it is read again next time
    made->rows = factsRows(*app.db);
  }
  made->titles = readTitleFacts(app, lang);
  return made;
}

std::shared_ptr<const KeptFacts> updatedFacts(App& app, const std::string& lang, const KeptFacts& kept) {
  if (!app.db || kept.db != app.db->id()) return nullptr;
  auto made = std::make_shared<KeptFacts>();
  made->db = kept.db;
  made->mark = app.db->writeMark();  // before the rows are asked for and read
  made->rows = factsRows(*app.db);
  if (made->rows != kept.rows) return nullptr;
  std::optional<db::TableRows> titles = app.db->rowsWrittenSince("works", kept.mark);
  // A localized row removed names no title any more; one written names its title.
  std::optional<db::TableRows> local = app.db->rowsWrittenSince("localized", kept.mark);
  if (!titles || !local || local->removed) return nullptr;
  std::optional<std::vector<int64_t>> written = std::move(titles->ids);
  if (!local->ids.empty())
    for (db::Rows& r : db::rowsOf(*app.db, "SELECT work_id FROM localized WHERE rowid IN (SELECT value FROM json_each(?))",
                                  db::jsonString(local->ids)))
      written->push_back(r.int64(0));
  std::sort(written->begin(), written->end());
  written->erase(std::unique(written->begin(), written->end()), written->end());
  if (written->size() > kUpdatedAtMost) return nullptr;
  static const std::string sql = std::string(kFactsOf) + "w.id IN (SELECT value FROM json_each(?))";
  const db::Value args[] = {db::Value(lang), db::Value(db::jsonString(*written))};
  std::vector<TitleFacts> fresh = written->empty() ? std::vector<TitleFacts>{} : factsRead(app, sql, args);
  made->titles.reserve(kept.titles.size() + fresh.size());
  for (const TitleFacts& t : kept.titles)
    if (!std::binary_search(written->begin(), written->end(), t.id)) made->titles.push_back(t);
  made->titles.insert(made->titles.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  return made;
}

db::IdRange playableTitleSpan(App& app) {
  db::IdRange span;
  // The first and last ids of each kind, each one step down its index.
  if (!app.db ||
      !app.db
           ->queryRow("SELECT COALESCE(MIN(lo), 0), COALESCE(MAX(hi), -1) FROM (SELECT "
                      "(SELECT MIN(id) FROM works WHERE kind = 'movie' AND playable = 1) AS lo, "
                      "(SELECT MAX(id) FROM works WHERE kind = 'movie' AND playable = 1) AS hi UNION ALL SELECT "
                      "(SELECT MIN(id) FROM works WHERE kind = 'series' AND playable = 1), "
                      "(SELECT MAX(id) FROM works WHERE kind = 'series' AND playable = 1))")
           .scan(span.from, span.to))
    return db::IdRange{};
  return span;
}

std::vector<TitleFacts> readTitleFacts(App& app, const std::string& lang) {
  std::vector<TitleFacts> out;
  const db::IdRange span = playableTitleSpan(app);
  // The ids cut into ranges of equal width, each read on a reader of its own.
  constexpr int64_t kParts = 4;
  for (std::vector<TitleFacts>& part : db::inRanges(db::idRanges(span.from, span.to, kParts), [&app, &lang](int64_t from, int64_t to) {
         return readFactsIn(app, lang, from, to);
       }))
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  return out;
}

namespace {

// SQL's three truth values.
enum class Tri : uint8_t { False, Null, True };
Tri triOf(bool b) { return b ? Tri::True : Tri::False; }
Tri negated(Tri t) { return t == Tri::Null ? t : triOf(t == Tri::False); }

}  // namespace

// One condition of the rules in memory: a comparison of the year or rating, a text field's
// test over its values, or the members of a similar rule.
struct HeldTest::Cond {
  enum class On : uint8_t { Year, Rating, Kind, Lang, Similar, NotSimilar };
  enum class Op : uint8_t { Eq, Ne, Gte, Lte, Gt, Lt };
  On on = On::Year;
  Op op = Op::Eq;                 // a comparison's operator
  std::optional<double> number;   // a comparison's value; none for NaN, which SQLite binds as NULL
  std::vector<std::string> values;
  bool negate = false;
  std::unordered_set<int64_t> members;

  Tri compare(const Fact& f) const {
    if (!number || f.is == Fact::Is::Null) return Tri::Null;
    if (f.is == Fact::Is::Text) return triOf(op == Op::Ne || op == Op::Gt || op == Op::Gte);
    const double a = f.v, b = *number;
    switch (op) {
      case Op::Eq: return triOf(a == b);
      case Op::Ne: return triOf(a != b);
      case Op::Gte: return triOf(a >= b);
      case Op::Lte: return triOf(a <= b);
      case Op::Gt: return triOf(a > b);
      case Op::Lt: return triOf(a < b);
    }
    return Tri::False;
  }
  // The values OR-ed, "0" without any; a text that is not known (the empty language) is NULL.
  Tri anyValue(const std::string& v, bool known) const {
    if (values.empty()) return Tri::False;
    if (!known) return Tri::Null;
    for (const std::string& x : values)
      if (x == v) return Tri::True;
    return Tri::False;
  }
  Tri test(const TitleFacts& t) const {
    switch (on) {
      case On::Year: return compare(t.year);
      case On::Rating: return compare(t.rating);
      case On::Kind: {
        const Tri p = anyValue(t.kind, true);
        return negate ? negated(p) : p;
      }
      case On::Lang: {
        const Tri p = anyValue(t.lang, !t.lang.empty());
        return negate ? negated(p) : p;
      }
      case On::Similar: return triOf(members.contains(t.id));
      case On::NotSimilar: return triOf(t.sheet && !members.contains(t.id));
    }
    return Tri::False;
  }
};

HeldTest::HeldTest() = default;
HeldTest::~HeldTest() = default;
HeldTest::HeldTest(HeldTest&&) noexcept = default;
HeldTest& HeldTest::operator=(HeldTest&&) noexcept = default;

bool HeldTest::holds(const TitleFacts& t) const {
  // The conditions AND-ed: false at the first false, NULL when one was NULL.
  Tri all = ruled_ ? Tri::True : Tri::False;
  for (const Cond& c : conds_) {
    const Tri v = c.test(t);
    if (v == Tri::False) {
      all = Tri::False;
      break;
    }
    if (v == Tri::Null) all = Tri::Null;
  }
  if (all != Tri::True && added_.contains(t.id)) all = Tri::True;
  return all == Tri::True && !removed_.contains(t.id);
}

bool inMemory(const Group& g) {
  if (!g.rules) return true;
  for (const Cond& c : g.rules->all)
    if (c.field != "year" && c.field != "rating" && c.field != "kind" && c.field != "lang" && c.field != "similar")
      return false;
  return true;
}

base::Result<std::optional<HeldTest>> heldInMemory(App& app, const Group& g) {
  if (!inMemory(g)) return std::optional<HeldTest>();
  HeldTest out;
  const bool ruled = g.rules && !g.rules->all.empty();
  out.ruled_ = ruled;
  for (const Cond& c : ruled ? g.rules->all : std::vector<Cond>{}) {
    HeldTest::Cond t;
    if (c.field == "similar") {
      if (c.op != "in" && c.op != "nin") return base::fail(invalidOperator(c.op, c.field));
      const SimilarRule r = similarOf(c.value);
      const std::string members = similarMembers(app, r.in, r.out, r.weights, r.bias, r.facts);
      if (auto list = base::parseJSON(members); list && list->is_array())
        for (const base::Json& m : *list)
          if (m.is_number_integer()) t.members.insert(m.get<int64_t>());
      t.on = c.op == "in" ? HeldTest::Cond::On::Similar : HeldTest::Cond::On::NotSimilar;
    } else if (c.field == "year" || c.field == "rating") {
      auto n = numberOf(c.value);
      if (!n) return base::fail(n.error());
      using Op = HeldTest::Cond::Op;
      const std::string_view cmp = c.op;
      if (cmp == "eq") t.op = Op::Eq;
      else if (cmp == "ne") t.op = Op::Ne;
      else if (cmp == "gte") t.op = Op::Gte;
      else if (cmp == "lte") t.op = Op::Lte;
      else if (cmp == "gt") t.op = Op::Gt;
      else if (cmp == "lt") t.op = Op::Lt;
      else return base::fail(invalidOperator(c.op, c.field));
      t.on = c.field == "year" ? HeldTest::Cond::On::Year : HeldTest::Cond::On::Rating;
      if (!std::isnan(*n)) t.number = *n;
    } else {
      t.on = c.field == "kind" ? HeldTest::Cond::On::Kind : HeldTest::Cond::On::Lang;
      if (c.op == "in" || c.op == "nin") {
        if (c.value.is_array())
          for (const base::Json& e : c.value) t.values.push_back(textOf(e));
      } else {
        t.values.push_back(textOf(c.value));
      }
      if (c.op == "ne" || c.op == "nin" || c.op == "ncontains") t.negate = true;
      else if (c.op != "eq" && c.op != "in" && c.op != "contains") return base::fail(invalidOperator(c.op, c.field));
    }
    out.conds_.push_back(std::move(t));
  }
  out.added_.insert(g.added.begin(), g.added.end());
  out.removed_.insert(g.removed.begin(), g.removed.end());
  return std::optional<HeldTest>(std::move(out));
}

}  // namespace brindel::server
