/*
 * Decides whether a found release fits what is wanted and the quality profile, and ranks it
 * against other releases and against copies already held. judge parses the title and runs a series
 * of checks that append reasons instead of stopping, so a refused candidate can show several and
 * still gets a rank. Ranks are vectors compared from the first element on, larger being better.
 * Against a copy, both sides go through Ranker, so that betterOn can name the first part that
 * differs.
 */
#include "server/indexers/judge.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "lang/lang.h"
#include "release/match.h"
#include "server/ident/films.h"

namespace brindel::server {

namespace {

template <class T>
bool holds(const std::vector<T>& v, int64_t x) {
  return std::find(v.begin(), v.end(), static_cast<T>(x)) != v.end();
}

// Every absolute number of the target is among the release's.
bool allAbsolute(const release::Release& r, const Wanted& w) {
  // all_of is true for an empty list, so without this test a target with no absolute numbers would
  // match every release.
  if (w.abs.empty()) return false;
  return std::all_of(w.abs.begin(), w.abs.end(), [&](int a) { return holds(r.absolute, a); });
}

// The season a whole-season target is asked for: the other numbering's part when it has one.
int packSeasonOf(const Wanted& w) { return w.order.empty() ? w.season : w.packSeason; }

// A match here lets judge skip the title comparison. TMDB numbers films and series separately, so
// its id counts for films only, and the empty and zero tests keep two unknown ids from matching
// each other.
bool idMatch(const TorznabItem& item, const Wanted& w) {
  if (w.kind == "movie" && item.tmdb > 0 && item.tmdb == w.tmdb) return true;
  return !item.imdb.empty() && item.imdb == w.imdb;
}

void refuseNumbering(Candidate& c, const Wanted& w) {
  const release::Release& r = c.release;
  auto [numbering, matched] = seriesMatch(r, w);
  if (matched) {
    c.order = std::move(numbering);
    return;
  }
  // Picks the most telling reason. For season 2 episode 5, a release of S02E06 is refused with
  // "episode" 5, and one of S03E05 with "season" 2. "not_pack" is left for a whole-season target
  // met by loose episodes.
  const int season = packSeasonOf(w);
  if (w.episode != 0 || r.fullSeason || !r.absolute.empty()) {
    if (holds(r.seasons, season) || !r.absolute.empty())
      c.refused.push_back({"episode", std::to_string(w.episode)});
    else
      c.refused.push_back({"season", std::to_string(season)});
    return;
  }
  c.refused.push_back({"not_pack", ""});
}

void refuseBlocked(Candidate& c, const BlockedMap& blocked) {
  auto reasonOf = [&](const std::string& key) -> std::string {
    // An item without a guid or info hash must not match an entry by its empty key.
    if (key.empty()) return {};
    auto it = blocked.find(key);
    return it == blocked.end() ? std::string() : it->second;
  };
  std::string why = reasonOf(c.item.guid);
  if (why.empty()) why = reasonOf(c.item.infoHash);
  if (!why.empty()) c.refused.push_back({"blocked", std::move(why)});
}

void refuseResolution(Candidate& c, const QualityProfile& p) {
  const int64_t res = c.release.resolution;
  if (p.minRes > 0) {
    if (res > 0 && res < p.minRes) c.refused.push_back({"res_low", std::to_string(res)});
    // An unknown resolution, held as 0, is refused only when the profile sets a minimum; a maximum
    // alone lets it through.
    if (res == 0) c.refused.push_back({"res_unknown", ""});
  }
  if (p.maxRes > 0 && res > p.maxRes) c.refused.push_back({"res_high", std::to_string(res)});
}

void refuseLanguages(Candidate& c, const Wanted& w, const QualityProfile& p) {
  for (const LangPick& a : p.audio) {
    if (!a.required) continue;
    // Three outcomes: surely present passes, possibly present passes but marks the candidate
    // unsure, and absent refuses it.
    auto [has, sure] = releaseHas(a.lang, w.original, c.item.lang, c.release);
    if (!has)
      c.refused.push_back({"language", a.lang == "original" ? w.original : a.lang});
    else if (!sure)
      c.unsure = true;
  }
}

// The size per hour of running time against the profile's limit, and the bitrate it gives.
void weighSize(Candidate& c, const Wanted& w, const QualityProfile& p) {
  // Without a running time or a size nothing can be computed, so the limit is not applied.
  if (w.minutes < 1 || c.item.size < 1) return;
  double count = 1;
  // A pack's size is shared among its episodes, even when one episode is wanted. At least 1, so an
  // unknown count does not divide by zero.
  if (w.kind == "series" && (w.episode == 0 || c.release.fullSeason)) count = std::max(1, w.episodes);
  // A 30 GB pack of 10 episodes of 45 minutes is 3 GB each over 0.75 hours, so 4 GB per hour,
  // which gives 8888 kbps below.
  const double gbHour = static_cast<double>(c.item.size) / count / 1e9 / (w.minutes / 60.0);
  if (p.maxGBHour > 0 && gbHour > p.maxGBHour) {
    // "%.1f/%g", as to_chars writes them.
    char arg[64];
    // The first number may use 40 of the 64 bytes, which leaves room for the slash and the limit.
    char* end = std::to_chars(arg, arg + 40, gbHour, std::chars_format::fixed, 1).ptr;
    *end++ = '/';
    end = std::to_chars(end, arg + sizeof arg, p.maxGBHour, std::chars_format::general, 6).ptr;
    c.refused.push_back({"size", std::string(arg, end)});
  }
  c.kbps = static_cast<int64_t>(gbHour * 8000000 / 3600);
}

}  // namespace

void to_json(base::Json& j, const Candidate& c) {
  j = base::Json::object();
  if (c.id != 0) j["id"] = c.id;
  base::Json item = c.item;
  // The item's keys are laid flat into the candidate's object; those written afterwards win over
  // an equal name.
  for (auto& [k, v] : item.items()) j[k] = v;
  j["indexer_name"] = c.indexerName;
  j["release"] = c.release;
  if (!c.refused.empty()) j["refused"] = c.refused;
  if (c.unsure) j["unsure"] = true;
  if (c.best) j["best"] = true;
  if (!c.order.empty()) j["numbering"] = c.order;
}

Candidate judge(const BlockedMap& blocked, const TorznabItem& item, const Wanted& w, const QualityProfile& p) {
  Candidate c{.item = item, .release = release::parse(item.title)};
  const release::Release& r = c.release;
  if (!idMatch(item, w) && !release::matches(w.names, w.year, r)) c.refused.push_back({"title", ""});
  if (w.kind == "movie" && (!r.seasons.empty() || !r.episodes.empty())) c.refused.push_back({"series", ""});
  if (w.kind == "series") refuseNumbering(c, w);
  for (const auto& b : r.bad) c.refused.push_back({"bad", b});
  if (r.threeD) c.refused.push_back({"3d", ""});
  refuseBlocked(c, blocked);
  // Only a count of exactly 0 is dead; a negative one is not refused.
  if (item.seeders == 0) c.refused.push_back({"dead", ""});
  refuseResolution(c, p);
  for (auto& f : refusedBy(item.title, r, p)) c.refused.push_back(std::move(f));
  refuseLanguages(c, w, p);
  weighSize(c, w, p);
  // Must follow weighSize, which sets the bitrate used here.
  c.rank = rankOf(w.original, c.kbps, r, item, p);
  return c;
}

std::pair<std::string, bool> seriesMatch(const release::Release& r, const Wanted& w) {
  // Episode 0 stands for a whole season, which only a full-season release or one with all the
  // absolute numbers satisfies.
  if (w.episode == 0) {
    if (r.fullSeason && holds(r.seasons, packSeasonOf(w))) return {w.order.empty() ? "aired" : w.order, true};
    if (r.seasons.empty() && allAbsolute(r, w)) return {"absolute", true};
    return {"", false};
  }
  // A pack of the right season covers the wanted episode, so no episode number is compared.
  if (r.fullSeason) {
    if (!w.notAired && holds(r.seasons, w.season)) return {"aired", true};
    for (const AltName& a : w.alts)
      if (holds(r.seasons, a.season)) return {a.order, true};
    return {"", false};
  }
  // Aired numbering is tried first, then the alternatives in their order, then absolute numbers;
  // the first match names the numbering returned.
  if (!w.notAired && holds(r.seasons, w.season) && holds(r.episodes, w.episode)) return {"aired", true};
  for (const AltName& a : w.alts)
    if (holds(r.seasons, a.season) && holds(r.episodes, a.episode)) return {a.order, true};
  if (r.seasons.size() <= 1 && allAbsolute(r, w)) return {"absolute", true};
  return {"", false};
}

std::vector<int64_t> rankOf(std::string_view original, int64_t kbps, const release::Release& r, const TorznabItem& item,
                            const QualityProfile& p) {
  const auto parts = Ranker(original, p).rank(item.title, item.lang, kbps, false, r);
  std::vector<int64_t> out;
  out.reserve(parts.size() + 3);
  // Leads the vector, so a release with 0 to 2 seeders falls below better seeded ones whatever its
  // quality.
  out.push_back(item.seeders >= 0 && item.seeders <= 2 ? 0 : 1);
  for (const RankPart& part : parts) out.push_back(part.v);
  out.push_back(std::min<int64_t>(r.proper, 3));
  // The constant turns the natural logarithm into base 10, so seeders count in coarse steps: 50
  // gives 4 and 200 gives 5. Being last, it only settles ties.
  out.push_back(item.seeders <= 0 ? 0
                                  : static_cast<int64_t>(2 * std::log(static_cast<double>(item.seeders)) *
                                                         0.4342944819032518) + 1);
  return out;
}

std::pair<bool, bool> releaseHas(std::string_view lang, std::string_view original, std::string_view indexerLang,
                                 const release::Release& r) {
  const std::string want = lang::base(lang == "original" ? original : lang);
  // No known language to ask for means nothing to miss.
  if (want.empty()) return {true, true};
  auto [langs, more] = releaseLangs(original, indexerLang, r);
  if (std::find(langs.begin(), langs.end(), want) != langs.end()) return {true, true};
  // When the release may hold more languages than were listed, the answer is "perhaps": present,
  // but not sure.
  return {more, false};
}

bool rankGreater(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  // The arguments are swapped to turn "less" into "greater". Equal vectors are not greater, and a
  // longer one beats its own beginning.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

void rankCandidates(std::vector<Candidate>& cs) {
  // Accepted candidates come before refused ones, and the stable sort leaves equal ranks in the
  // order they came.
  std::stable_sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) {
    if (a.refused.empty() != b.refused.empty()) return a.refused.empty();
    return rankGreater(a.rank, b.rank);
  });
  // A refused front means that all are refused, and then none is best.
  if (!cs.empty() && cs.front().refused.empty()) cs.front().best = true;
}

std::vector<RankPart> releaseRank(const Candidate& c, const CopyWants& wants, const Measured& copy) {
  const release::Release& r = c.release;
  // A candidate without a bitrate borrows the copy's instead of being ranked on zero.
  int64_t kbps = c.kbps != 0 ? c.kbps : copy.kbps;
  // A single episode or a film measured over the copy's own running time.
  if (r.episodes.size() <= 1 && !r.fullSeason && c.item.size > 0 && copy.seconds > 0)
    kbps = static_cast<int64_t>(static_cast<double>(c.item.size) * 8 / copy.seconds / 1000);
  return Ranker(wants.original, wants.p).rank(c.item.title, c.item.lang, kbps, true, r);
}

bool candidateBetter(const Candidate& c, const Measured& copy, const CopyWants& wants) {
  std::vector<int64_t> mine;
  for (const RankPart& part : releaseRank(c, wants, copy)) mine.push_back(part.v);
  // Seeders and proper counts take no part here, unlike in rankOf, and an equal rank is not
  // better.
  return rankGreater(mine, copyRank(copy, wants));
}

bool betterThanAll(const std::vector<Measured>& copies, const Candidate& c, const CopyWants& wants) {
  // Without copies all_of would be true, and a different cut is no replacement for the one held.
  if (copies.empty() || otherCut(c.release)) return false;
  return std::all_of(copies.begin(), copies.end(), [&](const Measured& m) { return candidateBetter(c, m, wants); });
}

std::string betterOn(const std::vector<Measured>& copies, const Candidate& c, const CopyWants& wants) {
  if (copies.empty()) return {};
  size_t best = 0;
  std::vector<int64_t> bestRank = copyRank(copies[0], wants);
  for (size_t i = 1; i < copies.size(); ++i) {
    auto r = copyRank(copies[i], wants);
    // Strictly greater, so the first of equally ranked copies stays the one compared with.
    if (rankGreater(r, bestRank)) best = i, bestRank = std::move(r);
  }
  const auto mine = releaseRank(c, wants, copies[best]);
  const auto theirs = Ranker(wants.original, wants.p).rank(copies[best]);
  for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i) {
    if (mine[i].v == theirs[i].v) continue;
    // The first differing part decides; when the copy wins it, later advantages do not count.
    if (theirs[i].v > mine[i].v) return {};
    // At equal resolution the gain within "picture" lies elsewhere, so it is reported as "video".
    if (mine[i].what == "picture" && mine[i].res == theirs[i].res) return "video";
    return std::string(mine[i].what);
  }
  return {};
}

bool otherCut(const release::Release& r) {
  std::string_view rest = r.edition;
  while (!rest.empty()) {
    const size_t cut = rest.find(", ");
    // The edition is a list joined by ", ". For the last name cut is npos, and substr then takes
    // all that remains.
    if (cutName(rest.substr(0, cut))) return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return false;
}

}  // namespace brindel::server
