// Which encoder makes a codec at a bit depth, and every encoder's ffmpeg output arguments
// for one rung of the ladder; the input arguments of decoding on the chip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "norm/caps.h"

namespace brindel::norm {

// One video rendition of an encoding profile.
struct Rung {
  int64_t height = 0;
  std::string codec;
  int64_t bits = 8;
  bool hdr = false;
  int64_t crf = 0;      // the quality number, meaning per encoder family
  int64_t maxKbps = 0;  // maximum rate in kb/s
  int64_t effort = 0;   // 0, 1 or 2 (other values are clamped)
  // "720p H.264": the height and the codec's display name (H.264, HEVC, AV1; empty for
  // any other codec).
  std::string label() const;
  bool operator==(const Rung&) const = default;
};
// JSON {"height", "codec", "bits", "hdr", "crf", "max_kbps", "effort"}, effort left out when 0;
// reading sets only the members present.
void to_json(nlohmann::ordered_json& j, const Rung& r);
void from_json(const nlohmann::ordered_json& j, Rung& r);

// One audio rendition of an encoding profile: its codec, channels and rate, the fewest
// source channels it is made from, and whether it is the light (small) variant.
struct AudioRung {
  std::string codec;
  int64_t channels = 0;
  int64_t kbps = 0;
  int64_t minSource = 0;
  bool light = false;
  bool operator==(const AudioRung&) const = default;
};
// JSON {"codec", "channels", "kbps", "min_source", "light"}, light left out when false;
// reading sets only the members present.
void to_json(nlohmann::ordered_json& j, const AudioRung& r);
void from_json(const nlohmann::ordered_json& j, AudioRung& r);

using Args = std::vector<std::string>;

// The VA-API device: BRINDEL_VAAPI_DEVICE, or "/dev/dri/renderD128" when unset or empty.
std::string vaapiDevice();

// The table's encoders of the codec in the order of preference: hardware ones first in mode
// "speed", software ones first otherwise, each group in table order.
std::vector<const Encoder*> encoderOrder(std::string_view codec, std::string_view mode);
// The first encoder of encoderOrder that passed at the depth. None without one (or without a
// record).
std::optional<Encoder> pickEncoder(const Capabilities* caps, std::string_view codec, int bits, std::string_view mode);

// The key-frame interval in frames: 3 × the frame rate, rounded; 72 for an unknown rate.
int keyInterval(double fps);

// The video output arguments, beginning with "-c:v". The dynamic range is "sdr", "pq" or
// "hlg"; the mastering display and light level are x265's forms (may be empty).
Args encoderArgs(const Encoder& enc, std::string_view dynRange, double fps, const Rung& rung,
                 std::string_view masterDisplay, std::string_view maxCLL, std::string_view mode);

// Input arguments that decode on the chip and bring frames back to memory; none for no
// acceleration or a codec that never decodes there.
Args hwDecodeArgs(std::string_view kind, std::string_view codec);

// Input arguments that keep decoded frames on the chip, and the filter that brings them
// back to memory.
struct HWDownload {
  Args args;
  std::string filter;
};
HWDownload hwDownload(std::string_view kind, int bits);

}  // namespace brindel::norm
