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
  std::string Transfer;   // transfer
  std::string Primaries;  // primaries
  std::string Matrix;     // matrix
  std::string Range;      // range: "tv" or "pc"

  // Every name is one of the code tables' and the range is "tv" or "pc".
  bool Valid() const;
  bool operator==(const ColorTags&) const = default;
};

using TextMap = std::map<std::string, std::string>;

struct Format {
  std::string Filename;    // filename
  std::string FormatName;  // format_name
  std::string Duration;    // duration
  std::string StartTime;   // start_time
  std::string Size;        // size
  std::string BitRate;     // bit_rate
  TextMap Tags;            // tags
  bool operator==(const Format&) const = default;
};

struct Stream {
  int64_t Index = 0;               // index
  std::string CodecType;           // codec_type
  std::string CodecName;           // codec_name
  std::string CodecTag;            // codec_tag_string
  std::string Profile;             // profile
  int64_t Width = 0;               // width
  int64_t Height = 0;              // height
  std::string PixFmt;              // pix_fmt
  std::string ColorRange;          // color_range
  std::string ColorSpace;          // color_space
  std::string ColorTransfer;       // color_transfer
  std::string ColorPrimaries;      // color_primaries
  std::string FieldOrder;          // field_order
  std::string RFrameRate;          // r_frame_rate
  std::string AvgFrameRate;        // avg_frame_rate
  std::string SampleAspectRatio;   // sample_aspect_ratio
  std::string DisplayAspectRatio;  // display_aspect_ratio
  int64_t Channels = 0;            // channels
  std::string ChannelLayout;       // channel_layout
  std::string SampleRate;          // sample_rate
  std::string StartTime;           // start_time
  std::string Duration;            // duration
  std::string BitRate;             // bit_rate
  std::string BitsPerRawSample;    // bits_per_raw_sample
  std::map<std::string, int64_t> Disposition;  // disposition
  TextMap Tags;                    // tags
  std::vector<SideData> SideDataList;  // side_data_list
  std::string ExtraData;           // extradata
  bool HDR10Plus = false;          // hdr10plus, left out when false
  std::optional<ColorTags> Fix;    // brindel_fix, left out when absent

  bool operator==(const Stream&) const = default;

  double Seconds() const;
  double Start() const;
  std::string Lang() const;
  std::string Title() const;
  bool Forced() const;
  bool HearingImp() const;
  bool IsDefault() const;
  double FrameRate() const;
  bool Interlaced() const;
  int Bits() const;
  // "sdr", "pq" or "hlg".
  std::string Dynamic() const;
  double SAR() const;
  // The mastering display as "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)" and the content light
  // level as "max,average"; each empty without its side data.
  std::pair<std::string, std::string> MasteringDisplay() const;
  double PeakNits() const;

  bool untaggedPQ() const;
  // No transfer, primaries or matrix tag at all (and not Dolby Vision without a base layer).
  bool untaggedSDR() const;
  bool DVOnly() const;
  // The codec string players may be offered for Dolby Vision ("dvh1.08.06"), or "".
  std::string DolbyVision() const;

  bool hasSideData(std::string_view type) const;
  bool hasHDRMetadata() const;
};

struct Chapter {
  int64_t ID = 0;         // id
  std::string StartTime;  // start_time
  std::string EndTime;    // end_time
  TextMap Tags;           // tags
  bool operator==(const Chapter&) const = default;
};

struct Probe {
  ff::Format Format;             // format
  std::vector<Stream> Streams;   // streams
  std::vector<Chapter> Chapters; // chapters

  bool operator==(const Probe&) const = default;

  double Duration() const;
  double StartTime() const;
  std::vector<Stream> Of(std::string_view codecType) const;
  const Stream* MainVideo() const;
  Stream* MainVideo();
  // Sets the administrator's tags on the main video stream (nothing without one).
  void WithColors(const ColorTags& tags);
};

// A probe and the JSON text it is stored as.
struct Probed {
  Probe probe;
  std::string json;
};

// Runs ffprobe on the file (under a 120 s limit) and completes the main video stream's
// colour facts from its first frame where the container leaves them out.
base::Result<Probed> ProbeFile(const base::Context& ctx, const std::string& path);
// Reads a stored (or fresh) probe.
base::Result<Probe> ParseProbe(std::string_view json);
// Writes a probe as JSON: every member, empty ones included (an empty list or map as
// null), except `hdr10plus` and `brindel_fix`, which are left out when empty.
std::string ProbeJSON(const Probe& p);

// Reads the first frame of stream `index` and completes the stream's colour tags and HDR
// side data from it; false when the read fails or gives no frame.
bool fillFromFrame(const base::Context& ctx, const std::string& path, int64_t index, Probe& p);
// The same from ffprobe's answer for the frame (its -show_frames JSON); false when the
// answer holds no readable first frame.
bool applyFrame(std::string_view json, int64_t index, Probe& p);

// "a/b" as a ÷ b (0 when b is 0), a plain number as it is.
double Rational(std::string_view s);
// A number with surrounding white space; 0 when the text is not one.
double atof(std::string_view s);
// "h:m:s" as seconds; 0 for any other shape.
double parseClock(std::string_view s);
// A colour tag that is empty, "unknown" or "unspecified".
bool unknown(std::string_view tag);

}  // namespace brindel::ff
