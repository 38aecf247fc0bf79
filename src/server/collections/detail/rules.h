// The rule language of collections: a collection's conditions compiled into one SQL condition
// over the table works under the alias `w`, with its arguments in order. Every reader of a
// collection's titles places the condition, in parentheses, inside its own query over `works w`.
//
// The condition is made only of fixed SQL pieces: every value, list and full-text expression
// the rules hold travels as a bound argument (lists as one JSON text read with json_each), so
// whatever an administrator or an import wrote gives a valid statement. A fact a title lacks
// (no original language, no year, no rating) passes neither a test nor its negation.
//
// Errors are values, never logged here: "unknown field %q", "invalid operator %q for %s",
// "numeric value expected", and "%q does not begin with a number" for a year or rating text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "db/ranges.h"
#include "db/read.h"
#include "server/accounts/visibility.h"

namespace brindel::server {

class App;

// The condition of the rules: "0" (no title) without rules or without any condition; else the
// conditions joined by " AND ". A "similar" condition reads its rule's members (similar.h).
base::Result<db::Clause> compile(App& app, const std::optional<Rules>& rules);

// The test of one text field for one text value; op "contains" or "eq" matters only for
// "studio" (an element containing the value against one equal to it, ignoring ASCII case).
base::Result<db::Clause> match(std::string_view field, std::string_view op, std::string_view v);

// The titles the collection holds: (its rules, or added by hand) and not removed by hand.
base::Result<db::Clause> held(App& app, const Group& g);

// A stored year or rating as the rules' comparisons see it: NULL, a number, or a text or blob,
// which SQLite orders after every number.
struct Fact {
  enum class Is : uint8_t { Null, Number, Text };
  Is is = Is::Null;
  double v = 0;  // a number's value; what SQLite reads as a number otherwise (0 for NULL)
};

// A playable film or series as the tests in memory (HeldTest) and the orders of a collection
// read it: the columns of its row, its sort key in one language, and what its visibility reads.
struct TitleFacts {
  int64_t id = 0;
  Fact year, rating;
  int64_t created = 0;
  std::string kind;
  std::string lang;    // original_lang; "" when not known
  bool sheet = false;  // it has a media-database sheet
  bool keyNull = true;
  std::string sortKey;  // the localized title's key in the language when it has one, else its own
  std::optional<std::string> audience;
  std::optional<int64_t> ageAny;
};

// The facts of every playable film and series in one language, as one reading made them, and
// the marks of the writes it saw, taken before it began: enough to bring them up to date by
// reading again only the titles written since (updatedFacts).
struct KeptFacts {
  std::vector<TitleFacts> titles;
  uint64_t db = 0;    // the handle's id
  uint64_t mark = 0;  // DB::writeMark
  uint64_t rows = 0;  // factsRows
};

// The lowest and highest ids of the playable films and series; an empty range (to < from)
// when there is none or the read failed.
db::IdRange playableTitleSpan(App& app);

// The playable films and series with their facts, the sort keys in the language `lang`
// (a base language code; "" for none), in no particular order: the span of their ids read in
// four ranges at once.
std::vector<TitleFacts> readTitleFacts(App& app, const std::string& lang);
// The same with their marks.
std::shared_ptr<const KeptFacts> readKeptFacts(App& app, const std::string& lang);
// The facts brought up to date from what was kept: the titles whose works row or localized rows
// were written, added or removed since read again, the others taken as they were; none when
// that cannot tell every change (a title renumbered, a localized row removed or moved to
// another title, more than a few hundred rows written, another handle).
std::shared_ptr<const KeptFacts> updatedFacts(App& app, const std::string& lang, const KeptFacts& kept);
// What moves whenever a write may change what the facts' statement reads: the count of writes
// to the columns it names (DB::changesOf). factsRows: of those, the writes that only a whole
// read follows (works' ids or localized's work_id set).
uint64_t factsGeneration(const db::DB& db);
uint64_t factsRows(const db::DB& db);

// held's condition worked out in memory: true exactly where the condition holds for the title
// (SQL's three values, a NULL counting as not held).
class HeldTest {
 public:
  struct Cond;
  HeldTest();
  ~HeldTest();
  HeldTest(HeldTest&&) noexcept;
  HeldTest& operator=(HeldTest&&) noexcept;
  bool holds(const TitleFacts& t) const;

 private:
  friend base::Result<std::optional<HeldTest>> heldInMemory(App& app, const Group& g);
  std::vector<Cond> conds_;
  bool ruled_ = false;
  std::unordered_set<int64_t> added_, removed_;
};

// Whether held's condition of the collection can be worked out in memory (heldInMemory): every
// condition tests one of the fields it knows.
bool inMemory(const Group& g);

// held(app, g) as a test in memory when every condition tests the year, the rating, the kind,
// the original language or similar titles; none when a condition needs SQL (the titles' words,
// people, studios, paths, collections); the compiler's error when the rules do not compile.
base::Result<std::optional<HeldTest>> heldInMemory(App& app, const Group& g);

}  // namespace brindel::server
