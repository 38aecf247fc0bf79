// Which converted qualities a file played as it is offers one player: the media's live
// ladder (its profile's live steps crossed with its live codecs), each quality a virtual
// video stem (id -1000 - i to SDR, -2000 - i keeping the source's HDR, i the rung's index in
// the ladder), the grid of segments its conversion is cut in, and whether the server can
// decode the file for conversion at all, with the reason in one line when it cannot. The
// runs that convert it are conversion on the fly's (live/detail/video.h).
//
// Nothing here fails: an unloadable profile gives the built-in one, an unreadable probe
// 8 bits and 4:2:0, a missing "hw_decode" counts as allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ff/probe.h"
#include "norm/caps.h"
#include "norm/encoders.h"
#include "server/direct/info.h"
#include "server/playback/playercaps.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;

// The rungs of the media's profile over its live steps and live codecs.
std::vector<norm::Rung> liveLadder(App& app, int64_t media);

// The codec string of a converted quality of output height h: H.264 High, or HEVC Main
// ("hvc1.1.6") or Main 10 keeping HDR ("hvc1.2.4"), at the level the height needs.
std::string liveCodecString(bool hevc, bool keepHDR, int h);

// Whether the machine can convert one rung.
using LiveTest = std::function<bool(const norm::Rung&)>;

// The converted qualities in ladder order, one per output height (a higher-ranked codec
// replacing a lower one). With own set (the player takes the file's own video) a rung above
// 0.75 × the file's video rate is passed over.
std::vector<StemRow> liveQualities(const std::vector<norm::Rung>& ladder, const DirectInfo& d, bool own,
                                   bool keepHDR, const LiveTest& can, const ClientCaps& caps);
// liveQualities with HDR kept where the player shows it and the machine and the player can
// do it; empty when HDR cannot be kept but the file's own HDR video suits the player.
std::vector<StemRow> liveStems(App& app, const std::vector<norm::Rung>& ladder, const DirectInfo& d, bool own,
                               const ClientCaps& caps);

// The converted grid: each direct segment split into equal parts of at most 3 s (offsets
// rounded to whole frames when the frame rate is known); every other member copied.
DirectInfo liveCut(const DirectInfo& d);

// The source's decoder name: the track's Source, else from its codec string ("avc1" h264,
// "hvc1"/"hev1" hevc, "av01" av1, "vp09" vp9), else empty.
std::string decoderName(const DirectTrack& v);

// The codec names the server decodes in software up to 720 lines at 8 bits 4:2:0.
const std::set<std::string, std::less<>>& softDecodeCodecs();
// How a codec name is written in reasons ("H.264", "MPEG-2", …; others upper-cased).
std::string videoCodecLabel(std::string_view codec);
// The codec name of an HLS codec string: h264, hevc, av1, vp9, else empty.
std::string codecFromString(std::string_view codec);
// The stream's bit depth and chroma ("422", "444", else "420").
std::pair<int, std::string> videoFormat(const ff::Stream& s);
// Whether the server decodes the source for conversion, and why not.
std::pair<bool, std::string> liveDecodable(const norm::Capabilities* caps, bool chip, std::string_view codec, int bits,
                                           std::string_view chroma, int height);
// liveDecodable of the media's stored probe, the setting "hw_decode" and the direct info.
std::pair<bool, std::string> liveConvertible(App& app, int64_t media, const DirectInfo& d);

}  // namespace brindel::server
