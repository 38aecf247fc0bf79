// Frame sources and taking frames: which file a picture of a media is taken from (its
// source file when present and analysed, else its sharpest rendition; the cheapest
// rendition for frame matching), what it was taken from ("source" or "WxH", kept in
// artwork.taken) and how sharp that is, reading one frame or a strip through ffmpeg with
// only the fragments of a rendition around the time copied out first, and the names of kept
// pictures under <data>/frames.
//
// A take runs one ffmpeg at a time through ff::run (an argument vector, tied to the server's
// life and stopped with the context); a hardware-decoded attempt that fails is made once
// more in software unless the context ended. Temporary files ("frames-*.mp4" in <data>/tmp,
// "<out>.new.png") are removed on every way out.
//
// Threads: any task; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mp4/index.h"
#include "norm/frames.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;

// One frame source.
struct FrameFrom {
  std::string file;   // absolute path of the file read
  std::string taken;  // "source", or the rendition's "WxH"
  double shift = 0;   // start of the source's video stream, added to every time asked
  std::vector<std::string> prep;  // steps that bring the source to its renditions' look
  int64_t w = 0, h = 0;           // the source's display size after its crop; 0 for a rendition
  std::string dynamic;            // "sdr", "pq" or "hlg"
  double peak = 0;                // nits, 0 when unknown
  std::optional<StemRow> stem;    // the rendition read; none for the source
  std::string codec;              // chooses hardware decoding: "h264", "hevc", "av1", … or ""
  int bits = 8;
};

// The media that plays a title: an episode's slot copy, a film's main cut's copy in its
// main version first; 0 for a series and when there is none.
int64_t mainMedia(App& app, int64_t work);
// The copy that plays today what the picture at path was taken from: the first copy of a
// placement of its media by part, else 0 for a series and mainMedia of the work otherwise.
int64_t frameCopy(App& app, int64_t work, std::string_view path);

// <data>/frames/<work>/<media>-<ms>.png, the time in milliseconds rounded half away from 0.
std::string framePath(App& app, int64_t work, int64_t media, double t);
// The media and the seconds a kept picture's file name holds (0 where a part is not a
// decimal number).
int64_t frameMedia(std::string_view path);
double frameAt(std::string_view path);

// The sharpest source: the source file when present, analysed and probed with a video
// stream that is not a cover, else the largest video rendition; 404 "nothing encoded to take
// a picture from" without either, loadMedia's error for an unknown media.
base::Result<FrameFrom> bestFrameSource(App& app, int64_t media);
// The cheapest source: the smallest video rendition, else bestFrameSource.
base::Result<FrameFrom> quickFrameSource(App& app, int64_t media);
base::Result<FrameFrom> stemFrameFrom(App& app, const StemRow& s, double peak);
// The codec name and bit depth that a rendition's codec string means.
std::pair<std::string, int> stemVideo(std::string_view codec);

// "source" ranks above everything, "WxH" as W × H, anything else 0.
int64_t takenRank(std::string_view taken);
// The rank of the best source the media has today; −1 without one or without the media.
int64_t frameSourceRank(App& app, int64_t media);

// What readFrames hands to its caller's extraction: the file, the filter steps, the size
// wanted (0: keep), the time in that file and the hardware decoding to try.
using FrameExtract = std::function<base::Result<void>(const std::string& file, const std::vector<std::string>& filters,
                                                      int64_t w, int64_t h, double t,
                                                      const std::optional<norm::Decode>& decode)>;
// Prepares the input for reading span seconds from t (0: one frame) and calls extract once
// or twice (the second time in software): cropped to the picture area, from the fragments
// of a rendition around t or from the source file. "frames: no time %g in a video" for a
// time or span that is not a finite number at or above 0.
base::Result<void> readFrames(const base::Context& ctx, App& app, int64_t media, const FrameFrom& src, int64_t w,
                              int64_t h, const FrameExtract& extract, double t, double span);

// Writes one picture at out from a FrameSpec (norm::extractFrame or a preview writer).
using FrameWriter =
    std::function<base::Result<void>(const base::Context& ctx, const norm::FrameSpec& spec, const std::string& out)>;
// One frame of the media at t from its best source, w wide (0: the full picture), written
// by the writer; the source's taken text. A run that leaves no picture (ffmpeg asked past
// the end exits well and writes nothing) is a failed take.
base::Result<std::string> takeFrameAs(const base::Context& ctx, App& app, int64_t media, int64_t w,
                                      const std::string& out, const FrameWriter& writer, double t);
// takeFrameAs as PNG into out + ".new.png", renamed over out once whole: "picture at m:ss: …"
// on failure (the context's error when it ended); the previous picture stays then.
base::Result<std::string> retakeFrame(const base::Context& ctx, App& app, int64_t media, int64_t w,
                                      const std::string& out, double t);
// takeFrameAs as WebP or JPEG: the type written ("image/jpeg" when nothing was).
std::pair<std::string, base::Result<void>> previewFrame(const base::Context& ctx, App& app, int64_t media, int64_t w,
                                                        const std::string& out, double t);

// Copies the init part and the fragments, in the order given, from source into target
// (made or emptied, mode 0666 less the umask); the target is removed on any error.
base::Result<void> cutFragments(const std::string& source, const std::string& target, int64_t initSize,
                                std::span<const mp4::Segment> fragments);
// The fragments [first, end) that hold [t, t + span]: the last starting at or before t (0
// when none does) to one past the fragment after the last starting at or before t + span.
std::pair<size_t, size_t> fragmentsAround(const mp4::Index& idx, double t, double span);

}  // namespace brindel::server
