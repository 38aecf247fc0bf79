// What ffprobe says of a media file, as typed records that read and write ffprobe's own
// JSON keys (the stored probe), and the one definition of the facts read from them:
// durations, languages, bit depths, dynamic ranges, peak luminance.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brindel::ff {

// One member value of a side-data entry as ffprobe gives it: numbers as floating point,
// text as text; lists and objects (which the server never reads) kept as JSON text.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};
using AnyValue = std::variant<std::monostate, bool, double, std::string, RawJSON>;

// One side-data entry: its members in ffprobe's order, `side_data_type` among them.
struct SideData {
  std::vector<std::pair<std::string, AnyValue>> members;

  std::string type() const;
  const AnyValue* find(std::string_view key) const;
  void set(std::string key, AnyValue v);
  bool operator==(const SideData&) const = default;
};

// Colour tags set by an administrator for a media; they win over the automatic repair.
struct ColorTags {
  std::string transfer;   // transfer
  std::string primaries;  // primaries
  std::string matrix;     // matrix
  std::string range;      // range: "tv" or "pc"

  // Every name is one of the code tables' and the range is "tv" or "pc".
  bool valid() const;
  bool operator==(const ColorTags&) const = default;
};

// Tags and dispositions: a handful of entries per stream, read by the thousand, so sorted
// vectors (no node allocated and freed per entry), in std::map's order.
using TextMap = boost::container::flat_map<std::string, std::string, std::less<>>;
using FlagMap = boost::container::flat_map<std::string, int64_t, std::less<>>;

struct Format {
  std::string filename;    // filename
  std::string formatName;  // format_name
  std::string duration;    // duration
  std::string startTime;   // start_time
  std::string size;        // size
  std::string bitRate;     // bit_rate
  TextMap tags;            // tags
  bool operator==(const Format&) const = default;
};

struct Stream {
  int64_t index = 0;               // index
  std::string codecType;           // codec_type
  std::string codecName;           // codec_name
  std::string codecTag;            // codec_tag_string
  std::string profile;             // profile
  int64_t width = 0;               // width
  int64_t height = 0;              // height
  std::string pixFmt;              // pix_fmt
  std::string colorRange;          // color_range
  std::string colorSpace;          // color_space
  std::string colorTransfer;       // color_transfer
  std::string colorPrimaries;      // color_primaries
  std::string fieldOrder;          // field_order
  std::string rFrameRate;          // r_frame_rate
  std::string avgFrameRate;        // avg_frame_rate
  std::string sampleAspectRatio;   // sample_aspect_ratio
  std::string displayAspectRatio;  // display_aspect_ratio
  int64_t channels = 0;            // channels
  std::string channelLayout;       // channel_layout
  std::string sampleRate;          // sample_rate
  std::string startTime;           // start_time
  std::string duration;            // duration
  std::string bitRate;             // bit_rate
  std::string bitsPerRawSample;    // bits_per_raw_sample
  FlagMap disposition;             // disposition
  TextMap tags;                    // tags
  std::vector<SideData> sideDataList;  // side_data_list
  std::string extraData;           // extradata
  bool hdr10Plus = false;          // hdr10plus, left out when false
  std::optional<ColorTags> fix;    // brindel_fix, left out when absent

  bool operator==(const Stream&) const = default;

  double seconds() const;
  double start() const;
  std::string lang() const;
  std::string title() const;
  bool forced() const;
  bool hearingImp() const;
  bool isDefault() const;
  double frameRate() const;
  bool interlaced() const;
  int bits() const;
  // "sdr", "pq" or "hlg".
  std::string dynamic() const;
  double sar() const;
  // The mastering display as "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)" and the content light
  // level as "max,average"; each empty without its side data.
  std::pair<std::string, std::string> masteringDisplay() const;
  double peakNits() const;

  bool untaggedPQ() const;
  // No transfer, primaries or matrix tag at all (and not Dolby Vision without a base layer).
  bool untaggedSDR() const;
  bool dvOnly() const;
  // The codec string players may be offered for Dolby Vision ("dvh1.08.06"), or "".
  std::string dolbyVision() const;

  bool hasSideData(std::string_view type) const;
  bool hasHDRMetadata() const;
};

struct Chapter {
  int64_t id = 0;         // id
  std::string startTime;  // start_time
  std::string endTime;    // end_time
  TextMap tags;           // tags
  bool operator==(const Chapter&) const = default;
};

struct Probe {
  ff::Format format;             // format
  std::vector<Stream> streams;   // streams
  std::vector<Chapter> chapters; // chapters

  bool operator==(const Probe&) const = default;

  double duration() const;
  double startTime() const;
  std::vector<Stream> of(std::string_view codecType) const;
  const Stream* mainVideo() const;
  Stream* mainVideo();
  // Sets the administrator's tags on the main video stream (nothing without one).
  void withColors(const ColorTags& tags);
};

// The facts of one stream that a copy's measure reads, as views (into the probe's text, or
// into the Probe they were taken from).
struct StreamFacts {
  std::string_view codecType, codecName, profile;
  int64_t width = 0, height = 0, channels = 0;
  std::string_view pixFmt, colorTransfer, colorPrimaries, bitsPerRawSample, duration;
  std::string_view language, title, clock;  // the tags "language", "title" and "DURATION"
  bool attachedPic = false, forced = false;  // the dispositions (1 is set)
  bool hdr10Plus = false;
  boost::container::small_vector<std::string_view, 4> sideDataTypes;  // each entry's side_data_type ("" if none)
  bool operator==(const StreamFacts&) const = default;

  // As the Stream's own: "sdr", "pq" or "hlg"; the seconds.
  std::string_view dynamic() const;
  double seconds() const;
};

// The facts of a probe that a copy's measure reads.
struct ProbeFacts {
  std::string_view bitRate, duration;  // the format's
  boost::container::small_vector<StreamFacts, 8> streams;
  bool operator==(const ProbeFacts&) const = default;

  // As the Probe's own.
  const StreamFacts* mainVideo() const;
  double seconds() const;
};

// Reads those facts from a stored probe in one pass, making none of its records; none when
// the pass cannot tell that parseProbe reads the text the same way (a text it refuses, a
// member it reads differently, an escaped text among the facts), and then the text is read
// with parseProbe and factsOf. The views point into the text.
std::optional<ProbeFacts> probeFacts(std::string_view json);
// The same facts of a probe read whole; the views point into it.
ProbeFacts factsOf(const Probe& p);

// A probe and the JSON text it is stored as.
struct Probed {
  Probe probe;
  std::string json;
};

// Runs ffprobe on the file (under a 120 s limit) and completes the main video stream's
// colour facts from its first frame where the container leaves them out.
base::Result<Probed> probeFile(const base::Context& ctx, const std::string& path);
// Reads a stored (or fresh) probe.
base::Result<Probe> parseProbe(std::string_view json);
// Writes a probe as JSON: every member, empty ones included (an empty list or map as
// null), except `hdr10plus` and `brindel_fix`, which are left out when empty.
std::string probeJSON(const Probe& p);

// Reads the first frame of stream `index` and completes the stream's colour tags and HDR
// side data from it; false when the read fails or gives no frame.
bool fillFromFrame(const base::Context& ctx, const std::string& path, int64_t index, Probe& p);
// The same from ffprobe's answer for the frame (its -show_frames JSON); false when the
// answer holds no readable first frame.
bool applyFrame(std::string_view json, int64_t index, Probe& p);

// A stream's bit depth from its bits_per_raw_sample, else its pixel format; its dynamic range
// ("sdr", "pq" or "hlg") from its colour tags and depth; its seconds from its duration, else
// its DURATION tag ("h:m:s").
int bitDepth(std::string_view bitsPerRawSample, std::string_view pixFmt);
std::string_view dynamicRange(std::string_view transfer, std::string_view primaries, std::string_view bitsPerRawSample,
                              std::string_view pixFmt);
double streamSeconds(std::string_view duration, std::string_view clock);

// "a/b" as a ÷ b (0 when b is 0), a plain number as it is.
double rational(std::string_view s);
// A number with surrounding white space; 0 when the text is not one.
double atof(std::string_view s);
// "h:m:s" as seconds; 0 for any other shape.
double parseClock(std::string_view s);
// A colour tag that is empty, "unknown" or "unspecified".
bool unknown(std::string_view tag);

}  // namespace brindel::ff
