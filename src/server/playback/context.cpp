/*
 * Gathers what surrounds a playback: where in a slot's parts it begins, the titles and artwork
 * shown with it, the versions to switch between, and the neighbouring part or episode. playSlot
 * maps a position on the slot's whole timeline to one media file and hands it to startPlayback.
 * fillTitles builds the display data, drawing on playVersions and besideEpisode. Several lookups
 * go through the hooks returned by admitting(app); most are tested before use, and an unset one
 * leaves its piece empty or ends the request as not found.
 */
#include "server/playback/context.h"

#include <algorithm>

#include "base/jsonfields.h"
#include "db/read.h"
#include "http/api.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/library/hooks.h"
#include "server/library/layouts.h"
#include "server/library/titlerows.h"
#include "server/playback/detail/admission.h"

namespace brindel::server {

namespace context_detail {

// The work's own title in the first of the languages that has one; "" when none has.
std::string titleIn(App& app, int64_t work, const std::vector<std::string>& langs) {
  auto rows = localized(app, {work}, "");
  auto it = rows.find(work);
  if (it == rows.end()) return "";
  // The order of langs decides, not the order of rows. Both sides are reduced by lang::base before
  // they are compared.
  for (const std::string& l : langs) {
    const std::string base = lang::base(l);
    for (const LocRow& r : it->second)
      if (!r.title.empty() && lang::base(r.lang) == base) return r.title;
  }
  return "";
}

int64_t artOf(App& app, int64_t work, std::string_view kind, const std::vector<std::string>& langs) {
  auto arts = artsOf(app, {work});
  return pickArt(arts[work], kind, langs).first;
}

// The title's first slideshow picture when it shows a slideshow; 0 otherwise (also when its
// rows cannot be read).
int64_t slideshowLead(App& app, int64_t work) {
  std::string splash;
  if (!app.db->queryRow("SELECT COALESCE(splash, '') FROM works WHERE id = ?", work).scan(splash) ||
      splash != "frames")
    return 0;
  int64_t id = 0;
  (void)app.db
      ->queryRow("SELECT id FROM artwork WHERE owner = 'work' AND owner_id = ? AND kind = 'frame' AND state IN "
                 "('ready', 'stale') AND (frame_season IS NULL OR frame_season = 1) ORDER BY position, id LIMIT 1",
                 work)
      .scan(id);
  // Stays 0 when no frame is ready, so the caller keeps its ordinary backdrop.
  return id;
}

// The playable slot of the version for the episode; 0 when none.
int64_t playableSlot(App& app, int64_t version, int64_t episode) {
  int64_t id = 0;
  (void)app.db
      ->queryRow("SELECT s.id FROM slots s JOIN playable pl ON pl.slot_id = s.id WHERE s.version_id = ? AND "
                 "s.episode_id = ?",
                 version, episode)
      .scan(id);
  return id;
}

// Puts the separator only between two non-empty names, so neither a leading nor a trailing dot
// appears.
std::string joinDot(std::string a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " · " + b;
}

}  // namespace context_detail

namespace {
constexpr base::Fields kPlayVersion{
    base::field("name", &PlayVersion::name),
    base::omitEmpty("tmdb_cut", &PlayVersion::tmdbCut),
    base::field("main", &PlayVersion::main),
    base::field("slot", &PlayVersion::slot),
    base::field("duration", &PlayVersion::duration),
    base::field("current", &PlayVersion::current)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const PlayVersion& v) { kPlayVersion.write(j, v); }

namespace {
constexpr base::Fields kNextUp{
    base::field("slot", &NextUp::slot),
    base::field("label", &NextUp::label),
    base::omitEmpty("still", &NextUp::still),
    base::omitEmpty("part", &NextUp::part)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const NextUp& n) { kNextUp.write(j, n); }

// Finds the part holding a position on the joined timeline and converts it to a time in that
// part's media. With two parts of 3000 s, the second at offset 3000 with start 0, position 3500
// gives index 1 and at 500.
SlotStart startIn(const std::vector<SlotPart>& parts, double position, int64_t part) {
  SlotStart st;
  if (parts.empty()) return st;
  // The last part is the fallback when the position lies at or past the end of them all.
  st.index = parts.size() - 1;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].offset + parts[i].length > position) {
      st.index = i;
      break;
    }
  st.at = parts[st.index].start + std::max(0.0, position - parts[st.index].offset);
  // part counts from 1; 0 or a number past the end is ignored. A requested part that differs from
  // the one found begins at its start, while a position already inside the requested part is kept.
  if (part > 0 && static_cast<int64_t>(parts.size()) >= part && st.index != static_cast<size_t>(part - 1)) {
    st.index = static_cast<size_t>(part - 1);
    st.at = parts[st.index].start;
  }
  return st;
}

// Resumes only strictly between 2% and 92% of the total, so a barely started or nearly finished
// title begins again. For 6000 s, 3000 is kept, while 100 (below 120) and 5600 (above 5520) give
// 0.
double resumeAt(const std::vector<SlotPart>& parts, std::optional<double> saved) {
  double total = 0;
  for (const SlotPart& p : parts) total += p.length;
  if (!saved || total <= 0) return 0;
  return *saved > 0.02 * total && *saved < 0.92 * total ? *saved : 0;
}

// A negative position asks for the user's saved progress; zero or more is used as given. An
// unknown slot and one without parts both end as not found.
base::Result<PlayInfo> playSlot(App& app, http::Request& r, int64_t slot, int64_t part, double position) {
  int64_t episode = 0;
  if (!app.db->queryRow("SELECT episode_id FROM slots WHERE id = ?", slot).scan(episode))
    return base::fail(http::errNotFound());
  auto& seams = admitting(app);
  std::vector<SlotPart> parts;
  if (seams.playParts) parts = seams.playParts(app, slot);
  if (parts.empty()) return base::fail(http::errNotFound());
  if (position < 0) {
    std::optional<double> saved;
    // Without a signed-in user or stored progress, saved stays empty and resumeAt gives 0.
    if (auto u = currentUser(r); u && seams.progressesOf) {
      auto kept = seams.progressesOf(app, u->id, {episode});
      if (auto it = kept.find(episode); it != kept.end()) saved = it->second.position;
    }
    position = resumeAt(parts, saved);
  }
  SlotStart st = startIn(parts, position, part);
  const SlotPart& p = parts[st.index];
  double total = 0;
  for (const SlotPart& q : parts) total += q.length;
  // start and end bound this part in its media, offset is its place on the joined timeline, and
  // length covers all the parts together.
  SlotPlay at{.slot = slot,
              .episode = episode,
              .part = static_cast<int>(st.index + 1),
              .parts = static_cast<int>(parts.size()),
              .start = p.start,
              .end = p.end,
              .offset = p.offset,
              .length = total};
  // st.at is a time in the media file, not on the joined timeline.
  return startPlayback(app, r, p.media, at, st.at);
}

// Fills t step by step and returns early when the work cannot be resolved, leaving the remaining
// fields as they were. The versions must come before the edition, which is derived from them.
void fillTitles(App& app, PlayTitles& t, int64_t media, int64_t slot, int64_t episode, int part, int parts,
                const User& user) {
  using namespace context_detail;
  if (episode == 0) episode = mediaWork(app, media);
  if (episode == 0) return;
  int64_t title = 0, parent = 0;
  std::string kind;
  std::optional<int> year;
  if (!app.db
           ->queryRow("SELECT t.id, t.kind, t.year, COALESCE(t.parent_id, 0) FROM works e JOIN cuts c ON c.id = "
                      "e.cut_id JOIN works t ON t.id = c.title_id WHERE e.id = ?",
                      episode)
           .scan(title, kind, year, parent))
    return;
  const std::vector<std::string> langs = uiLangs(app, &user);
  // The id and the artwork come from the parent when there is one, while the title text below
  // stays that of the title itself.
  t.work_id = parent != 0 ? parent : title;
  if (kind == "movie") t.year = year.value_or(0);
  t.title = titleIn(app, title, langs);
  // No localized title in the user's languages: the original one stands in.
  if (t.title.empty()) (void)app.db->queryRow("SELECT original_title FROM works WHERE id = ?", title).scan(t.title);
  {
    auto arts = artsOf(app, {t.work_id});
    const auto& rows = arts[t.work_id];
    t.backdrop = pickArt(rows, "backdrop", langs).first;
    // A work that opens with a slideshow uses its first frame, so the backdrop matches what is
    // shown there.
    if (int64_t lead = slideshowLead(app, t.work_id)) t.backdrop = lead;
    t.logo = pickArt(rows, "logo", langs).first;
  }
  const bool series = kind == "series";
  if (series) {
    auto& seams = admitting(app);
    if (seams.viewerEpisodeLabel) t.sub = seams.viewerEpisodeLabel(app, episode, user);
    t.still = artOf(app, episode, "still", langs);
  }
  // Versions, parts and neighbours all hang on a slot; without one only titles and artwork are
  // given.
  if (slot == 0) return;
  t.versions = playVersions(app, slot, episode, user);
  for (const PlayVersion& v : t.versions)
    if (v.current && !v.main) t.edition = v.name;
  // playVersions gives an empty list when there are fewer than two versions to choose from. The
  // one playing may still be a non-main version, so its name is read directly.
  if (t.versions.empty()) {
    std::string name, overrides;
    bool main = false;
    if (app.db
            ->queryRow("SELECT v.name, v.main, COALESCE(v.overrides, '') FROM slots s JOIN versions v ON v.id = "
                       "s.version_id WHERE s.id = ?",
                       slot)
            .scan(name, main, overrides) &&
        !main) {
      auto& seams = admitting(app);
      if (seams.applyOverrides) t.edition = seams.applyOverrides(overrides, langs);
      // The stored name serves when the overrides yield no name.
      if (t.edition.empty()) t.edition = name;
    }
  }
  if (parts >= 2) {
    t.part = part;
    t.parts = parts;
  }
  // Parts come before episodes: in part 2 of 3, next is part 3 and prev is part 1. Only from the
  // last part does a series go on to another episode, and a film then has no next.
  if (part < parts) t.next = NextUp{.slot = slot, .label = "", .still = t.backdrop, .part = part + 1};
  else if (series) t.next = besideEpisode(app, episode, slot, user, true);
  if (part > 1) t.prev = NextUp{.slot = slot, .label = "", .still = t.backdrop, .part = part - 1};
  else if (series) t.prev = besideEpisode(app, episode, slot, user, false);
}

// Lists the playable versions across a film's cuts, or within the episode's own cut for a series.
// The result is empty or holds at least two entries.
std::vector<PlayVersion> playVersions(App& app, int64_t slot, int64_t episode, const User& user) {
  using namespace context_detail;
  bool film = false;
  int64_t title = 0, cut = 0;
  if (!app.db
           ->queryRow("SELECT t.kind != 'series', t.id, e.cut_id FROM works e JOIN cuts c ON c.id = e.cut_id JOIN "
                      "works t ON t.id = c.title_id WHERE e.id = ?",
                      episode)
           .scan(film, title, cut))
    return {};
  auto& seams = admitting(app);
  std::vector<CutChoice> cuts;
  if (film) {
    if (seams.cutChoices) cuts = seams.cutChoices(app, title, uiLangs(app, &user));
  } else {
    // A series does not offer other cuts, and this single entry needs no label because severalCuts
    // is then false.
    cuts.push_back(CutChoice{.id = cut, .main = true});
  }
  std::vector<PlayVersion> out;
  if (!seams.versionsView) return out;
  const bool severalCuts = cuts.size() >= 2;
  for (const CutChoice& c : cuts) {
    for (const VersionView& v : seams.versionsView(app, c.id, user, film)) {
      // A film's view already carries its slot; for a series the version spans many episodes, so
      // this episode's slot is looked up and versions lacking it are skipped.
      int64_t vslot = film ? v.slot : playableSlot(app, v.id, episode);
      if (vslot == 0) continue;
      PlayVersion pv;
      pv.name = severalCuts ? c.label : "";
      // With several cuts, the main version of a cut labelled "Extended" is named "Extended", and
      // its other version "4K" becomes "Extended · 4K". With one cut, the main version's name is
      // empty.
      if (!v.main) pv.name = joinDot(std::move(pv.name), v.label);
      // Flags a cut that has no label of its own but is marked tmdb, since its name would
      // otherwise say nothing about the cut.
      pv.tmdbCut = severalCuts && c.label.empty() && c.tmdb;
      pv.main = c.main && v.main;
      pv.slot = vslot;
      pv.current = vslot == slot;
      if (film) {
        pv.duration = v.duration;
      } else if (seams.playParts) {
        for (const SlotPart& p : seams.playParts(app, vslot)) pv.duration += p.length;
      }
      out.push_back(std::move(pv));
    }
  }
  // A single entry offers nothing to switch to; fillTitles relies on the empty list to take its
  // other path to the edition.
  if (out.size() < 2) out.clear();
  return out;
}

// Finds the nearest episode after or before this one that is playable in the same version, in the
// viewer's episode order. Gives nothing when the slot is unknown, the episode has no place in the
// layout, or the search runs out.
std::optional<NextUp> besideEpisode(App& app, int64_t episode, int64_t slot, const User& user, bool forward) {
  int64_t version = 0, cut = 0;
  if (!app.db
           ->queryRow("SELECT s.version_id, e.cut_id FROM slots s JOIN works e ON e.id = s.episode_id WHERE s.id = ?",
                      slot)
           .scan(version, cut))
    return std::nullopt;
  auto& seams = admitting(app);
  // Held here as a shared pointer because layoutOrder gets only the raw one.
  std::shared_ptr<const Layout> layout = seams.viewerLayout ? seams.viewerLayout(app, user, cut) : cutLayout(app, cut);
  auto [order, ranks] = layoutOrder(app, layout.get(), cut);
  auto here = ranks.find(episode);
  if (here == ranks.end()) return std::nullopt;
  const LayoutPlace mine = here->second;
  const std::vector<std::string> langs = uiLangs(app, &user);
  int candidates = 0;
  // Nothing returned means try the next episode; a NextUp with slot 0 tells walk to stop
  // altogether.
  auto look = [&](int64_t ep) -> std::optional<NextUp> {
    auto rk = ranks.find(ep);
    // Episodes on the wrong side are passed over without counting towards the limit.
    if (rk == ranks.end() || !(forward ? rk->second > mine : rk->second < mine)) return std::nullopt;
    // Five candidates are tried at most: going forward from episode 3, episodes 4 to 8 are
    // checked, and a playable 9 is not reached. This bounds the queries across a long gap.
    if (++candidates > 5) return NextUp{};  // the walk ends at the 6th candidate
    int64_t s = 0;
    if (!app.db
             ->queryRow("SELECT s.id FROM slots s JOIN playable pl ON pl.slot_id = s.id WHERE s.episode_id = ? AND "
                        "s.version_id = ?",
                        ep, version)
             .scan(s))
      return std::nullopt;
    NextUp n{.slot = s, .label = "", .still = 0, .part = 0, .episode = ep};
    if (seams.viewerEpisodeLabel) n.label = seams.viewerEpisodeLabel(app, ep, user);
    n.still = context_detail::artOf(app, ep, "still", langs);
    return n;
  };
  auto walk = [&](auto first, auto last) -> std::optional<NextUp> {
    for (auto it = first; it != last; ++it) {
      if (auto n = look(*it)) {
        if (n->slot == 0) return std::nullopt;
        return n;
      }
    }
    return std::nullopt;
  };
  // Going back walks the order in reverse, so the closest earlier episode is met first.
  return forward ? walk(order.begin(), order.end()) : walk(order.rbegin(), order.rend());
}

}  // namespace brindel::server
