// Converted sound pieces of a file played as it is: an init segment (remuxed by ffmpeg once
// per codec, channels and rate), and one fragment of MP4 per segment of the direct-play cut,
// written in process from the frames of the sound runs (sound.h) with its decode time, and
// kept in the piece cache.
//
// Piece n holds every frame whose start lies at or after the start of segment n and before
// the start of segment n + 1, so consecutive pieces neither overlap nor leave a gap, and the
// sound lines up with the video pieces of the same cut.
//
// Stem ids: −(3000 + t) the AAC of track t (marked live), −(4000 + t) its light AAC (any
// track), −(5000 + t) its E-AC-3 (marked live, more than 2 channels).
//
// Threads: requests for one piece share one production (livePieceOf); the init's remux writes
// ffmpeg's standard input on a thread of its own while the caller reads its output, both
// bound to the caller's context, so a failing ffmpeg never leaves a request waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mp4/index.h"
#include "server/direct/info.h"
#include "server/direct/sounds.h"

namespace brindel::http {
class ResponseWriter;
struct Request;
}  // namespace brindel::http

namespace brindel::server {

class App;
struct PlaySession;

// The frames of segment n: [first, end) in frames of s seconds, each the ceiling of the
// segment's bound / s − 10⁻⁶.
std::pair<int64_t, int64_t> pieceFrames(const DirectInfo& d, size_t n, double s);

// Piece keys: the init "%s-init/%d/%d" over codec, channels and kbps (shared by every
// media); piece n "%d/%d/%s%d/%d" over media, stem id, codec, kbps and n.
std::string audioInitKey(const SoundChoice& c);
std::string audioPieceKey(int64_t media, int64_t stem, const SoundChoice& c, size_t n);

struct SoundMP4Out {
  std::string bytes;
  mp4::Index index;
};
// Remuxes raw frames of the codec into fragmented MP4 through ffmpeg.
base::Result<SoundMP4Out> soundMP4(const base::Context& ctx, const std::string& raw, const SoundCodec& c);

// The init segment (ftyp and moov) of converted sound.
base::Result<std::string> audioInit(const base::Context& ctx, int channels, int64_t kbps, const SoundCodec& c);

// Sound piece n of the track (no init segment), on the media's timeline: one fragment
// written here from the run's frames, which plays after audioInit's init part. Errors:
// soundFrames', "unreadable %s frame".
base::Result<std::string> audioMake(const base::Context& ctx, App& app, int64_t player, bool take,
                                    const std::string& src, int64_t media, const DirectInfo& d,
                                    const DirectTrack& t, size_t n);

// Answers GET /s/{tok}/{id}/{piece} for stem ids below −2999: "init" or a segment index.
void serveLiveAudio(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t stem,
                    std::string_view piece, const std::shared_ptr<PlaySession>& s);

}  // namespace brindel::server
