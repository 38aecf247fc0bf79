// The title context of a playback: a viewer plays a slot of a title (a film's version, an
// episode), which may be made of several files. playSlot turns a request to play a slot from
// some position into the admission of one file with the window it covers; fillTitles
// completes the admission's answer with what the player shows around the picture: the
// title, the episode label, artwork, the versions it can switch to and the part or episode
// before and after.
//
// Every read here is best effort: a failed read leaves its fields empty and the playback
// goes on without versions, labels or neighbours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/server.h"
#include "server/ident/metasettings.h"
#include "server/playback/plays.h"
#include "server/playback/seams.h"

namespace brindel::server {

class App;
struct User;
struct PlayInfo;

// A version the player offers.
struct PlayVersion {
  std::string name;  // the cut's label and the version's label joined by " · "
  bool tmdbCut = false;
  bool main = false;
  int64_t slot = 0;
  double duration = 0;
  bool current = false;
};
// {"name", "tmdb_cut" (left out when false), "main", "slot", "duration", "current"}
void to_json(nlohmann::ordered_json& j, const PlayVersion& v);

// What plays before or after.
struct NextUp {
  int64_t slot = 0;
  std::string label;  // the episode label; empty for another part of the same slot
  int64_t still = 0;
  int part = 0;         // another part of the same slot, from 1; 0 otherwise
  int64_t episode = 0;  // the episode it stands for; not sent
};
// {"slot", "label", "still" (left out when 0), "part" (left out when 0)}
void to_json(nlohmann::ordered_json& j, const NextUp& n);

// The title fields of an admission's answer.
struct PlayTitles {
  int64_t work_id = 0;
  std::string title;
  std::string sub;
  std::optional<NextUp> next, prev;
  int part = 0, parts = 0;
  int64_t backdrop = 0, still = 0, logo = 0;
  std::string edition;
  int year = 0;
  std::vector<PlayVersion> versions;
};

// The languages a viewer reads titles in are uiLangs (ident/metasettings.h).

// Where a slot's playback starts: the part (an index into the parts) and the position in its
// file. position is in the slot's timeline (below 0: the saved one, given as saved, or 0);
// a requested part n above 0 that the slot has replaces another part found, from its start.
struct SlotStart {
  size_t index = 0;
  double at = 0;
};
SlotStart startIn(const std::vector<SlotPart>& parts, double position, int64_t part);
// The saved position when it lies between 2 % and 92 % of the slot's total length, else 0.
double resumeAt(const std::vector<SlotPart>& parts, std::optional<double> saved);

// Admission of a slot's part from a position in seconds (below 0: resume) and a part number
// (0: by position). 404 "not found" for a slot that does not exist or has no parts; every
// other refusal is admission's.
base::Result<PlayInfo> playSlot(App& app, http::Request& r, int64_t slot, int64_t part, double position);

// Fills the title fields for the media played in the slot (0: none) of the episode (0: the
// title entry the media plays first), with the window's part and number of parts.
void fillTitles(App& app, PlayTitles& t, int64_t media, int64_t slot, int64_t episode, int part, int parts,
                const User& user);

// The versions to offer while the slot of the episode plays: empty unless there are at least
// two.
std::vector<PlayVersion> playVersions(App& app, int64_t slot, int64_t episode, const User& user);

// The first of at most five episodes after (forward) or before the episode in the user's
// layout of its cut whose slot in the same version is playable; none within reach: none.
std::optional<NextUp> besideEpisode(App& app, int64_t episode, int64_t slot, const User& user, bool forward);

}  // namespace brindel::server
