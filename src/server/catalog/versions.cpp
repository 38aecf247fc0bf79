// The versions of a cut ("masters" to the administrator): creating, naming, ordering,
// patching and deleting them, with the naming rules of the cuts.
#include "base/unicode.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/catalog/detail/cuts.h"
#include "server/library/overrides.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/library/titleedits.h"
#include "server/library/titles.h"

namespace brindel::server {

// Returns the new version's id. The name is cleaned before the checks, so a name that cleaning
// empties is refused, and the cleaned form is both compared and stored.
base::Result<int64_t> newVersion(App& app, int64_t cut, std::string_view name) {
  const std::string n = cleanName(name);
  if (n.empty()) return base::fail(http::errStatus(400, "a master needs a name"));
  if (overridesTitle(app, "cuts", cut) == 0) return base::fail(http::errNotFound());
  int64_t id = 0;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // The name check and the insert share one transaction, so the names compared are those the new
    // row joins.
    auto taken = sameName(tx, n, "SELECT name FROM versions WHERE cut_id = ?", cut);
    if (!taken) return base::fail(taken.error());
    if (*taken) return base::fail(versionNameTaken());
    // A new version is never the main one and goes last: with positions 1, 2 and 5 it gets 6, and
    // in a cut without versions it gets 1.
    auto ins = tx.exec("INSERT INTO versions(cut_id, main, name, position, created_at) VALUES (?, 0, ?, "
                       "(SELECT COALESCE(MAX(position), 0) + 1 FROM versions WHERE cut_id = ?), ?)",
                       cut, n, cut, db::now());
    if (!ins) return base::fail(ins.error());
    id = ins->lastInsertId;
    return {};
  });
  if (!w) return base::fail(w.error());
  // Runs only after the transaction succeeded, since it needs the id of the stored row.
  nameLangs(app, "versions", id, n);
  return id;
}

// Returns the title the version belonged to, which is looked up first because the deleted row can
// no longer lead to it.
base::Result<int64_t> deleteVersion(App& app, int64_t version) {
  const int64_t title = overridesTitle(app, "versions", version);
  if (title == 0) return base::fail(http::errNotFound());
  // Collected before the delete, while the version's slots still lead to their files; byHand
  // receives them along with the change. DISTINCT keeps a file placed in several slots from
  // appearing twice.
  const auto files = db::queryCol<int64_t>(*app.db,
                                           "SELECT DISTINCT pl.media_id FROM slots s JOIN placements pl ON "
                                           "pl.slot_id = s.id WHERE s.version_id = ?",
                                           version);
  auto w = byHand(app, title, files, false, [&](db::Tx& tx) -> base::Result<void> {
    // The condition on main protects the main version within the statement itself. No row affected
    // is therefore read as a refusal, and the error returned ends the transaction without a
    // change.
    auto gone = tx.exec("DELETE FROM versions WHERE id = ? AND main = 0", version);
    if (!gone) return base::fail(gone.error());
    if (gone->rowsAffected == 0)
      return base::fail(http::errStatus(409, "the main master cannot be removed: put another one first"));
    return {};
  });
  if (!w) return base::fail(w.error());
  return title;
}

base::Result<void> orderVersions(App& app, int64_t cut, const std::vector<int64_t>& ids) {
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto ok = orderMains(tx, "versions", "cut_id", cut, ids);
    if (!ok) return base::fail(ok.error());
    // orderMains answers false, without an error, when it does not accept the given ids for this
    // cut; the caller is told to reload.
    if (!*ok) return base::fail(http::errStatus(409, "the cut's masters have changed: reload the page"));
    return {};
  });
}

base::Result<VersionPatch> readVersionPatch(const nlohmann::ordered_json& body) {
  VersionPatch p;
  std::optional<std::string> lang;
  // Both members are read before either result is looked at, and the first error in the order
  // name, lang is returned.
  for (auto r : {http::memberInto(body, "name", "a text", p.name), http::memberInto(body, "lang", "a text", lang)})
    if (!r) return base::fail(r.error());
  // An absent language becomes an empty text, which is what patchName then receives.
  p.lang = lang.value_or("");
  auto o = overridesMember(body);
  if (!o) return base::fail(o.error());
  p.overrides = std::move(*o);
  return p;
}

// Returns the version's title. A field absent from the patch leaves its stored value alone; the
// name is saved first and the overrides after it, each by its own call.
base::Result<int64_t> patchVersion(App& app, int64_t version, const VersionPatch& p) {
  const int64_t title = overridesTitle(app, "versions", version);
  if (title == 0) return base::fail(http::errNotFound());
  if (p.name)
    if (auto named = patchName(app, "versions", version, p.lang, *p.name); !named) return base::fail(named.error());
  if (p.overrides)
    if (auto s = saveOverrides(app, "versions", version, *p.overrides, p.overrides->langs); !s)
      return base::fail(s.error());
  return title;
}

}  // namespace brindel::server
