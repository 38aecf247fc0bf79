// Which stored encoding profile applies to a media: the newest version of a name in the table
// `profiles`, the overrides by media kind and by media in `ladder_overrides`, the built-in
// profiles (the default one, the one of files played as they are) and the label
// ("name@version") written on renditions. Reads only: saving and the editor's routes are the
// pipeline's (pipeline/encodeprofiles.h).
//
// Threads: every function may be called from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "norm/profile.h"

namespace brindel::db {
class Dbtx;
}

namespace brindel::server {

class App;

// "default@3".
std::string profileLabel(const norm::Profile& p);
// The profile of media played as they are (direct@1): no ladder, only the extras pass.
norm::Profile directProfile();
// The profile a fresh server stores as "default" version 1 (the "balanced" preset).
norm::Profile defaultProfile();

// The newest version of the name, with ParseProfile's defaults; 404 "profile not found: "
// and the name when it has none.
base::Result<norm::Profile> loadProfile(App& app, std::string_view name);
base::Result<norm::Profile> loadProfileIn(db::Dbtx& d, std::string_view name);

// The profile names of the media's kind and of the media itself; empty where none is set.
struct ProfileChoice {
  std::string type;
  std::string media;
};
ProfileChoice profileChoices(App& app, int64_t media, std::string_view kind);
// profileChoices as SQL over a media row of the alias: the name of its non-empty media
// override, else of its kind's, else "default".
std::string followedSQL(std::string_view alias);
// The media's own choice, else its kind's, else "default", planned for the media's source
// (whether its originals are kept).
base::Result<norm::Profile> profileFor(App& app, int64_t media, std::string_view kind);
// directProfile for a media delivered as it is, else profileFor. Media id 0 stands for no
// media (the kind's choice or "default").
base::Result<norm::Profile> resolveProfile(App& app, int64_t media, std::string_view kind);

}  // namespace brindel::server
