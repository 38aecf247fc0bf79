// Token resolution and stem access: every media request of a player carries a play token in
// its path instead of a sign-in. tokenFrom turns the token into the play session it names
// (rebuilt after a restart from the token alone) or refuses it; stemFor and openStem find
// and open the stored file (stem) a request asks for, never one of another media and never
// outside its store; packHeader reads the header of a pack stem through a small cache.
//
// Threads: every function may be called from any request task. tokenFrom takes the sessions
// lock only to look up and to register, never while it reads the database; a session's
// state moves by compare-and-swap only, so a check never revives an ended session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"
#include "pack/pack.h"
#include "server/core/memo.h"
#include "server/playback/plays.h"
#include "server/playback/stems.h"
#include "server/playback/token.h"

namespace brindel::server {

class App;

// A sign-in is checked again at most this often per session.
constexpr int64_t kSignInCheckSeconds = 30;

// A resolved token: the token's fields and its live session.
struct TokenHold {
  PlayToken tok;
  std::shared_ptr<PlaySession> s;
};

// The token of the route's {tok} with its session, or none when the request must be refused
// (the callers answer 403 "invalid token"): a token that does not verify or has expired, a
// playback or download while its profile's screen time is used up, an ended playback, a
// session that names another user or media than the token, and a session refused because
// its sign-in closed or its account is suspended. A valid token whose session is unknown
// rebuilds it. Notes the request as the session's last one and whether it is local.
// A token serves its own addresses only: a playback or preview token ("p", "l") the player's
// (/hls/, /s/), a download token ("d") the download link (/dl/).
enum class TokenUse { play, download };
std::optional<TokenHold> tokenFrom(App& app, const http::Request& r, TokenUse use = TokenUse::play);

// The user loads, its account is not suspended, and a sign-in whose stored token hash begins
// with the login's first 16 characters has not expired (an empty login is refused).
bool stillSignedIn(App& app, int64_t user, std::string_view login);

// A stem of the token's media with its absolute path; 404 "not found" when the media has no
// such stem, 404 "stem unavailable" when its stored path is absolute or has a ".." element
// or its store is unknown. Found in the App's stem places when a request found it before
// (no database read), else read and kept there; the store's use is noted at most once a
// second per stem.
base::Result<std::shared_ptr<const StemFile>> findStem(App& app, const PlayToken& tok, int64_t stem);
// The same as a copy.
base::Result<StemFile> stemFor(App& app, const PlayToken& tok, int64_t stem);

// A stem opened for reading: the file descriptor is closed with the record, unless it is
// the App's open file of the stem (held in file), which outlives the request.
struct OpenedStem {
  TokenHold hold;
  std::shared_ptr<const StemFile> stem;
  std::shared_ptr<const OpenStemFile> file;
  int fd = -1;
  int64_t size = 0;
  base::SysTime mod{};
  OpenedStem() = default;
  OpenedStem(OpenedStem&& o) noexcept;
  OpenedStem& operator=(OpenedStem&&) = delete;
  OpenedStem(const OpenedStem&) = delete;
  ~OpenedStem();
};
// Resolves the token, finds the stem of the route's {id} and opens its file; answers the
// refusal itself (403 "invalid token", 404 "404 page not found", 404 "stem unavailable" for
// a file that cannot be opened or is not a regular file) and gives none. With keepOpen, the
// file of a media stem (video, audio: written once, never rewritten in place) is taken from
// the App's open files, without an open or a stat, and kept there when opened.
std::optional<OpenedStem> openStem(App& app, http::ResponseWriter& w, const http::Request& r, bool keepOpen = false);

// A pack header read from an open stem file, kept while the file is the same.
struct PackEntry {
  std::string path;
  int64_t size = 0;
  base::SysTime mod{};
  std::shared_ptr<const pack::Header> h;
};
struct PackCache {
  Capped<int64_t, PackEntry> entries{256};
};
// The header of the pack the stem's open file holds: from the cache when the cached entry
// has the same path, size and modification time (as read when the file was opened), else
// read from the file and kept.
base::Result<std::shared_ptr<const pack::Header>> packHeader(App& app, const OpenedStem& st);

}  // namespace brindel::server
