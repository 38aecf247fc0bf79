// The output of a video run: its ffmpeg writes one fragmented-MP4 stream on its standard
// output, which the run's reading task reads box by box into pieces (the init piece, then
// one piece per converted segment, retimed onto the source's timeline with the direct
// pieces' delay so that segments of different runs follow one another), each put into the
// piece cache once complete. The task holds the process back (by not reading its pipe)
// while it is more than 8 segments ahead of the furthest segment asked for.
//
// videoInit and videoSegmentTo are how a piece request asks for a converted piece: they find
// or start the run, attach the playback to it and wait for the piece. A request never holds
// a run's mu while it writes, nor while it takes the piece cache's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "norm/encoders.h"
#include "server/direct/cache.h"
#include "server/direct/info.h"
#include "server/live/detail/video.h"

namespace brindel::server {

class App;

// Reads a pipe through a 1 MiB buffer. The source gives up to n bytes, 0 at the end.
class BoxReader {
 public:
  using Source = std::function<base::Result<size_t>(char*, size_t)>;
  static constexpr size_t kBuffer = 1048576;
  explicit BoxReader(Source src) : src_(std::move(src)), buf_(kBuffer, '\0') {}
  // Appends n bytes to out; the count appended before the end or a failure is in got.
  base::Result<void> full(std::string& out, size_t n, size_t& got);

 private:
  Source src_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

// The end of the stream at a box boundary.
const base::Error& errEndOfStream();

// One top-level box: its type and all of its bytes with the header. "a truncated box" when
// the stream ends inside it; "an unreadable box (%q, %d bytes)" for a size below its header
// or above 2³¹; errEndOfStream before its first byte.
base::Result<std::pair<std::string, std::string>> readTopBox(BoxReader& in);

// Reads a run's output into pieces until the stream ends (the last segment completed when
// the run's context is still on) or fails.
base::Result<void> read(VideoRun& run, BoxReader& in, LiveCache& cache, const PieceKeyFn& keys);

// The init piece of a rendition: from the cache, a run that holds it, or a run found or
// started at segment s (the playback claims it but keeps its other runs). "no init made"
// when three runs in a row end without one.
base::Result<PieceBytes> videoInit(const base::Context& ctx, App& app, int64_t p, const std::string& label,
                                   const std::string& src, std::shared_ptr<const DirectInfo> cut,
                                   const norm::Rung& rung, bool hdr, const PieceKeyFn& keys, int64_t s);

// Writes segment s: from the cache, or fragment by fragment from the run that makes it (the
// playback takes that run and leaves its others), then the rest from the cache. "segment
// %d was not made" when the run ends first or the stored piece is missing or shorter.
using PieceWrite = std::function<base::Result<void>(std::string_view)>;
base::Result<void> videoSegmentTo(const base::Context& ctx, App& app, int64_t p, const std::string& label,
                                  const std::string& src, std::shared_ptr<const DirectInfo> cut,
                                  const norm::Rung& rung, bool hdr, const PieceKeyFn& keys, int64_t s,
                                  const PieceWrite& write);

}  // namespace brindel::server
