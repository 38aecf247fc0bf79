// The hand edits of a title's Files page: belonging, the commit of every placing or removing
// edit, the choices of setTitleFiles and the page's routes.
#include "server/library/mediaident.h"
#include "server/library/titleedits.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/unicode.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "server/library/cutedits.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/jobs/tasks.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/library/layouts.h"
#include "server/library/detail/parts.h"
#include "server/library/titlefiles.h"
#include "server/library/titles.h"
#include "server/web/http.h"

namespace brindel::server {

namespace titleedits_detail {

// The title a media row m belongs to, as an SQL expression.
constexpr const char* kFileTitleSQL =
    "COALESCE((SELECT CASE WHEN t.kind = 'bonus' THEN t.parent_id ELSE t.id END FROM file_titles f "
    "JOIN works t ON t.id = f.title_id WHERE f.media_id = m.id LIMIT 1), m.series_hint, 0)";

// A conflict and not a bad request: the choice may have been right when the page was loaded,
// before the file moved to another title.
base::Error stale() { return http::errStatus(409, "this file is no longer one of this title's: reload the page"); }

}  // namespace titleedits_detail

using namespace titleedits_detail;

// The query's error is dropped and the answer starts at 0, so an id without a media row reads like
// a file that belongs to no title.
int64_t fileTitle(App& app, int64_t media) {
  int64_t title = 0;
  (void)app.db->queryRow(std::string("SELECT ") + kFileTitleSQL + " FROM media m WHERE m.id = ?", media).scan(title);
  return title;
}

// Counts the ids whose title expression equals the title and compares that with the number asked
// for, so a single foreign or deleted file refuses the whole list. Repeats are taken out first
// because IN matches a row once: [4, 4, 9] must ask for two rows, not three.
base::Result<void> checkFilesOfTitle(App& app, int64_t title, const std::vector<int64_t>& media) {
  const std::vector<int64_t> ids = eachOnce(media);
  if (ids.empty()) return {};
  int64_t n = 0;
  auto r = app.db
               ->queryRow(std::string("SELECT COUNT(*) FROM media m WHERE m.id IN (SELECT value FROM json_each(?)) "
                                      "AND ") +
                              kFileTitleSQL + " = ?",
                          db::jsonString(ids), title)
               .scan(n);
  if (!r) return base::fail(r.error());
  if (n != static_cast<int64_t>(ids.size())) return base::fail(stale());
  return {};
}

// The edit callback does the placing; this function adds what every hand edit needs around it.
// With out set the files leave the title, otherwise they stay tied to it even when the edit leaves
// them placed nowhere.
base::Result<void> byHand(App& app, int64_t title, const std::vector<int64_t>& media, bool out, const FileEdit& edit) {
  const std::vector<int64_t> files = eachOnce(media);
  const std::string ids = db::jsonString(files);
  std::string kind;
  (void)app.db->queryRow("SELECT kind FROM works WHERE id = ?", title).scan(kind);
  const bool series = kind == "series";
  // The slots and cuts are read before the edit runs, because they are found through the very
  // placements it may remove.
  const std::vector<int64_t> slots = slotsOfMedia(app, files);
  const std::vector<int64_t> cuts = db::queryCol<int64_t>(
      *app.db,
      "SELECT DISTINCT v.cut_id FROM placements pl JOIN slots s ON s.id = pl.slot_id "
      "JOIN versions v ON v.id = s.version_id WHERE pl.media_id IN (SELECT value FROM json_each(?))",
      ids);
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // The edit goes first since the updates below ask whether each file has a placement once it is
    // done. If it fails, none of the bookkeeping runs.
    if (auto r = edit(tx); !r) return r;
    constexpr const char* placed = "EXISTS (SELECT 1 FROM placements pl WHERE pl.media_id = media.id)";
    if (out) {
      // Clearing the hint matters because fileTitle falls back on it and would still answer with
      // this title. not_of records which title the file was taken out of.
      if (auto r = tx.exec("UPDATE media SET series_hint = NULL, not_of = ? WHERE id IN (SELECT value FROM json_each(?))",
                           title, ids);
          !r)
        return base::fail(r.error());
      if (auto r = setIdent(tx, files, identState::failed, "not_this_title", kFromAny); !r) return base::fail(r.error());
    } else {
      // Files of a series always get the hint. For other kinds only a file left without a
      // placement gets it; a placed one falls through the CASE, which has no ELSE, and its hint
      // becomes NULL.
      if (auto r = tx.exec(std::string("UPDATE media SET series_hint = CASE WHEN ? OR NOT ") + placed +
                               " THEN ? END, not_of = 0 WHERE id IN (SELECT value FROM json_each(?))",
                           series, title, ids);
          !r)
        return base::fail(r.error());
      const std::string among = "id IN (SELECT value FROM json_each(?)) AND ";
      // This condition and the next are opposites, so each file ends in exactly one state. If file
      // 4 was placed and file 9 was not, 4 becomes manual without an error and 9 becomes failed
      // with "detached".
      if (auto r = setIdentWhere(tx, among + placed, identState::manual, "", kFromAny, ids); !r)
        return base::fail(r.error());
      if (auto r = setIdentWhere(tx, among + "NOT " + placed, identState::failed, "detached", kFromAny, ids); !r)
        return base::fail(r.error());
    }
    // A job left in the queue could identify the file again and work against the choice just made
    // by hand.
    if (auto r = cancelIdentify(tx, files); !r) return r;
    // Runs after the edit, so a bonus that has just received a file counts as used and only those
    // without any file go.
    if (auto r = tx.exec("DELETE FROM works WHERE kind = 'bonus' AND parent_id = ? AND NOT EXISTS ("
                         "SELECT 1 FROM file_titles f WHERE f.title_id = works.id)",
                         title);
        !r)
      return base::fail(r.error());
    return {};
  });
  if (!w) return w;
  // Pruning comes after the commit and its failure is let pass, since the edit itself already
  // stands. Only cuts the files were in before the edit can have been emptied by it.
  for (int64_t cut : cuts) db::bestEffort(pruneOwnCut(app, cut));
  onChanged(app, files, slots);
  forgetTitles(app, {title});  // files taken out of it no longer name it
  // The hook is optional and is skipped when none is set.
  if (auto& settle = hooksOf(app).seams.grabsSettled) settle(app);
  return {};
}

// ---- The request ---------------------------------------------------------------------------

base::Result<TitleFileReq> readTitleFileReq(const base::Json& body) {
  TitleFileReq q;
  auto take = [&](const char* key, auto& field, const char* what) { return http::memberInto(body, key, what, field); };
  // The braces read all the members, in this order, before the loop looks at a result. With
  // several wrong members the first one listed here is the one reported.
  for (auto r : {take("is", q.is, "a text"), take("version", q.version, "a number"),
                 take("episodes", q.episodes, "a list of episode ids"), take("cut", q.cut, "a number"),
                 take("season", q.season, "a number"), take("episode", q.episode, "a number"),
                 take("kind", q.kind, "a text"), take("of_season", q.of_season, "a number"),
                 take("lang", q.lang, "a text"), take("title", q.title, "a text"), take("after", q.after, "a number"),
                 take("parts", q.parts, "a list of media ids"), take("slot", q.slot, "a number")})
    if (!r) return base::fail(r.error());
  std::vector<std::vector<double>> spans;
  if (auto r = take("spans", spans, "a list of [from, to] in seconds"); !r) return base::fail(r.error());
  for (const auto& s : spans) {
    // The type read above promises only lists of numbers, so [5] or [0, 10, 20] gets this far.
    // Whether a span ends after it starts is left to placeOnEpisodes.
    if (s.size() != 2) return base::fail(http::errStatus(400, "invalid request: spans must be a list of [from, to] in seconds"));
    q.spans.emplace_back(s[0], s[1]);
  }
  // A null counts as absent, while any other value that is not an object is refused. Empty texts
  // are kept, as makeBonus takes one as the wish to remove that language's title.
  if (const base::Json* t = base::findMember(body, "titles"); t && !t->is_null()) {
    if (!t->is_object()) return base::fail(http::errStatus(400, "invalid request: titles must be texts by language"));
    for (const auto& [k, v] : t->items()) {
      if (!v.is_string()) return base::fail(http::errStatus(400, "invalid request: titles must be texts by language"));
      q.titles[k] = v.get<std::string>();
    }
  }
  return q;
}

// ---- The placing choices ---------------------------------------------------------------------

std::string naturalKey(std::string_view text) {
  const std::string lower = base::lowerText(text);
  std::string out;
  out.reserve(lower.size() + 16);
  for (size_t i = 0; i < lower.size();) {
    // Works byte by byte: the bytes of a multi-byte UTF-8 character lie outside '0' to '9' and are
    // copied as they are.
    if (lower[i] < '0' || lower[i] > '9') {
      out += lower[i++];
      continue;
    }
    size_t j = i;
    while (j < lower.size() && lower[j] >= '0' && lower[j] <= '9') ++j;
    // Equal widths let a plain text comparison follow the numbers: "s1e02" becomes
    // "s00000001e00000002", the same key that "S01E2" gets.
    if (j - i < 8) out.append(8 - (j - i), '0');
    out.append(lower, i, j - i);
    i = j;
  }
  return out;
}

std::vector<int64_t> byName(App& app, const std::vector<int64_t>& media) {
  const auto rels = db::queryMap<int64_t, std::string>(
      *app.db, "SELECT id, rel_path FROM media WHERE id IN (SELECT value FROM json_each(?))", db::jsonString(media));
  std::vector<std::pair<std::string, int64_t>> keyed;
  for (int64_t m : media) {
    auto it = rels.find(m);
    // An id without a media row gets the empty key and so sorts ahead of the files with a name.
    keyed.emplace_back(it == rels.end() ? "" : naturalKey(it->second), m);
  }
  // Different names can share a key, such as "ep 1" and "EP 01"; a stable sort keeps those in the
  // order the caller gave.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int64_t> out;
  for (auto& [k, m] : keyed) out.push_back(m);
  return out;
}

// All checks come before byHand, so a refused request has written nothing. The edit then takes one
// of three forms: a whole chain of parts goes onto one episode, one file is divided among episodes
// by spans, or one file is placed on all the listed episodes.
base::Result<void> placeOnEpisodes(App& app, int64_t title, int64_t media, const TitleFileReq& req) {
  int64_t cut = 0;
  if (req.version == 0 ||
      !app.db->queryRow("SELECT v.cut_id FROM versions v JOIN cuts c ON c.id = v.cut_id WHERE v.id = ? AND c.title_id = ?",
                        req.version, title)
           .scan(cut))
    return base::fail(http::errStatus(400, "this master is not one of the title's"));
  std::vector<int64_t> episodes = req.episodes;
  // The episodes may be left out only when the master's cut has exactly one, as nothing is left to
  // choose then.
  if (episodes.empty()) {
    episodes = db::queryCol<int64_t>(*app.db, "SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", cut);
    if (episodes.size() != 1) return base::fail(http::errStatus(400, "which episodes it holds is to be said"));
  }
  const std::set<int64_t> distinct(episodes.begin(), episodes.end());
  int64_t ofCut = 0;
  (void)app.db
      ->queryRow("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'episode' AND id IN "
                 "(SELECT value FROM json_each(?))",
                 cut, db::jsonString(episodes))
      .scan(ofCut);
  // A foreign id and a repeated one both make the count fall short: for [7, 7, 8] the query finds
  // two rows for three entries. Distinct ids matter because each entry gets a slot of its own
  // below.
  if (ofCut != static_cast<int64_t>(episodes.size()) || distinct.size() != episodes.size())
    return base::fail(http::errStatus(400, "these episodes are not those of the master's cut"));
  if (!req.spans.empty()) {
    if (req.spans.size() != episodes.size()) return base::fail(http::errStatus(400, "one span an episode"));
    // Spans belong to episodes by position. A start of 0 is allowed and a span without length is
    // not; written as !(from < to), the test refuses a NaN as well.
    for (const auto& [from, to] : req.spans)
      if (from < 0 || !(from < to)) return base::fail(http::errStatus(400, "a span ends after it starts"));
  }
  std::vector<int64_t> files{media};
  bool chain = false;
  // Only the first file of a chain brings its parts along. A later part, or a file that goes to
  // several episodes or has spans, is placed alone.
  if (episodes.size() == 1 && req.spans.empty()) {
    auto c = chainOf(app, media);
    if (c.size() >= 2 && c.front() == media) {
      files = c;
      chain = true;
    }
  }
  return byHand(app, title, files, false, [&](db::Tx& tx) -> base::Result<void> {
    std::vector<int64_t> slots;
    for (int64_t e : episodes) {
      auto s = ensureSlot(tx, req.version, e);
      if (!s) return base::fail(s.error());
      slots.push_back(*s);
    }
    // Each part gives up its old placements before the chain is laid on the slot, so none of them
    // stays behind elsewhere.
    if (chain) {
      for (int64_t f : files)
        if (auto r = placeFile(tx, f, {}); !r) return r;
      return setChain(tx, slots.front(), files);
    }
    if (!req.spans.empty()) {
      std::vector<Placement> ps;
      // Spans [0, 1200] and [1200, 2400] for episodes 7 and 8 put the first twenty minutes on 7
      // and the next twenty on 8.
      for (size_t i = 0; i < slots.size(); ++i) ps.push_back({media, slots[i], 0, 1, req.spans[i].first, req.spans[i].second});
      return placeFile(tx, media, ps);
    }
    return placeMedia(tx, media, slots);
  });
}

// Files that are already in the cut keep their episodes and spans and are placed on the chosen
// version; the others each get a new episode. New episodes are made in the order of media, which
// is why setTitleFiles passes the list through byName.
base::Result<void> putInCut(App& app, int64_t title, const std::vector<int64_t>& media, const TitleFileReq& req) {
  // A given version decides the cut and req.cut is then not looked at. Without one, the main
  // version of req.cut is used.
  const int64_t version = req.version ? req.version : mainVersion(*app.db, req.cut);
  const int64_t cut = version ? versionCut(*app.db, version) : 0;
  auto owner = ownSeriesCut(*app.db, cut);
  if (!owner) return base::fail(owner.error());
  if (*owner != title) return base::fail(http::errStatus(400, "this cut is not one of the title's"));
  struct Entry {
    int64_t episode = 0;
    std::optional<double> from, to;
  };
  // What each file holds in this cut, over all its versions, read before the edit replaces it.
  // Grouping by episode makes one entry of a file that stands on the same episode in two versions.
  std::map<int64_t, std::vector<Entry>> had;
  for (int64_t m : media) {
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT s.episode_id, MIN(pl.from_s), MIN(pl.to_s) FROM placements pl "
                                  "JOIN slots s ON s.id = pl.slot_id JOIN versions v ON v.id = s.version_id "
                                  "JOIN works e ON e.id = s.episode_id WHERE pl.media_id = ? AND v.cut_id = ? "
                                  "GROUP BY s.episode_id ORDER BY COALESCE(MIN(pl.from_s), 0), e.season, e.episode",
                                  m, cut)) {
      Entry e;
      if (r.scan(e.episode, e.from, e.to)) had[m].push_back(e);
    }
  }
  const auto rels = db::queryMap<int64_t, std::string>(
      *app.db, "SELECT id, rel_path FROM media WHERE id IN (SELECT value FROM json_each(?))", db::jsonString(media));
  auto done = byHand(app, title, media, false, [&](db::Tx& tx) -> base::Result<void> {
    for (int64_t m : media) {
      std::vector<Entry> entries = had[m];
      // A file that had nothing in this cut becomes one new episode in the requested season,
      // without a span.
      if (entries.empty()) {
        auto rel = rels.find(m);
        auto e = newCutEpisode(app, tx, cut, req.season, rel == rels.end() ? "" : rel->second);
        if (!e) return base::fail(e.error());
        entries.push_back({*e, std::nullopt, std::nullopt});
      }
      std::vector<Placement> ps;
      for (const Entry& e : entries) {
        auto s = ensureSlot(tx, version, e.episode);
        if (!s) return base::fail(s.error());
        ps.push_back({m, *s, 0, 1, e.from, e.to});
      }
      if (auto r = placeFile(tx, m, ps); !r) return r;
    }
    return {};
  });
  // The cut may have new episodes: its kept layouts are read again.
  forgetKept(app, {layoutPrefix(cut)});
  // The kept layouts are dropped before this whether or not the edit succeeded; after a failure
  // that costs no more than reading them again.
  return done;
}

// The caller must pass the id of a bonus: only the update of works checks the kind, the insert
// into localized does not. Both writes belong to the caller's transaction.
base::Result<void> nameBonus(App& app, db::Dbtx& tx, int64_t bonus, std::string_view name) {
  auto u = tx.exec("UPDATE works SET original_title = ?, updated_at = ? WHERE id = ? AND kind = 'bonus'", name,
                   db::now(), bonus);
  if (!u) return base::fail(u.error());
  // With no metadata language set, the name is filed under "en", so there is a localized row
  // either way.
  const auto langs = textLangs(app);
  auto l = tx.exec(
      "INSERT INTO localized(work_id, lang, title, title_by_hand) VALUES (?, ?, ?, 1) "
      "ON CONFLICT(work_id, lang) DO UPDATE SET title = excluded.title, title_by_hand = 1",
      bonus, langs.empty() ? std::string("en") : langs.front(), name);
  if (!l) return base::fail(l.error());
  return {};
}

// Every file becomes a bonus with the same kind, links and language. The name is shared only when
// the request gives one; otherwise each file supplies its own.
base::Result<void> makeBonus(App& app, int64_t title, const std::vector<int64_t>& media, const TitleFileReq& req) {
  int64_t found = 0;
  // A cut or episode of 0 means that no link is wanted; any other id must belong to this title.
  if (req.cut != 0 && !app.db->queryRow("SELECT 1 FROM cuts WHERE id = ? AND title_id = ?", req.cut, title).scan(found))
    return base::fail(http::errStatus(400, "this cut is not one of the title's"));
  if (req.episode != 0 && cutOf(*app.db, req.episode).title != title)
    return base::fail(http::errStatus(400, "this episode is not one of the title's"));
  const std::string kind = req.kind.empty() ? "other" : req.kind;
  const std::string name(base::trimUnicodeSpace(req.title));
  const std::string lang(base::trimUnicodeSpace(req.lang));
  const auto langs = textLangs(app);
  const auto rels = db::queryMap<int64_t, std::string>(
      *app.db, "SELECT id, rel_path FROM media WHERE id IN (SELECT value FROM json_each(?))", db::jsonString(media));
  auto orNull = [](int64_t v) { return v ? std::optional<int64_t>(v) : std::nullopt; };
  return byHand(app, title, media, false, [&](db::Tx& tx) -> base::Result<void> {
    for (int64_t m : media) {
      std::string bonusName = name;
      // The fallback drops the folders and the last extension: "extras/Making of.part1.mkv" gives
      // "Making of.part1".
      if (bonusName.empty()) {
        auto it = rels.find(m);
        std::string file = it == rels.end() ? "" : it->second;
        if (auto at = file.find_last_of("/\\"); at != std::string::npos) file = file.substr(at + 1);
        if (auto dot = file.rfind('.'); dot != std::string::npos) file = file.substr(0, dot);
        bonusName = file;
      }
      auto slot = bonusFor(app, tx, m, title, kind, bonusName, false);
      if (!slot) return base::fail(slot.error());
      if (auto r = placeMedia(tx, m, {*slot}); !r) return r;
      const int64_t bonus = slotTitle(tx, *slot);
      // All four columns are written each time, as NULL where the request has nothing, so leaving
      // a link out of an edit clears the earlier one.
      if (auto r = tx.exec("UPDATE works SET bonus_cut = ?, bonus_episode = ?, bonus_season = ?, bonus_lang = ? "
                           "WHERE id = ?",
                           orNull(req.cut), orNull(req.episode), orNull(req.of_season),
                           lang.empty() ? std::optional<std::string>() : std::optional<std::string>(lang), bonus);
          !r)
        return base::fail(r.error());
      // Only a typed name is stored as set by hand; one taken from the file name is not.
      if (!name.empty())
        if (auto r = nameBonus(app, tx, bonus, name); !r) return r;
      // Starts at 1 because nameBonus writes the first language. A language missing from titles is
      // left alone, a blank text deletes its row and any other text replaces it.
      for (size_t i = 1; i < langs.size(); ++i) {
        auto t = req.titles.find(langs[i]);
        if (t == req.titles.end()) continue;
        const std::string text(base::trimUnicodeSpace(t->second));
        auto r = text.empty()
                     ? tx.exec("DELETE FROM localized WHERE work_id = ? AND lang = ?", bonus, langs[i])
                     : tx.exec("INSERT INTO localized(work_id, lang, title, title_by_hand) VALUES (?, ?, ?, 1) "
                               "ON CONFLICT(work_id, lang) DO UPDATE SET title = excluded.title, title_by_hand = 1",
                               bonus, langs[i], text);
        if (!r) return base::fail(r.error());
      }
    }
    return {};
  });
}

// ---- The choices -----------------------------------------------------------------------------

namespace titleedits_detail {

// The distinct slots where the file heads a copy.
std::vector<int64_t> headedSlots(App& app, int64_t media) {
  // copy holds the media id of the copy's first file, so matching both columns leaves out later
  // parts.
  return db::queryCol<int64_t>(*app.db,
                               "SELECT DISTINCT slot_id FROM placements WHERE media_id = ?1 AND copy = ?1 ORDER BY slot_id",
                               media);
}

// All picks are gathered before chooseFor is called, so one unsuitable file refuses the request
// before anything is chosen. A given slot narrows the choice to itself; without one it covers
// every slot the file heads.
base::Result<void> serveOrAuto(App& app, const std::vector<int64_t>& files, const TitleFileReq& req) {
  std::vector<SlotPick> picks;
  for (int64_t f : files) {
    std::vector<int64_t> slots = headedSlots(app, f);
    if (req.slot != 0) {
      if (std::find(slots.begin(), slots.end(), req.slot) == slots.end())
        return base::fail(http::errStatus(400, "this file is no copy of this slot"));
      slots = {req.slot};
    } else if (slots.empty()) {
      return base::fail(
          http::errStatus(400, "this file is no copy of anything to play (a part plays after the file before it)"));
    }
    // "auto" is passed on as file 0, meaning that no particular file is picked.
    picks.push_back({req.is == "serve" ? f : 0, slots});
  }
  return chooseFor(app, picks);
}

}  // namespace titleedits_detail

base::Result<void> setTitleFiles(App& app, int64_t title, const std::vector<int64_t>& media, const TitleFileReq& req) {
  if (media.empty()) return {};
  // The parts are checked along with the files, since they too are about to be moved within this
  // title.
  std::vector<int64_t> members = media;
  members.insert(members.end(), req.parts.begin(), req.parts.end());
  if (auto r = checkFilesOfTitle(app, title, members); !r) return r;
  static const std::set<std::string> single = {"part", "parts", "split", "whole", "episodes"};
  // Counts distinct ids, so [5, 5] still passes as one file.
  if (single.contains(req.is) && eachOnce(media).size() > 1)
    return base::fail(http::errStatus(400, "one file at a time"));
  const int64_t file = media.front();
  const std::vector<int64_t> files = eachOnce(media);
  if (req.is == "episodes") return placeOnEpisodes(app, title, file, req);
  if (req.is == "cut") return putInCut(app, title, byName(app, files), req);
  if (req.is == "bonus") return makeBonus(app, title, files, req);
  // Both choices strip the files of all placements and differ only in the flag: "none" leaves them
  // with the title as loose files, "out" cuts the tie.
  if (req.is == "none" || req.is == "out")
    return byHand(app, title, files, req.is == "out", [&](db::Tx& tx) -> base::Result<void> {
      for (int64_t f : files)
        if (auto r = placeFile(tx, f, {}); !r) return r;
      return {};
    });
  if (req.is == "serve" || req.is == "auto") return serveOrAuto(app, files, req);
  if (req.is == "part" || req.is == "parts") {
    // For "part" the file goes after req.after; for "parts" the file itself leads and req.parts
    // follow it. req.after was not among the members checked above, so its title is tested here.
    const int64_t after = req.is == "part" ? req.after : file;
    if (after == 0 || fileTitle(app, after) != title)
      return base::fail(http::errStatus(400, "a part comes after a file of this title"));
    return partAfter(app, after, req.is == "part" ? std::vector<int64_t>{file} : req.parts);
  }
  if (req.is == "split" || req.is == "whole") return splitParts(app, file, req.is == "whole");
  return base::fail(http::errStatus(400, "unknown choice"));
}

}  // namespace brindel::server
