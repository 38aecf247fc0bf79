// What this machine's ffmpeg can really do, as found by test runs: the fixed encoder table
// and the capabilities record that detection fills, the server stores under the setting
// "caps" and every remote worker sends in its hello.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace brindel::norm {

// One row of the encoder table. Written into JSON (a planned video output) as
// {"Name", "Codec", "Family"}.
struct Encoder {
  std::string name;    // as ffmpeg lists it
  std::string codec;   // "h264", "hevc" or "av1"
  std::string family;  // "software", "videotoolbox", "nvenc", "qsv", "amf" or "vaapi"
  bool operator==(const Encoder&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Encoder& e);
void from_json(const nlohmann::ordered_json& j, Encoder& e);

// The 17 rows in the order of testing, of the report, and of preference inside the
// hardware and the software group.
std::span<const Encoder> encoders();
// The table row of that name, none for another name.
const Encoder* encoderByName(std::string_view name);
// Every family but "software" is a hardware family.
inline bool isHardware(std::string_view family) { return family != "software"; }

// The revision of the detection procedure whose records are current.
inline constexpr int kCapsRev = 5;

// The time of a detection, written in JSON as RFC 3339.
using base::formatRFC3339;
using base::localTime;
using base::parseRFC3339;
using base::ZonedTime;

struct Capabilities {
  std::string ffmpeg;                     // ffmpeg
  std::string os;                         // os
  std::string arch;                       // arch
  int64_t cpus = 0;                       // cpus
  std::map<std::string, bool> encoders;   // encoders: table encoders ffmpeg lists; true when the 8-bit test passed
  std::map<std::string, bool> encoders10; // encoders10: encoders tested at 10 bits
  std::map<std::string, bool> filters;    // filters: every listed filter
  std::map<std::string, bool> audio;      // audio: aac, aac_at, libopus, eac3 listed
  bool vmaf = false;                      // vmaf
  std::string scaler;                     // scaler: "zscale" or "swscale"
  std::string hwDecode;                   // hwdecode: the acceleration that opened a device
  // hwdecodes, left out when empty: formats ("hevc/10") decoded on the chip; none when
  // formats were not tested.
  std::optional<std::map<std::string, bool>> hwDecodes;
  std::string tonemap;                    // tonemap, left out when empty: "vaapi" or "opencl"
  bool scaleHQ = false;                   // scale_hq, left out when false
  int rev = 0;                            // rev
  ZonedTime tested;                       // tested: when detection began
  std::vector<std::string> unsure;        // unsure, left out when empty: inconclusive tests

  // The queries below, for a record that exists (the free functions take a missing one).
  bool can(std::string_view encoder, int bits) const;
  bool isUnsure(std::string_view key) const;
  bool decodesOnChip(std::string_view codec, int bits) const;

  bool operator==(const Capabilities&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Capabilities& c);
// Sets only the members present in the JSON.
void from_json(const nlohmann::ordered_json& j, Capabilities& c);
std::string capabilitiesJSON(const Capabilities& c);
base::Result<Capabilities> parseCapabilities(std::string_view json);

// Whether the encoder passed its test at that depth: 10 reads the 10-bit map, any other
// depth the 8-bit one. False for a missing member or a missing record.
bool can(const Capabilities* c, std::string_view encoder, int bits);
// Whether the key stands among the inconclusive tests.
bool isUnsure(const Capabilities* c, std::string_view key);
// Whether a source in that ffmpeg codec and bit depth decodes on the chip.
bool decodesOnChip(const Capabilities* c, std::string_view codec, int bits);

// The build's operating system and processor in the short names of the records ("linux",
// "amd64").
std::string buildOS();
std::string buildArch();

}  // namespace brindel::norm
