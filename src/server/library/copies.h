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

namespace brindel::server {

class App;

// What each title wants of its playing copy, kept by title id for one whole operation; the
// quality ranking stores its own record there.
using wantsCache = std::map<int64_t, std::any>;

// Services of the quality ranking. Unset, nothing is appended to the rank vectors.
struct CopySeams {
  // The values appended to each candidate's rank vector, in the order of the media given,
  // all measured at once under the title's wants (taken from the cache, or built and stored).
  std::function<std::vector<std::vector<int64_t>>(App&, int64_t title, wantsCache&, const std::vector<int64_t>& media)>
      copyRank;
};

// The copies' state in the App (installTitleFiles makes it).
struct copiesState {
  CopySeams seams;
};
copiesState& copiesOf(App& app);

// The outcome of choosing for one slot: the copy that plays now (cur) and the one that
// should (best), 0 for none; chosen is the pin as read.
struct slotChoice {
  int64_t slot = 0;
  int64_t episode = 0;
  int64_t cur = 0;
  int64_t best = 0;
  bool chosen = false;
  bool operator==(const slotChoice&) const = default;
};

// One candidate copy: its head's media id and its rank vector.
struct cand {
  int64_t id = 0;
  std::vector<int64_t> rank;
};

// One hand choice: the copy to pin on the slots, or 0 to give the choice back to the ranking.
struct slotPick {
  int64_t copy = 0;
  std::vector<int64_t> slots;
};

// The choice for one slot, leaving the excluded media out; absent when the slot's row
// cannot be read.
std::optional<slotChoice> chooseCopy(App& app, int64_t slot, wantsCache& cache, const std::vector<int64_t>& excluded);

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
base::Result<void> chooseFor(App& app, const std::vector<slotPick>& picks);

// The labels of the slots that would play nothing once the media are gone: mediaLabel of
// the copy playing now, followed by " — " and the version's name when the version has one
// and the episode has other slots. In slot order; a slot that plays nothing now is never named.
std::vector<std::string> lostBy(App& app, const std::vector<int64_t>& media);

// Whether a source file may be deleted from the disk: only a path strictly inside one of the
// roots (the root, a backslash, more), compared as stored; a root itself never.
bool mayDelete(std::string_view path, const std::vector<std::string>& roots);

// The last element of the media's relative path, after its last "/" or "\" ("." when empty).
std::string fileOf(App& app, int64_t media);

}  // namespace brindel::server
