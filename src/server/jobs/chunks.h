// The chunk plan of an encode pass: the video of every pass is cut into chunks of about two
// minutes whose cut points fall on key-frame boundaries of the encoded output, each a row of
// `chunks` that this machine ("local") and the remote encode workers claim (claims.h) and the
// pass joins afterwards (pipeline/detail/chunked.h). This file holds the setting "distribution", the cut points
// (chunkBounds), the encoder signature every chunk of a pass carries (jobSignature), which
// machines can take such chunks (eligibleRemotes), and chunksOf, which puts them together for
// one pass. docs/chunks.md describes the whole mechanism.
//
// Threads: every function may be called from any task; the setting is read afresh at each use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ff/probe.h"
#include "norm/analysis.h"
#include "norm/caps.h"
#include "norm/encoders.h"
#include "norm/videorun.h"
#include "wproto/messages.h"

namespace brindel::console {
struct Logger;
}

namespace brindel::server {

class App;

// The logger of the chunked encode's lines (system "encode").
const console::Logger& encodeLog();

// The setting "distribution". JSON {"enabled","chunk_seconds"}.
struct DistSettings {
  bool enabled = true;         // remote workers take part in encoding
  int64_t chunkSeconds = 120;  // the wanted length of a chunk (120 when missing); a value under 12 reads as 12
};
// The setting over the defaults (an unreadable one leaves them), chunk_seconds as above.
DistSettings distSettings(App& a);
// The setting "encode_slots": the encodes this machine runs at once (its normalize lane's
// slots); 1 when missing or below 1.
int64_t encodeSlots(App& a);
// The setting "hw_decode" (default true): sources may be decoded on the graphics chip, here
// and on the workers.
bool hwDecodeOn(App& a);

// The cut points of a pass: chunks of whole groups of pictures (3 s of frames each, at least
// `chunkSeconds` long), none for a tail shorter than one group, the last one reaching one
// chunk length past the end. No chunk for a duration or frame rate that is not positive.
std::vector<norm::Range> chunkBounds(int64_t chunkSeconds, double duration, double fps);

// A registered remote worker seen within the last 60 s: its state ("idle" or "draining") and
// its capabilities as it last sent them (none when unknown).
struct OnlineWorker {
  std::string state;
  std::optional<norm::Capabilities> caps;
};
// Read from `workers` in one query; a failed read (or no such table) gives none.
std::vector<OnlineWorker> onlineWorkers(App& a);
// How many chunks a remote worker may run at once: the administrator's number, else (when
// none is stored) the one it reported, else 1; never below 1.
int64_t workerSlots(App& a, int64_t workerId);

// The encoders of a pass: for each rung the encoder of its codec that most machines offer at
// its depth (this machine unless NoWorker, then the remote workers online, not draining and
// with known capabilities while distribution is on), the earlier in the mode's order of
// preference on equal counts. None when some rung has no machine at all.
std::optional<wproto::Signature> jobSignature(App& a, std::string_view mode, const std::vector<norm::Rung>& rungs);
// A copy of the capabilities in which every encoder of the signature works (10-bit keys in
// the 10-bit map), so that a plan names the outputs of those encoders on any machine.
norm::Capabilities withEncoders(const norm::Capabilities& caps, const wproto::Signature& sig);
// The remote workers that can take chunks of the signature now; 0 while distribution is off.
int64_t eligibleRemotes(App& a, const wproto::Signature& sig);
// This machine's capabilities for chunked encodes: none under NoWorker or while unknown.
std::shared_ptr<const norm::Capabilities> localWorkerCaps(App& a);

struct ChunkCut {
  wproto::Signature signature;
  std::vector<norm::Range> ranges;
};
// The plan of one pass over a media of that duration and analysis: the signature of its video
// rungs (rungs of an HDR source keyed at the depth they are encoded at) and its chunk ranges.
// Fails with "no machine can encode these renditions" (an ordinary error, tried again), and
// for good when the frame rate or the duration is unknown.
base::Result<ChunkCut> chunksOf(App& a, double mediaDuration, const std::optional<norm::Analysis>& analysis,
                                const ff::Probe& probe, std::string_view mode, const std::vector<norm::Rung>& rungs);

}  // namespace brindel::server
