// The packets of a picture subtitle stream, read from the copies an encode's ffmpeg run
// made or straight from the media file, decoded by codec and placed on the video frame:
// times on the video's time line, boxes in fractions of the (cropped) frame. Plus the two
// helpers that the reading of pictures by a vision model works from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "subs/bitmap.h"
#include "subs/vtt.h"

namespace brindel::subs {

// The part of the video frame an encode keeps, in the video's pixels.
struct Crop {
  int W = 0;
  int H = 0;
  int left = 0;
  int top = 0;
};

// The ffmpeg arguments that copy stream index's packets to base + ".bin" and list them in
// base + ".crc" (framecrc), for appending to an encode's subtitle run.
std::vector<std::string> bitmapOutputs(int index, const std::string& base);

// The placed events of the stream from the ".bin" and ".crc" pair at base; the DVD
// palette is read from the source file. Errors: the files' read errors unchanged,
// "inconsistent packets (%d > %d)", "image subtitles %s not supported".
base::Result<std::vector<ImageEvent>> imagesFrom(const base::Context& ctx, const std::string& base,
                                                 const std::string& source, int videoWidth, int videoHeight,
                                                 const std::optional<Crop>& crop, double videoStart,
                                                 const ff::Stream& stream);

// What ExtractImages reads of a stream into memory, its packets and ffprobe's listing of
// them each: a feature film's picture subtitles take a few tens of MiB.
constexpr size_t kMaxImageStream = size_t{256} << 20;

// The placed events of the stream read from the source file with ffprobe and ffmpeg (bound
// to ctx). Errors as ImagesFrom, plus "ffprobe packets: …" and "packet extraction: …" (among
// them "… larger than N bytes" past kMaxImageStream, the child then stopped).
base::Result<std::vector<ImageEvent>> extractImages(const base::Context& ctx, const std::string& source,
                                                    int videoWidth, int videoHeight, const std::optional<Crop>& crop,
                                                    double videoStart, const ff::Stream& stream);

// The WebVTT timing line of a placed event with cue settings that put the text where the
// picture stood: a line setting for a picture in the upper half, position and size for
// one clearly off centre.
std::string imageTiming(const ImageEvent& e);

// The picture on an opaque grey background with a 16-pixel margin on every side.
base::Result<std::string> readable(std::string_view png);

// ---- the steps, for tests and tools ----

// Packets from the ".bin" and ".crc" pair at base.
base::Result<std::vector<Packet>> packetsFrom(const std::string& base);
// The same from the texts of the two files.
base::Result<std::vector<Packet>> packetsFromListing(std::string_view bin, std::string_view crc);
// Packets of stream index read from the file with ffprobe (the listing) and ffmpeg (the
// bytes), each refused past limit bytes.
base::Result<std::vector<Packet>> readPackets(const base::Context& ctx, const std::string& path, int index,
                                              size_t limit = kMaxImageStream);
// Cuts ffmpeg's copy of a stream by ffprobe's JSON listing of its packets.
base::Result<std::vector<Packet>> cutPackets(std::string_view listing, std::string_view bytes);
// The DVD palette of stream index from its description; the 16-grey ramp when there is
// none or it cannot be read.
DVDPalette dvdPalette(const base::Context& ctx, const std::string& path, int index);
// The palette given by ffprobe's stream answer (JSON), the greys where it says nothing.
DVDPalette paletteFromProbe(std::string_view answer);
// Decoding by codec and placement on the frame.
base::Result<std::vector<ImageEvent>> images(const base::Context& ctx, const std::string& path,
                                             std::span<const Packet> packets, int videoWidth, int videoHeight,
                                             double videoStart, const ff::Stream& stream,
                                             const std::optional<Crop>& crop);
// Moves decoded events (in pixels of a frameW × frameH canvas) to the video's time line
// and into fractions of the frame or, when the frame has the video's size, of the crop.
std::vector<ImageEvent> place(std::vector<ImageEvent> events, int frameW, int frameH, int videoWidth,
                              int videoHeight, double videoStart, const std::optional<Crop>& crop);

}  // namespace brindel::subs
