// The acquisitions' state in the App.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "db/cache.h"
#include "server/acquire/seams.h"

namespace brindel::server {

class App;

struct AcquireState {
  // Held by one take of a release from its busy check to the insertion of its grab.
  std::mutex takeLock;
  // The thread of the take that is adding its torrent (none otherwise): a grab refused as soon
  // as its torrent is added (its file list known from the .torrent file) is refused in that
  // thread, and the take's caller goes on to its next candidate itself (refuseGrab).
  std::atomic<std::thread::id> adding{};
  // How long a take waits for an indexer's .torrent file while holding takeLock.
  std::atomic<std::chrono::milliseconds> fetchLimit{std::chrono::seconds(60)};
  // Held by each settling run of the grabs, so that no two run at once.
  std::mutex settleLock;
  // The acquisition pass's lock: a pass tries it (one running at a time); work that must not
  // overlap a pass, such as the replacement of upgraded copies, waits for it.
  std::mutex passLock;
  // Set when a pass is asked for while another holds passLock: the running pass starts one
  // more when it ends (trackingRun).
  std::atomic<bool> passAgain{false};
  // How long one indexer may take to answer a search, a feed read or a check of the daily
  // upkeep: the indexers' answer time.
  std::atomic<std::chrono::milliseconds> answerLimit{std::chrono::seconds(45)};
  // The acquisitions switch: false until the start has read the setting; written only by
  // acqStart and setAcq (under switchMu), read everywhere with a plain atomic load.
  std::atomic<bool> acqOn{false};
  // Held by a change of the switch from its read of the setting to the exchange of acqOn, so
  // that the stored setting and acqOn never disagree after two changes at once.
  std::mutex switchMu;
  AcqSeams seams;
  // "watchcap:" + a rule's id: held by the check of an automatic rule's cap and the want that
  // follows it, so that two tasks taking titles for one rule never both fill its last room.
  db::KeyLocks watchCaps;
  // "<rule>:<kind>:<tmdb id>": held by a take from its read of the match's state to its
  // journal entry, so that two takes of one title for one rule journal "found" once.
  db::KeyLocks watchTakes;
};

AcquireState& acquireOf(App& app);
// Fills the web chain's gate of the acquisition routes (switch.cpp).
void installAcqSwitch(App& app);

}  // namespace brindel::server
