#include "server/admin/checks.h"

#include <functional>

#include <re2/re2.h>

#include "base/jsonvalue.h"
#include "base/regex.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/tx.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/model.h"

namespace brindel::server {

std::string checkWhy(std::string_view label, const base::Error& e) {
  std::string l(label);
  for (char& c : l)
    if (c == ':') c = ' ';
  static const std::unique_ptr<RE2> refused =
      base::mustCompile(R"(\b(401|403)\b|(?i)unauthori[sz]ed|forbidden|invalid (api )?key|rejected)");
  const std::string text = e.message();
  if (e.is(meta::errKeyRejected()) || RE2::PartialMatch(text, *refused)) return "check_refused:" + l;
  // No answer came: a deadline, a cancelled wait for one, or the exchange failing as a whole.
  if (e.is(base::ErrorKind::Deadline) || e.is(base::ErrorKind::IO)) return "check_unreachable:" + l;
  return "check_failed:" + l + ":" + text;
}

namespace {

// Reads the setting "checks" in the transaction, lets change alter it and stores it again.
void changeChecks(App& app, const std::function<void(base::Json&)>& change) {
  db::bestEffort(inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    base::Json all = base::Json::object();
    std::optional<std::string> text;
    if (tx.queryRow("SELECT value FROM settings WHERE key = 'checks'").scan(text) && text)
      if (auto j = base::parseJSON(*text); j && j->is_object()) all = std::move(*j);
    change(all);
    return db::setSetting(tx, "checks", all);
  }));
}

}  // namespace

std::optional<base::Error> recordCheck(App& app, std::string_view key, std::string_view label,
                                       const std::optional<base::Error>& outcome) {
  std::string why = outcome ? checkWhy(label, *outcome) : "";
  base::Json entry = {{"at", jobNow(app)}, {"ok", !outcome}, {"why", why}};
  changeChecks(app, [&](base::Json& all) { all[std::string(key)] = entry; });
  if (!outcome) return std::nullopt;
  return http::errStatus(400, why);
}

void forgetCheck(App& app, std::string_view key) {
  std::optional<std::string> text;
  if (!app.db->queryRow("SELECT value FROM settings WHERE key = 'checks'").scan(text) || !text) return;
  changeChecks(app, [&](base::Json& all) { all.erase(std::string(key)); });
}

}  // namespace brindel::server
