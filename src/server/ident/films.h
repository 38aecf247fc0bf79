// Films and extras: a film file is identified by finding its TMDB movie, importing it and
// choosing the slot its edition belongs to (a director's cut is a cut of its own, a
// remastered copy a master of the same cut); an extra by finding the title it belongs to and
// placing it on a bonus title of its own under that title. Also the small helpers on cuts,
// masters and their names in several languages that hand attachment, the Jellyfin import and
// the settlement of downloads reuse. (placeMedia, the one operation that puts an identified
// file on its slots, and bonusFor are the title model's, library/titles.h.)
//
// Threads: filmSlot holds the key lock "cuts:" + title id (the App's titleLocks) over its
// transaction, so two files of one film arriving together never make two cuts or two masters
// of one edition. The functions taking a db::Dbtx run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "meta/parse.h"
#include "meta/tmdb.h"

namespace brindel::server {

class App;
struct IdentMedia;

// The slot of a film file: its TMDB movie imported, the slot of its edition. Nothing found
// is the reason no_movie (with a title) or no_title (without).
base::Result<int64_t> identifyMovie(const base::Context& ctx, App& app, meta::TMDB& tmdb, const meta::Parsed& p);

// The slot of the edition in the film title: a master of that name, else a cut of that name,
// else a new cut (cutName), else a master of the main cut (the unnamed main master itself
// while it is unnamed and empty). No edition: the main master of the main cut.
base::Result<int64_t> filmSlot(App& app, int64_t title, std::string_view edition);

// Whether the edition names a cut of its own: "redux", "final cut", "ultimate cut" and every
// known edition but remastered.
bool cutName(std::string_view edition);
// The master of that name in the cut (made when missing); the main master for an empty name.
base::Result<int64_t> cutVersion(db::Dbtx& tx, int64_t cut, std::string_view name);
// A cut of origin 'own', not main, named after the edition, with its names by language.
struct NamedCut {
  int64_t cut = 0;
  int64_t version = 0;
};
base::Result<NamedCut> newNamedCut(db::Dbtx& tx, int64_t title, std::string_view name);
// The name of a cut made for a file: the edition the path's reading finds; else the file's
// base name without its extension, cut to its first 60 bytes with what is then no valid UTF-8
// dropped.
std::string editionNameFromFile(std::string_view path);
// {"langs": {lang: {"name": …}}} of the edition's display names that differ from the text as
// written; none when no language is listed.
std::optional<std::string> namesByLang(std::string_view edition);

// The title an extra belongs to: the one title the other files of its folder are on, else
// its film found on TMDB by the folder above; errLater (10 minutes) while neither is known.
base::Result<int64_t> extraOwner(const base::Context& ctx, App& app, meta::TMDB* tmdb, const IdentMedia& m,
                                 const meta::Parsed& p);

}  // namespace brindel::server
