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
  int AgeAllowed = 0;  // highest age rating shown; 0: the birth date decides; 18 shows everything
  int MaxHeight = 0;   // picture lines: 0 (none), 2160, 1440, 1080, 720, 480 or 360
  std::vector<std::string> Codecs;  // allowed among "avc1", "hvc1", "av01"; empty: all
  bool NoHDR = false;
  bool Stereo = false;
  int MaxKbps = 0;     // 0: none
  int MaxStreams = 0;  // sign-ins of the account streaming at once; 0: any number
  bool NoDownload = false;
  bool Disabled = false;  // filled from users.suspended when a user is read; never stored here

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
  if (l.MaxHeight > 0 && (c.MaxHeight == 0 || c.MaxHeight > l.MaxHeight)) c.MaxHeight = l.MaxHeight;
  if (!l.Codecs.empty()) {
    decltype(c.Video) kept;
    for (const auto& v : c.Video)
      if (std::find(l.Codecs.begin(), l.Codecs.end(), v) != l.Codecs.end()) kept.push_back(v);
    c.Video = std::move(kept);
  }
  if (l.NoHDR) c.HDR = false;
  if (l.Stereo) {
    c.Surround = false;
    c.StereoOnly = true;
  }
  return c;
}

// One playback or download that playback holds in memory (its live ones seen within 30 s).
struct PlaySeen {
  int64_t Account = 0;
  std::string Kind;   // "stream" or "download"
  std::string Login;  // tokenHash of the sign-in that started it; empty when unknown
};

// How many other sign-ins of the account stream now, among the playbacks playback reports
// as live: distinct known sign-ins other than the requesting one, streams only.
int streamsElsewhere(const std::vector<PlaySeen>& live, int64_t account, std::string_view login);

}  // namespace brindel::server
