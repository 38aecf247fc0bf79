// The editions of a cut as a viewer sees them and the files that play a slot. A cut has
// versions; each episode of the cut (a film's cut has one) has a slot in each version, played
// by one copy made of one or more files placed on it in parts, a file possibly holding only a
// span of the episode or several episodes. playParts cuts the slot's timeline into the parts
// that play it; slotFileAt finds the file and file position of a slot position.
//
// Every read is best effort: a failed read (logged) gives no editions, no parts or slot 0.
//
// Threads: any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/playback/seams.h"

namespace brindel::server {

class App;
struct User;

// The file that plays a film's edition.
struct MediaInfo {
  int64_t id = 0;         // the slot's playing copy (its first file)
  double duration = 0;    // the sum of the lengths of the slot's parts
  int height = 0;
  std::string dynamic;
  int passes = 0;         // encode passes done
  int total = 0;          // passes planned
  double position = 0;    // the viewer's position in the slot's timeline; 0: none
  int64_t part = 0;       // the file holding position when it is not the first part; 0 otherwise
};
// {"id", "duration", "height", "dynamic", "passes", "total", "position" (left out when 0),
//  "part" (left out when 0)}
void to_json(nlohmann::ordered_json& j, const MediaInfo& m);

// A version of a cut as the viewer sees it.
struct Edition {
  int64_t id = 0;
  std::string name;  // the version's name; "" for the main version
  bool canonical = false;
  std::optional<int> min_age;  // the cut's, else the title's effective age
  int64_t slot = 0;            // films only
  std::vector<MediaInfo> media;  // films only, at most one
  std::string title, overview;
  int64_t poster = 0, backdrop = 0, logo = 0;
  std::string label;  // the version's own name in the viewer's language, else its name
};
// {"id", "name", "canonical", "min_age" (left out when unknown), "slot" (left out when 0),
//  "media", "title", "overview", "poster", "backdrop", "logo", "label" (each left out when
//  empty or 0)}
void to_json(nlohmann::ordered_json& j, const Edition& e);

// The cut's versions (main first, then by position and id) as the viewer sees them; none when
// the viewer may not see the cut's age and audience. A film's editions carry the slot of the
// cut's episode and its playing file, and those without a playable file are left out; a
// series' carry neither.
std::vector<Edition> versionsView(App& app, int64_t cut, const User* u, bool film);

// The slot's playing file when it is prepared and identified, with the viewer's position.
std::vector<MediaInfo> slotMedia(App& app, int64_t slot, const User* u);

// The parts of the slot's playing copy in part order, each with its span of its file and its
// offset in the slot's timeline. A file holding several episodes of the version without a
// marked start gets its span estimated (estimatedSpan). A span ending before it starts has
// length 0.
std::vector<SlotPart> playParts(App& app, int64_t slot);

// The span (start, end) in seconds of the file that falls to the slot, among the file's
// placements in the slot's version ordered by season and episode, shared by the episodes'
// runtimes (evenly when one is unknown). (0, 0) when the file is not placed on the slot.
std::pair<double, double> estimatedSpan(App& app, int64_t media, int64_t slot, double duration);

// The file and the position in it that play the slot's position; (0, 0) without parts. A
// position past the end falls in the last part beyond its length.
std::pair<int64_t, double> slotFileAt(App& app, int64_t slot, double position);

// The playable slot of the episode to resume it on: the one holding the file first, then the
// main version's, then by the version's position; 0 when none is playable.
int64_t playedSlot(App& app, int64_t episode, int64_t media);

}  // namespace brindel::server
