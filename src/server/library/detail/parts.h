// Films stored as several files (CD1 and CD2, Part 1 and Part 2, 1ère partie…): one copy of
// the film's slot whose files play one after the other, a chain of placements with the same
// copy (the first file's id) and parts 1, 2, …. Chains are found by the files' names when
// files land in a film's slot; the administrator splits them or puts files after another.
// Only films are chained automatically; a file holding several episodes is spans, not parts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/db.h"
#include "server/library/parts.h"
#include "server/library/removal.h"

namespace brindel::server {

class App;

// The slot of the file's last placement (greatest span start, then season, then episode);
// 0 when it is placed nowhere.
int64_t chainSlot(App& app, int64_t media);
// The files of the file's chain in its chain slot, in part order; the file alone when none.
std::vector<int64_t> chainOf(App& app, int64_t media);
// Makes the files, in order, one chain of the slot: each keeps the span of its first
// placement there, leaves the slot (leaveCopies) and is placed again with the first file as
// its copy and its rank as part. Stops at the first error.
base::Result<void> setChain(db::Dbtx& tx, int64_t slot, const std::vector<int64_t>& media);

// The file alone (or every file of its chain) becomes a copy by itself in the chain slot,
// all of them marked identified by hand, in one transaction; then onMediaChanged for the
// chain as it was.
base::Result<void> splitParts(App& app, int64_t media, bool alone);
// Puts the files, in order, right after the file in its chain (taking them out of wherever
// else they were), marked identified by hand. 400 "a file cannot come after itself",
// 400 "this file is no copy of a master" when the file is placed nowhere.
base::Result<void> partAfter(App& app, int64_t media, const std::vector<int64_t>& files);

// Chains the files of one film slot whose names mark them as parts 1, 2, … of one film and
// whose durations add up to the film's runtime (within 15 %, each below 90 % of it); files
// identified by hand, spans, existing chains and pinned copies are never regrouped. Whether
// any chain was made; a failed write is logged.
bool findParts(App& app, int64_t slot);
// findParts for every film slot holding more than one placement among the files' slots.
void partsFound(App& app, const std::vector<int64_t>& media);
// findParts over every such film slot of the library, then onSlotsChanged for the slots
// chained; false when the server began stopping before the end (so it runs again).
bool findAllParts(App& app);

// PartLost and partsLost: server/library/removal.h.

}  // namespace brindel::server
