/*
 * Decides which subtitle track starts switched on, from the user's settings, the audio language
 * and the choice saved for a title. chooseDefaultSub marks a track by the general rules, and
 * keepSubChoice replaces that mark with a saved choice.
 */
#include "server/playback/detail/choices.h"

#include <functional>

#include "base/json.h"
#include "db/read.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/library/hooks.h"

namespace brindel::server {

TrackChoice trackChoiceOf(App& app, const User* user, int64_t media) {
  TrackChoice c;
  if (!user) return c;
  const int64_t work = mediaWork(app, media);
  if (work == 0) return c;
  // Choices are stored on the root work, so all works under one root share them.
  const int64_t root = rootWork(app, work);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT audio_lang, sub_lang, sub_forced, sub_sdh FROM track_choices "
                                "WHERE user_id = ? AND work_id = ?",
                                user->id, root)) {
    // Read into a temporary, so that a row failing halfway leaves the empty choice.
    TrackChoice read;
    if (r.get(0, read.audio) && r.get(1, read.sub) && r.get(2, read.forced) && r.get(3, read.sdh)) c = std::move(read);
  }
  return c;
}

namespace choices_detail {

int kindRank(std::string_view kind) {
  if (kind == "vtt") return 3;
  if (kind == "ass") return 2;
  if (kind == "img") return 1;
  return 0;
}

// The candidate of the highest kind, the earliest among equals; none when nothing qualifies.
SubTrack* best(std::vector<SubTrack>& subs, const std::function<bool(const SubTrack&)>& candidate) {
  SubTrack* pick = nullptr;
  for (SubTrack& s : subs) {
    if (s.commentary || s.forAudio || !candidate(s)) continue;
    // The strict comparison keeps the earlier track on a tie; an unknown kind ranks 0 but can
    // still win alone.
    if (!pick || kindRank(s.kind) > kindRank(pick->kind)) pick = &s;
  }
  return pick;
}

}  // namespace choices_detail

void chooseDefaultSub(std::vector<SubTrack>& subs, const User* user, std::string_view audioLang, bool noSpeech) {
  const std::string mode = user ? user->subMode : "forced";
  static const std::vector<std::string> none;
  const std::vector<std::string>& langs = user ? user->subLangs : none;
  SubTrack* chosen = nullptr;
  if (mode == "always") {
    // The user's language order outranks the kind: an img track in the first language beats a vtt
    // track in the second.
    for (const std::string& l : langs) {
      chosen = choices_detail::best(subs, [&](const SubTrack& s) { return !s.forced && lang::match(s.lang, l) > 0; });
      if (chosen) break;
    }
  }
  // Also the fallback for "always". Normally this picks a forced track in the audio language; with
  // noSpeech it picks an unforced one.
  if (!chosen && mode != "off" && !audioLang.empty())
    chosen = choices_detail::best(subs, [&](const SubTrack& s) { return s.forced != noSpeech && lang::match(s.lang, audioLang) > 0; });
  if (chosen) chosen->isDefault = true;
}

void keepSubChoice(std::vector<SubTrack>& subs, const TrackChoice& saved) {
  const std::string want = saved.sub.value_or("");
  const SubTrack* pick = nullptr;
  if (!want.empty()) {
    pick = choices_detail::best(subs, [&](const SubTrack& s) { return s.lang == want && s.forced == saved.forced && s.sdh == saved.sdh; });
    // The saved track is not among these, so the existing default stays.
    if (!pick) return;
  }
  // With an empty saved language pick is null, which clears every default: subtitles off.
  for (SubTrack& s : subs) s.isDefault = &s == pick;
}

}  // namespace brindel::server
