#include "server/playback/detail/choices.h"

#include <functional>

#include "base/json.h"
#include "db/read.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/library/hooks.h"

namespace brindel::server {

trackChoice trackChoiceOf(App& app, const User* user, int64_t media) {
  trackChoice c;
  if (!user) return c;
  const int64_t work = mediaWork(app, media);
  if (work == 0) return c;
  const int64_t root = rootWork(app, work);
  for (db::Rows& r : db::rowsOf(*app.DB,
                                "SELECT audio_lang, sub_lang, sub_forced, sub_sdh FROM track_choices "
                                "WHERE user_id = ? AND work_id = ?",
                                user->ID, root)) {
    trackChoice read;
    if (r.get(0, read.Audio) && r.get(1, read.Sub) && r.get(2, read.Forced) && r.get(3, read.SDH)) c = std::move(read);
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
    if (s.Commentary || s.ForAudio || !candidate(s)) continue;
    if (!pick || kindRank(s.Kind) > kindRank(pick->Kind)) pick = &s;
  }
  return pick;
}

}  // namespace choices_detail

void chooseDefaultSub(std::vector<SubTrack>& subs, const User* user, std::string_view audioLang, bool noSpeech) {
  const std::string mode = user ? user->SubMode : "forced";
  static const std::vector<std::string> none;
  const std::vector<std::string>& langs = user ? user->SubLangs : none;
  SubTrack* chosen = nullptr;
  if (mode == "always") {
    for (const std::string& l : langs) {
      chosen = choices_detail::best(subs, [&](const SubTrack& s) { return !s.Forced && lang::Match(s.Lang, l) > 0; });
      if (chosen) break;
    }
  }
  if (!chosen && mode != "off" && !audioLang.empty())
    chosen = choices_detail::best(subs, [&](const SubTrack& s) { return s.Forced != noSpeech && lang::Match(s.Lang, audioLang) > 0; });
  if (chosen) chosen->Default = true;
}

void keepSubChoice(std::vector<SubTrack>& subs, const trackChoice& saved) {
  const std::string want = saved.Sub.value_or("");
  const SubTrack* pick = nullptr;
  if (!want.empty()) {
    pick = choices_detail::best(subs, [&](const SubTrack& s) { return s.Lang == want && s.Forced == saved.Forced && s.SDH == saved.SDH; });
    if (!pick) return;
  }
  for (SubTrack& s : subs) s.Default = &s == pick;
}

}  // namespace brindel::server
