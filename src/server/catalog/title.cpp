/*
 * Builds the full page of one title for one viewer and writes it as JSON. titleDetail first checks
 * that the viewer may see the title, takes the title's card as the base, then passes one
 * TitleDetail from step to step, each filling its own fields. The cut is settled before the
 * seasons, editions and extras that depend on it. Picture hashes and downloads come last because
 * they walk the lists the earlier steps filled. The JSON writer then decides which fields are left
 * out when they are empty.
 */
#include "server/catalog/detail/title.h"

#include <algorithm>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/catalog/detail/state.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/core/app.h"
#include "server/images/splash.h"
#include "server/library/layouts.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"

namespace brindel::server {

namespace {
constexpr base::Fields kPerson{
    base::field("id", &Person::id),
    base::field("name", &Person::name),
    base::omitEmpty("character", &Person::character),
    base::field("role", &Person::role),
    base::omitEmpty("photo", &Person::photo),
    base::omitEmpty("audio_lang", &Person::audioLang)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Person& p) { kPerson.write(j, p); }

// The card's members are written first and the detail's are added to the same object, so a page
// carries everything a tile does.
void to_json(nlohmann::ordered_json& j, const TitleDetail& d) {
  to_json(j, d.card);
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto list = [](const auto& v) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& x : v) a.push_back(x);
    return a;
  };
  j["original_title"] = d.original_title;
  base::putOmitEmpty(j, "tagline", d.tagline);
  base::putOmitEmpty(j, "runtime", d.runtime);
  j["studios"] = list(d.studios);
  j["cut"] = d.cut;
  // One cut leaves nothing to switch to, so the list appears from two cuts up; "cut" itself is
  // written either way.
  if (d.cuts.size() >= 2) j["cuts"] = list(d.cuts);
  j["editions"] = list(d.editions);
  j["cast"] = list(d.cast);
  j["crew"] = list(d.crew);
  j["extras"] = list(d.extras);
  if (!d.seasons.empty()) j["seasons"] = list(d.seasons);
  j["favorite"] = d.favorite;
  j["watched"] = d.watched;
  base::putOmitEmpty(j, "last_version", d.last_version);
  // The groups come ready-made as JSON from a hook, so anything that is not an array is replaced
  // by an empty list to keep the field's type steady.
  j["groups"] = d.groups.is_array() ? d.groups : nlohmann::ordered_json::array();
  j["backdrops"] = list(d.backdrops);
  base::putOmitEmpty(j, "layout", d.layout);
  if (d.layouts.size() >= 2) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& [id, name] : d.layouts) a.push_back({{"id", id}, {"name", name}});
    j["layouts"] = std::move(a);
  }
  j["voices"] = list(d.voices);
  j["voice_lang"] = d.voice_lang;
  if (!d.season_frames.empty()) {
    auto a = nlohmann::ordered_json::array();
    for (const SeasonFrame& f : d.season_frames) a.push_back({{"id", f.id}, {"episodes", f.episodes}});
    j["season_frames"] = std::move(a);
  }
  j["downloadable"] = list(d.downloadable);
  j["downloads"] = d.downloads;
}

// Gives an empty text when the work has no tagline row at all; otherwise pickTexts chooses among
// the rows by the order of the given languages.
std::string taglineOf(App& app, int64_t work, const std::vector<std::string>& langs) {
  const auto rows = localized(app, {work}, "tagline");
  auto it = rows.find(work);
  return it == rows.end() ? "" : pickTexts(it->second, langs).second;
}

namespace title_detail {

// The slideshow: frames of the first season, a series' frames of other seasons, and their
// horizontal focus.
void readSlideshow(App& app, int64_t title, bool series, TitleDetail& d) {
  d.card.frames = splashFrames(app, title);
  d.season_frames = series ? seasonFrames(app, title) : std::vector<SeasonFrame>{};
  // A copy, so that the season frames can be added for a single frameXs call while the card's own
  // frame list stays as it was.
  std::vector<int64_t> ids = d.card.frames;
  for (const SeasonFrame& f : d.season_frames) ids.push_back(f.id);
  d.card.frame_x = frameXs(app, ids);
}

// Credits; dubbing credits only in the viewer's first audio language.
void readCredits(App& app, int64_t title, const User* u, TitleDetail& d) {
  // Stays empty for no viewer or a viewer without audio languages, and every dubbing credit is
  // then skipped below.
  const std::string audio = u && !u->audioLangs.empty() ? u->audioLangs.front() : "";
  // The picture set on the credit itself wins over the person's photo, and 0 means neither exists.
  // Credits with equal positions keep a steady order by id.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.id, p.name, c.character, c.role, COALESCE(c.image, p.photo, 0), "
                                "COALESCE(c.audio_lang, '') FROM credits c JOIN people p ON p.id = c.person_id "
                                "WHERE c.work_id = ? ORDER BY c.position, c.id",
                                title)) {
    Person p;
    if (!r.scan(p.id, p.name, p.character, p.role, p.photo, p.audioLang)) continue;
    // A credit without an audio language belongs to the original version: "cast" and "voice" go to
    // the cast, and every other role goes to the crew.
    if (p.audioLang.empty()) {
      (p.role == "cast" || p.role == "voice" ? d.cast : d.crew).push_back(std::move(p));
    } else if (!audio.empty() && lang::match(audio, p.audioLang) > 0) {
      // The language comes from the credit, not from the viewer's setting, and the last matching
      // row decides. It is copied before the next line moves the person away.
      d.voice_lang = p.audioLang;
      d.voices.push_back(std::move(p));
    }
  }
}

// The version of the cut's episode the viewer played last, when it is not the main one.
std::string lastVersionPlayed(App& app, const User& u, int64_t cut) {
  int64_t episode = 0;
  std::optional<int64_t> media;
  // The viewer's latest progress row within this cut decides alone: if it names no media file,
  // older rows are not tried.
  if (app.db
          ->queryRow("SELECT pr.episode_id, pr.media_id FROM progress pr JOIN works e ON e.id = pr.episode_id "
                     "WHERE pr.user_id = ? AND e.cut_id = ? ORDER BY pr.updated_at DESC LIMIT 1",
                     u.id, cut)
          .scan(episode, media) &&
      media) {
    bool main = true;
    std::string name;
    // The episode is part of the condition because one file can be placed in slots of several
    // episodes; only a slot of the episode just found may name the version.
    if (app.db
            ->queryRow("SELECT v.main, v.name FROM placements p JOIN slots s ON s.id = p.slot_id JOIN versions v "
                       "ON v.id = s.version_id WHERE p.media_id = ? AND s.episode_id = ? LIMIT 1",
                       *media, episode)
            .scan(main, name) &&
        !main)
      return name;
  }
  return "";
}

// The placeholder keys of every picture on the page.
void readPictureHashes(App& app, TitleDetail& d) {
  // Gathers ids from every list filled so far, so a list filled after this call would have no
  // hashes.
  std::vector<int64_t> pictures{d.card.poster, d.card.backdrop, d.card.logo};
  auto add = [&](const std::vector<int64_t>& ids) { pictures.insert(pictures.end(), ids.begin(), ids.end()); };
  add(d.backdrops);
  add(d.card.frames);
  for (const SeasonFrame& f : d.season_frames) pictures.push_back(f.id);
  for (const Edition& e : d.editions) add({e.poster, e.backdrop, e.logo});
  for (const SeasonInfo& s : d.seasons) {
    pictures.push_back(s.poster);
    for (const Episode& e : s.episodes) pictures.push_back(e.still);
  }
  for (const auto* people : {&d.cast, &d.crew, &d.voices})
    for (const Person& p : *people) pictures.push_back(p.photo);
  // Absent pictures are 0 and are dropped. Sorting must come before unique, which removes only
  // neighbouring duplicates: 9, 0, 4, 9 becomes 4, 9.
  std::erase(pictures, 0);
  std::sort(pictures.begin(), pictures.end());
  pictures.erase(std::unique(pictures.begin(), pictures.end()), pictures.end());
  d.card.hashes.clear();
  for (auto& [id, h] : imageHashes(app, pictures)) d.card.hashes[id] = std::move(h);
}

// Downloads: the page's files that have an encoded video.
void readDownloadable(App& app, const User* u, TitleDetail& d) {
  // Without a viewer, or with the noDownload limit, the flag is false and the list of files stays
  // as it was, empty.
  d.downloads = u && !u->limits.noDownload;
  if (d.downloads) {
    // A set, since one file can hold several episodes or serve several editions and must be asked
    // for once.
    std::set<int64_t> files;
    for (const Edition& e : d.editions)
      for (const MediaInfo& m : e.media) files.insert(m.id);
    for (const SeasonInfo& s : d.seasons)
      for (const Episode& e : s.episodes)
        for (const auto& [k, m] : e.files) files.insert(m);
    if (!files.empty())
      d.downloadable = db::queryCol<int64_t>(*app.db,
                                             "SELECT DISTINCT media_id FROM stems WHERE kind = 'video' AND media_id "
                                             "IN (SELECT value FROM json_each(?)) ORDER BY media_id",
                                             db::jsonString(std::vector<int64_t>(files.begin(), files.end())));
  }
}

}  // namespace title_detail

// The requested cut is 0 when the caller asks for none. A hidden title fails with the error
// workHidden chooses, before anything else of it is read.
base::Result<TitleDetail> titleDetail(App& app, int64_t title, int64_t requested, const User* u,
                                    const std::string& today) {
  using namespace title_detail;
  // Visibility, then the tile.
  if (!workVisible(app, title, u)) return base::fail(workHidden(app, title, u));
  std::vector<Card> cards = loadCards(app, {title}, u);
  if (cards.empty()) return base::fail(http::errNotFound());
  TitleDetail d;
  d.card = std::move(cards.front());
  // Set to a list here so that it is still one when no groupsOfWork hook is installed.
  d.groups = base::Json::array();
  const bool series = d.card.kind == "series";
  // The works row.
  std::string studios;
  (void)app.db
      ->queryRow("SELECT original_title, COALESCE(runtime, 0), COALESCE(studios, '') FROM works WHERE id = ?", title)
      .scan(d.original_title, d.runtime, studios);
  d.card.splash_lead = splashLead(app, title);
  readSlideshow(app, title, series, d);
  // The column holds a JSON list of names. Text that does not parse or is not a list gives no
  // studios, and elements that are not texts are skipped.
  if (auto j = base::parseJSON(studios); j && j->is_array())
    for (const auto& s : *j)
      if (s.is_string()) d.studios.push_back(s.get<std::string>());
  // Texts in the viewer's languages.
  const std::vector<std::string> langs = uiLangs(app, u);
  // The contains test comes first because indexing the map would add an empty entry for a title
  // without texts.
  if (auto texts = localized(app, {title}, "overview"); texts.contains(title))
    d.card.overview = pickTexts(texts[title], langs).second;
  d.tagline = taglineOf(app, title, langs);
  // Backdrops.
  d.backdrops = db::queryCol<int64_t>(*app.db,
                                      "SELECT id FROM artwork WHERE owner = 'work' AND owner_id = ? AND kind = "
                                      "'backdrop' AND state IN ('ready', 'stale') ORDER BY position, id",
                                      title);
  readCredits(app, title, u, d);
  // The viewer's marks.
  if (u) {
    int64_t n = 0;
    if (app.db->queryRow("SELECT COUNT(*) FROM favorites WHERE user_id = ? AND work_id = ?", u->id, title).scan(n))
      d.favorite = n > 0;
    if (app.db->queryRow("SELECT COUNT(*) FROM watched WHERE user_id = ? AND work_id = ?", u->id, title).scan(n))
      d.watched = n > 0;
  }
  // The cut shown.
  d.cuts = cutChoices(app, title, langs);
  // Indexing gives 0 for a title that has no cut, and the calls below then run with cut 0.
  d.cut = viewerCuts(app, u, {title})[title];
  // A requested cut counts only when it is among this title's playable choices; an id of another
  // title is ignored and the viewer's usual cut stays. The request is not saved as the viewer's
  // choice.
  if (requested != 0 && std::any_of(d.cuts.begin(), d.cuts.end(), [&](const CutChoice& c) { return c.id == requested; }))
    d.cut = requested;
  if (series) {
    // Seasons, the editions that have a listed slot, layouts and the version played last.
    auto [seasons, keys] = seasonsOf(app, d.cut, u, today);
    d.seasons = std::move(seasons);
    // seasonsOf also returns the version names its listed slots use; an edition whose name is not
    // among them is left off the page.
    for (Edition& e : versionsView(app, d.cut, u, false))
      if (keys.contains(e.name)) d.editions.push_back(std::move(e));
    d.layout = viewerLayout(app, u, d.cut)->id;
    for (const auto& l : offeredLayouts(app, d.cut))
      if (l) d.layouts.emplace_back(l->id, l->name);
    if (u) d.last_version = lastVersionPlayed(app, *u, d.cut);
  } else {
    // A film's editions with their files.
    d.editions = versionsView(app, d.cut, u, true);
  }
  // Extras and collections.
  d.extras = bonusesOf(app, title, d.cut, u);
  // The hook is optional and its result replaces the empty list set at the start.
  if (auto& seams = *app.catalog; seams.groupsOfWork) d.groups = seams.groupsOfWork(app, title, u);
  readPictureHashes(app, d);
  readDownloadable(app, u, d);
  return d;
}

}  // namespace brindel::server
