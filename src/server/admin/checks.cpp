/*
 * Keeps the last outcome of each service's check in one JSON object. recordCheck has checkWhy turn
 * an error into a reason key, then stores that key and answers with it; forgetCheck drops an
 * entry. Both alter the object through changeChecks, while checks only reads it.
 */
#include "server/admin/checks.h"

#include <functional>

#include <re2/re2.h>

#include "base/jsonvalue.h"
#include "base/regex.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "db/tx.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/admin/routes.h"
#include "server/jobs/queue.h"
#include "server/web/http.h"
#include "server/jobs/model.h"

namespace brindel::server {

std::string checkWhy(std::string_view label, const base::Error& e) {
  std::string l(label);
  // The label loses its colons so that the second colon of a "check_failed" key ends it: label
  // "a:b" with the error "x: y" gives "check_failed:a b:x: y".
  for (char& c : l)
    if (c == ':') c = ' ';
  static const std::unique_ptr<RE2> refused =
      base::mustCompile(R"(\b(401|403)\b|(?i)unauthori[sz]ed|forbidden|invalid (api )?key|rejected)");
  const std::string text = e.message();
  // Refusal is tested first, so an IO error whose text holds "403" is still a refusal; the word
  // boundaries keep a number such as 14031 from matching.
  if (e.is(meta::errKeyRejected()) || RE2::PartialMatch(text, *refused)) return "check_refused:" + l;
  // No answer came: a deadline, a cancelled wait for one, or the exchange failing as a whole.
  if (e.is(base::ErrorKind::Deadline) || e.is(base::ErrorKind::IO)) return "check_unreachable:" + l;
  return "check_failed:" + l + ":" + text;
}

base::Json checkJSON(const Check& c) {
  base::Json j{{"at", c.at}, {"ok", c.ok}};
  if (!c.why.empty()) j["why"] = c.why;
  return j;
}

namespace {

base::Json checksIn(std::optional<std::string> text) {
  // A missing, unreadable or non-object value counts as empty, and the next change replaces it.
  if (text)
    if (auto j = base::parseJSON(*text); j && j->is_object()) return std::move(*j);
  return base::Json::object();
}

// Reads the setting "checks" in the transaction, lets change alter it and stores it again.
void changeChecks(App& app, const std::function<void(base::Json&)>& change) {
  db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    std::optional<std::string> text;
    // A missing row is a normal start, but another read error ends the transaction here; going on
    // would store an object holding only the new entry over the kept ones.
    if (auto r = tx.queryRow("SELECT value FROM settings WHERE key = 'checks'").scan(text); !r && !db::isNoRows(r.error()))
      return base::fail(r.error());
    base::Json all = checksIn(text);
    change(all);
    return db::setSetting(tx, "checks", all);
  }));
}

}  // namespace

std::optional<base::Error> recordCheck(App& app, std::string_view key, std::string_view label,
                                       const std::optional<base::Error>& outcome) {
  const Check c{jobNow(app), !outcome, outcome ? checkWhy(label, *outcome) : ""};
  changeChecks(app, [&](base::Json& all) { all[std::string(key)] = checkJSON(c); });
  if (!outcome) return std::nullopt;
  return http::errStatus(400, c.why);
}

void forgetCheck(App& app, std::string_view key) {
  std::optional<std::string> text;
  // With nothing stored there is nothing to forget, and no write transaction is started.
  if (!app.db->queryRow("SELECT value FROM settings WHERE key = 'checks'").scan(text) || !text) return;
  changeChecks(app, [&](base::Json& all) { all.erase(std::string(key)); });
}

base::Json checks(App& app) {
  std::optional<std::string> text;
  (void)app.db->queryRow("SELECT value FROM settings WHERE key = 'checks'").scan(text);
  return checksIn(text);
}

void apiChecks(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/checks", [a](http::Request&) -> base::Result<base::Json> { return checks(*a); });
}

}  // namespace brindel::server
