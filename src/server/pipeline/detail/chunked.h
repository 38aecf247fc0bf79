// Running the video of a pass in chunks: runChunked writes the pass's chunk rows (keeping the
// done and running ones of the same cut), lets this machine encode chunks as one of the
// workers, follows the count of finished chunks once a second, re-queues chunks whose piece
// came out short, and finally joins the pieces of every video rendition into one fragmented
// MP4 file of the work folder. docs/chunks.md describes the mechanism.
//
// Work folder of a pass: one folder "chunk-%04d" per chunk with its pieces (named like the
// joined files) and its seek-thumbnail frames in "trick", the joined files with their marks
// (the file's name + ".assembled", written once the join succeeded), "trickplay.pack", and
// beside them the other stages' outputs and checkpoint, which nothing here touches.
//
// Threads: runChunked runs in its normalize job's task; the rest may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "norm/videoplan.h"
#include "server/jobs/model.h"
#include "server/pipeline/media.h"
#include "wproto/messages.h"

namespace brindel::server {

class App;

// What runChunked runs: the pass's video rungs and encode mode, the signature and ranges of
// chunksOf, the work folder, the source and its probe, and the progress (stage, fraction).
struct ChunkPlan {
  std::vector<norm::Rung> rungs;
  std::string mode;
  wproto::Signature signature;
  std::vector<norm::Range> ranges;
  std::string dir;
  std::string source;
  ff::Probe probe;
  std::function<void(std::string_view stage, double fraction)> progress;
};

// The chunked video of a pass: the plan naming the joined files, and the chunk folders in
// index order (their "trick" folders hold the seek-thumbnail frames).
struct ChunkedVideo {
  norm::VideoPlan plan;
  std::vector<std::string> dirs;
};

// Runs the pass's video in chunks until every rendition is joined. Fails with "chunk failed:
// <its error>" once a chunk failed for good, with a retry-later error ("waiting for a machine
// able to encode its chunks", 60 s) while nothing can take the remaining chunks, and with the
// context's error when it ends (this machine's chunks then go back to the queue). `label`
// names the pass in the console ("Pass 1").
base::Result<ChunkedVideo> runChunked(App& a, const base::Context& ctx, Job& job, const MediaRow& m,
                                      std::string_view label, int pass, int64_t trick, const ChunkPlan& plan);

// A chunk whose output for some rendition fell short (or cannot be read).
struct ShortChunk {
  int64_t id = 0;
  int64_t idx = 0;
  int64_t attempts = 0;
  std::string file;  // the output's base name
  double got = 0;    // seconds found
  double want = 0;   // seconds wanted
};
// The chunks of the job, in index order, whose output for a rendition not yet joined is short;
// such an output is deleted and its chunk reported once.
std::vector<ShortChunk> shortChunks(App& a, int64_t jobId, const norm::VideoPlan& plan, const MediaRow& m);
// The last chunk's output is complete with any length; another when nothing is wanted, or
// when it lacks at most the larger of 3 s and 1 % of what is wanted.
bool chunkComplete(bool last, double got, double want);
// Whether the joined file has been made: its mark and the file exist. A mark without its
// file is deleted (false).
bool assembled(const std::string& joined);

// Removes the work folder with everything in it and every chunk row of the job (best effort).
void dropWork(App& a, int64_t jobId, const std::string& dir);
// Removes what the chunks of a pass made in its work folder: the chunk folders, the joined
// video files with their marks and the seek-thumbnail pack. The other stages' files and
// checkpoint stay.
void clearChunkWork(const std::string& dir);

}  // namespace brindel::server
