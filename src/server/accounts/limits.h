// What an administrator allows an account: title ages, picture size, video formats, HDR,
// surround sound, bit rate, streams at once and downloads. Stored as JSON in users.limits;
// a profile carries its account's record with its own, stricter age.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brindel::server {

// Every member is left out of the JSON when zero.
struct UserLimits {
  int ageAllowed = 0;  // highest age rating shown; 0: the birth date decides; 18 shows everything
  int maxHeight = 0;   // picture lines: 0 (none), 2160, 1440, 1080, 720, 480 or 360
  std::vector<std::string> codecs;  // allowed among "avc1", "hvc1", "av01"; empty: all
  bool noHDR = false;
  bool stereo = false;
  int maxKbps = 0;     // 0: none
  int maxStreams = 0;  // sign-ins of the account streaming at once; 0: any number
  bool noDownload = false;
  bool disabled = false;  // filled from users.suspended when a user is read; never stored here

  bool operator==(const UserLimits&) const = default;
};

void to_json(nlohmann::ordered_json& j, const UserLimits& l);
// Reads the members present; a member of the wrong type keeps its zero value.
void from_json(const nlohmann::ordered_json& j, UserLimits& l);

// Checks an administrator's record before it is stored (400 with the reason). A list of
// codecs that names every known format is emptied: it restricts nothing.
base::Result<void> validate(UserLimits& l);

// The record narrows what apply changes.
bool limited(const UserLimits& l);

// A player's capabilities narrowed by the record. Caps is the player's description from
// playback (members Video, HDR, MaxHeight, Surround, StereoOnly); only those change.
template <class Caps>
Caps apply(const UserLimits& l, Caps c) {
  if (l.maxHeight > 0 && (c.maxHeight == 0 || c.maxHeight > l.maxHeight)) c.maxHeight = l.maxHeight;
  if (!l.codecs.empty()) {
    decltype(c.video) kept;
    for (const auto& v : c.video)
      if (std::find(l.codecs.begin(), l.codecs.end(), v) != l.codecs.end()) kept.push_back(v);
    c.video = std::move(kept);
  }
  if (l.noHDR) c.hdr = false;
  if (l.stereo) {
    c.surround = false;
    c.stereoOnly = true;
  }
  return c;
}

// One playback or download that playback holds in memory (its live ones seen within 30 s).
struct PlaySeen {
  int64_t account = 0;
  std::string kind;   // "stream" or "download"
  std::string login;  // tokenHash of the sign-in that started it; empty when unknown
};

// How many other sign-ins of the account stream now, among the playbacks playback reports
// as live: distinct known sign-ins other than the requesting one, streams only.
int streamsElsewhere(const std::vector<PlaySeen>& live, int64_t account, std::string_view login);

}  // namespace brindel::server
