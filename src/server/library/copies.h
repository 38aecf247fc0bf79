// Which copy of a slot plays. A slot can hold several copies of one episode or film (the
// same file imported from two sources, a better release found later); exactly one plays,
// written into slots.copy by its first file's media id, and slots.chosen marks a copy the
// administrator pinned. Only the functions here write those two columns.
//
// A copy can serve when its head is identified ('matched' or 'manual') and either its source
// file is present (a source_paths row with its fingerprint) or it is not played as it is
// (delivery other than 'direct') and has an encode pass done. Among the copies that can
// serve, the greatest rank vector wins: [a pass done, source undamaged] followed by what the
// quality ranking appends (only when there are two or more); a tie keeps the copy that plays
// now, else the lowest media id. A pinned copy that can still serve keeps its place.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brindel::server {

class App;

// What each title wants of its playing copy, kept by title id for one whole operation; the
// quality ranking stores its own record there.
using WantsCache = std::map<int64_t, std::any>;

struct MaintItem;  // library/duplicates.h

// Services of other subsystems that choosing, removing and comparing copies use. Each is
// called when set; unset, its step does nothing (or gives what is named).
struct CopySeams {
  // Quality ranking: the values appended to each candidate's rank vector, in the order of
  // the media given, all measured at once under the title's wants (taken from the cache, or
  // built and stored). Unset: nothing is appended.
  std::function<std::vector<std::vector<int64_t>>(App&, int64_t title, WantsCache&, const std::vector<int64_t>& media)>
      copyRank;
  // Quality ranking: each copy compared with the playing copy of its slots (the verdict's
  // JSON), for the copies that have one. Unset: none.
  std::function<std::map<int64_t, base::Json>(App&, const std::vector<int64_t>& media)> copyVerdicts;
  // Torrents: the torrent (its id) whose download folder holds a source path of the content.
  // Unset: none.
  std::function<std::optional<std::string>(App&, const std::string& fp)> torrentOf;
  // Torrents: the download folders ("path/name") of every torrent. Unset: none.
  std::function<std::vector<std::string>(App&)> torrentFolders;
  // Torrents: removes the torrent and deletes its files of the media; the paths it could not
  // delete. Unset: nothing is deleted and the media's source paths are answered.
  std::function<std::vector<std::string>(App&, const std::string& torrent, const std::vector<int64_t>& media)>
      deleteTorrentCopies;
  // Acquisition: every release grabbed into the torrent goes on the blocklist for the reason.
  std::function<void(App&, const std::string& torrent, const std::string& reason)> blockGrabs;
  // Maintenance: deletes the source files that may go (mayDelete) with their folders left
  // empty and their rows; the paths not deleted. Unset: nothing is deleted, every path answered.
  std::function<std::vector<std::string>(App&, const std::vector<std::string>& paths)> deleteSources;
  // Maintenance: the rows' title references (work, poster, root title). Unset: the title the
  // library names for the file's first placement, without a poster.
  std::function<void(App&, std::vector<MaintItem>& rows)> withRefs;
  // Pictures: the media's chapter pictures and their folder.
  std::function<void(App&, int64_t media)> deleteChapterPictures;
  // Playback: what the process keeps of stems (indexes, places) forgotten; called after stem
  // rows changed and before their files go.
  std::function<void(App&)> forgetStems;
};

// The copies' state in the App (installTitleFiles makes it).
struct CopiesState {
  CopySeams seams;
};
CopiesState& copiesOf(App& app);
// Stem rows were moved or deleted: what playback keeps of stems is forgotten (forgetStems).
// Call it after the rows changed and before the files go.
void stemsMoved(App& app);

// Each id once, the first occurrence kept, in order.
std::vector<int64_t> eachOnce(const std::vector<int64_t>& ids);

// The outcome of choosing for one slot: the copy that plays now (cur) and the one that
// should (best), 0 for none; chosen is the pin as read.
struct SlotChoice {
  int64_t slot = 0;
  int64_t episode = 0;
  int64_t cur = 0;
  int64_t best = 0;
  bool chosen = false;
  bool operator==(const SlotChoice&) const = default;
};

// One candidate copy: its head's media id and its rank vector.
struct Cand {
  int64_t id = 0;
  std::vector<int64_t> rank;
};

// One hand choice: the copy to pin on the slots, or 0 to give the choice back to the ranking.
struct SlotPick {
  int64_t copy = 0;
  std::vector<int64_t> slots;
};

// The choice for one slot, leaving the excluded media out; absent when the slot's row
// cannot be read.
std::optional<SlotChoice> chooseCopy(App& app, int64_t slot, WantsCache& cache, const std::vector<int64_t>& excluded);

// Chooses for each distinct slot and writes every change in one transaction, each only
// while the slot still holds the copy and pin that were read (a slot changed meanwhile by
// another writer is left as it is). The changed slots' old and new copies, each once,
// without 0 and the excluded ids. A failed write is logged and answers nothing.
std::vector<int64_t> settleSlots(App& app, const std::vector<int64_t>& slots, const std::vector<int64_t>& excluded);

// The slots' playing copies read first, then settleSlots, then notifyMedia of those copies
// followed by the media that settling answered.
void onSlotsChanged(App& app, const std::vector<int64_t>& slots);

// Pins each pick's copy on its slots (or clears the pin for copy 0, keeping the copy) in
// one transaction, then onSlotsChanged over all the picks' slots. The database's error.
base::Result<void> chooseFor(App& app, const std::vector<SlotPick>& picks);

// The labels of the slots that would play nothing once the media are gone: mediaLabel of
// the copy playing now, followed by " — " and the version's name when the version has one
// and the episode has other slots. In slot order; a slot that plays nothing now is never named.
std::vector<std::string> lostBy(App& app, const std::vector<int64_t>& media);

// Whether a source file may be deleted from the disk, judged on the text alone: the path and
// the roots compared with their "." and ".." elements resolved and in the platform's
// separator; only an absolute path strictly inside one of the roots, never a root itself
// (nor a path equal to any root). What lies on the disk (links, the file's kind) is for the
// deleting side to check (deleteSources).
bool mayDelete(std::string_view path, const std::vector<std::string>& roots);

// The last element of the media's relative path, after its last "/" or "\" ("." when empty).
std::string fileOf(App& app, int64_t media);

}  // namespace brindel::server
