// The hand edits of a title's Files page (setTitleFiles): they move files onto episodes, into an
// own cut, into a bonus, out of the title, into or out of a copy of several files, or make a
// file the copy that serves; every placing or removing edit commits through byHand, which keeps
// the identification bookkeeping of hand edits in the same transaction and runs the change
// chain (onChanged) afterwards. The view they answer with is library/titlefiles.h.
//
// Threads: request threads and identification's placing tools; each edit writes in one inTx.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// ---- Belonging and committing ------------------------------------------------------------

// The title a file belongs to: that of one of its placements (a bonus's parent for a bonus's
// slot), else its series_hint, else 0.
int64_t fileTitle(App& app, int64_t media);
// 409 "this file is no longer one of this title's: reload the page" unless every distinct
// id belongs to the title (one query).
base::Result<void> checkFilesOfTitle(App& app, int64_t title, const std::vector<int64_t>& media);

// An edit's own writes, inside the commit's open transaction.
using FileEdit = std::function<base::Result<void>(db::Tx&)>;
// Commits a hand edit of the files: in one transaction the edit, the files' series_hint and
// not_of, their identification state, their queued identify jobs cancelled and the title's
// bonuses left empty deleted; after the commit the cuts they were in pruned, onChanged over
// the files and the slots they touched before, and the waiting downloads settled.
base::Result<void> byHand(App& app, int64_t title, const std::vector<int64_t>& media, bool out, const FileEdit& edit);

// ---- Hand edits --------------------------------------------------------------------------

// One edit of the Files page; absent members are zero.
struct TitleFileReq {
  std::string is;
  int64_t version = 0;
  std::vector<int64_t> episodes;
  std::vector<std::pair<double, double>> spans;
  int64_t cut = 0;
  int64_t season = 0;
  int64_t episode = 0;
  std::string kind;
  int64_t of_season = 0;
  std::string lang;
  std::string title;
  std::map<std::string, std::string> titles;
  int64_t after = 0;
  std::vector<int64_t> parts;
  int64_t slot = 0;
};
// Reads the request's members from a JSON object; a member of the wrong type is a 400.
base::Result<TitleFileReq> readTitleFileReq(const base::Json& body);

// Applies the choice req.is to the files of the title.
base::Result<void> setTitleFiles(App& app, int64_t title, const std::vector<int64_t>& media, const TitleFileReq& req);

// The choices that place files.
base::Result<void> placeOnEpisodes(App& app, int64_t title, int64_t media, const TitleFileReq& req);
base::Result<void> putInCut(App& app, int64_t title, const std::vector<int64_t>& media, const TitleFileReq& req);
base::Result<void> makeBonus(App& app, int64_t title, const std::vector<int64_t>& media, const TitleFileReq& req);
// Sets a bonus's original_title and its title in the first metadata language, set by hand.
base::Result<void> nameBonus(App& app, db::Dbtx& tx, int64_t bonus, std::string_view name);
// Lower case, each run of the digits 0 to 9 left-padded with "0" to 8 characters (longer
// runs unchanged): "ep 2" sorts before "ep 10".
std::string naturalKey(std::string_view text);

// The ids ordered by the natural key of their relative paths (stable; a missing row as '').
std::vector<int64_t> byName(App& app, const std::vector<int64_t>& media);

// The Files page's routes are apiTitleFiles (ident/placing.h).

}  // namespace brindel::server
