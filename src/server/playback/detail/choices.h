// The sound and subtitles a viewer picked for a title (track_choices: one row per user and
// root title, so a series shares one choice for all its episodes), and the subtitle track a
// playback shows from the start. The rows are written by the track-choice route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/playback/tracks.h"

namespace brindel::server {

class App;
struct User;

struct TrackChoice {
  std::optional<std::string> audio;
  std::optional<std::string> sub;  // empty: no subtitles shown
  bool forced = false;
  bool sdh = false;
};

// The saved choice of the user for the root title of the title the media plays first; an
// empty choice without a user, for a media placed nowhere, without a row or on a failed read.
TrackChoice trackChoiceOf(App& app, const User* user, int64_t media);

// Marks at most one track Default, after the user's subtitle mode and languages ("forced"
// and none without a user): in mode "always" the best track of the first language that has
// one; else, unless the mode is "off", the best track in the audio's language whose forced
// flag differs from noSpeech. Commentaries and tracks made for one audio track never count;
// the best is the highest kind (vtt, ass, img), the earliest among equals.
void chooseDefaultSub(std::vector<SubTrack>& subs, const User* user, std::string_view audioLang, bool noSpeech);

// Applies a saved subtitle choice (one with a Sub value) over the automatic default: the
// best track of exactly that language and flags becomes the only default; a saved language
// that no track matches leaves the default as it was; an empty one shows none.
void keepSubChoice(std::vector<SubTrack>& subs, const TrackChoice& saved);

}  // namespace brindel::server
