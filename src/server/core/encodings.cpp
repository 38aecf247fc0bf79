/*
 * Picks the encoding profile of a media from the database. resolveProfile answers directProfile
 * for direct delivery and otherwise goes to profileFor, which takes a name from profileChoices,
 * loads its newest version and adapts it to the source with norm::forMedia. followedSQL makes the
 * same choice of name inside a query, so the two must change together.
 */
#include "server/core/encodings.h"

#include <fmt/format.h>

#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/core/app.h"

namespace brindel::server {

namespace encodings_detail {

// Whether the media's source folder is an inbox; a media without a readable source is not.
bool fromInbox(App& app, int64_t media) {
  int64_t inbox = 0;
  return app.db->queryRow("SELECT s.mode = 'inbox' FROM media m JOIN sources s ON s.id = m.source_id WHERE m.id = ?",
                          media)
             .scan(inbox) &&
         inbox != 0;
}

bool deliveredDirect(App& app, int64_t media) {
  int64_t direct = 0;
  return app.db->queryRow("SELECT delivery = 'direct' FROM media WHERE id = ?", media).scan(direct) && direct != 0;
}

// With no row the name stays empty, which profileFor reads as no override.
std::string overrideOf(App& app, std::string_view scope, std::string_view key) {
  std::string name;
  (void)app.db->queryRow("SELECT profile FROM ladder_overrides WHERE scope = ? AND key = ?", scope, key).scan(name);
  return name;
}

}  // namespace encodings_detail

std::string profileLabel(const norm::Profile& p) { return fmt::format("{}@{}", p.name, p.version); }

norm::Profile directProfile() {
  norm::Profile p;
  p.name = "direct";
  p.version = 1;
  p.mode = "quality";
  p.trick = 10;
  p.extras = true;
  return p;
}

norm::Profile defaultProfile() { return norm::presets().front().profile; }

base::Result<norm::Profile> loadProfileIn(db::Dbtx& d, std::string_view name) {
  std::string body;
  // Descending order makes version 3 win over 1 and 2. Finding no row becomes a 404, while other
  // database errors go to the caller unchanged.
  if (auto r = d.queryRow("SELECT body FROM profiles WHERE name = ? ORDER BY version DESC LIMIT 1", name).scan(body); !r) {
    if (db::isNoRows(r.error())) return base::fail(http::errStatus(404, fmt::format("profile not found: {}", name)));
    return base::fail(r.error());
  }
  return norm::parseProfile(body);
}

base::Result<norm::Profile> loadProfile(App& app, std::string_view name) { return loadProfileIn(*app.db, name); }

ProfileChoice profileChoices(App& app, int64_t media, std::string_view kind) {
  using encodings_detail::overrideOf;
  return ProfileChoice{overrideOf(app, "type", kind), overrideOf(app, "media", std::to_string(media))};
}

std::string followedSQL(std::string_view m) {
  // NULLIF turns an empty override into NULL so that COALESCE moves on to the next choice. The
  // alias is pasted into the SQL text, not bound, so pass a fixed name of a row that has id and
  // kind_guess.
  return fmt::format(
      "COALESCE(NULLIF((SELECT o.profile FROM ladder_overrides o WHERE o.scope = 'media' AND o.key = CAST({0}.id AS "
      "TEXT)), ''), NULLIF((SELECT o.profile FROM ladder_overrides o WHERE o.scope = 'type' AND o.key = "
      "{0}.kind_guess), ''), 'default')",
      m);
}

base::Result<norm::Profile> profileFor(App& app, int64_t media, std::string_view kind) {
  ProfileChoice c = profileChoices(app, media, kind);
  // The last branch makes a temporary, so the whole expression yields a copy, which the reference
  // keeps alive to the end of the function.
  const std::string& name = !c.media.empty() ? c.media : !c.type.empty() ? c.type : std::string("default");
  auto p = loadProfile(app, name);
  if (!p) return p;
  return norm::forMedia(*p, encodings_detail::fromInbox(app, media));
}

base::Result<norm::Profile> resolveProfile(App& app, int64_t media, std::string_view kind) {
  if (media != 0 && encodings_detail::deliveredDirect(app, media)) return directProfile();
  return profileFor(app, media, kind);
}

}  // namespace brindel::server
