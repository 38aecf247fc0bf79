#include "server/subs/audionames.h"

#include <algorithm>
#include <set>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "release/parse.h"
#include "server/core/app.h"
#include "server/library/hooks.h"
#include "server/pipeline/media.h"
#include "server/subs/external.h"
#include "server/subs/tracklang.h"

namespace brindel::server {

namespace audionames_impl {

constexpr const char* kDoneSetting = "original_track_langs2";

// The last element of a "/"-separated path: trailing separators ignored, "." for an empty
// path, "/" for separators alone.
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return p;
}

// A probed or stored tag as the naming reads it: its base, "und" for what names no language.
std::string tagBase(std::string_view tag) { return lang::base(lang::normalize(tag)); }

// The language to give the media's unnamed audio track: the one its file's name states, else
// the title's original language unless the name states others; empty for none.
std::string wantedLang(App& app, const MediaRow& m) {
  std::string l = lang::base(originalLang(app, m.id));
  const auto stated = nameLanguages(m.relPath);
  if (stated.size() == 1) l = lang::base(stated.front());
  else if (stated.size() > 1 && std::find(stated.begin(), stated.end(), l) == stated.end()) l.clear();
  return l == "und" ? std::string() : l;
}

// Names the media's one unnamed audio track L when no named track has L; whether it did.
bool nameMedia(App& app, int64_t id) {
  auto m = loadMedia(app, id);
  if (!m) return false;
  const std::string l = wantedLang(app, *m);
  if (l.empty()) return false;
  auto probe = mediaProbe(app, m->fp);
  if (!probe) return false;
  const std::set<std::string> commentary = commentariesOf(app, id).subKeys;
  std::vector<int64_t> unnamed;
  std::set<std::string> named;
  for (const ff::Stream& s : probe->streams) {
    if (s.codecType != "audio" || commentary.contains("s" + std::to_string(s.index))) continue;
    if (std::string b = tagBase(s.lang()); b == "und") unnamed.push_back(s.index);
    else named.insert(b);
  }
  if (unnamed.size() != 1 || named.contains(l)) return false;
  // A language the table refuses, or a failed write, leaves this media alone.
  return setTrackLang(app, id, "s" + std::to_string(unnamed.front()), l).has_value();
}

// The media among the ids with an audio stream of no stored language whose probed tag names
// none (empty, "und", "mul" or longer than 3 characters).
std::vector<int64_t> candidates(App& app, const std::vector<int64_t>& ids) {
  return db::queryCol<int64_t>(
      *app.db,
      "SELECT DISTINCT m.id FROM media m JOIN source_probes p ON p.fp = m.fp, json_each(p.probe, '$.streams') s "
      "WHERE m.id IN (SELECT value FROM json_each(?)) AND json_extract(s.value, '$.codec_type') = 'audio' "
      "AND NOT EXISTS (SELECT 1 FROM track_langs t WHERE t.fp = m.fp AND t.stream = json_extract(s.value, '$.index')) "
      "AND (lower(COALESCE(json_extract(s.value, '$.tags.language'), '')) IN ('', 'und', 'mul') "
      "OR length(json_extract(s.value, '$.tags.language')) > 3)",
      db::jsonString(ids));
}

// The renaming of the one-time pass: a placed media whose name states exactly one language N
// other than the title's original language O has its stored-O audio tracks, probed without a
// language, named N. How many were.
int64_t renameAfterNames(App& app) {
  struct Placed {
    int64_t id = 0;
    std::string relPath, fp;
  };
  std::vector<Placed> media;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT DISTINCT m.id, m.rel_path, m.fp FROM media m JOIN placements pl ON pl.media_id = m.id "
                                "WHERE EXISTS (SELECT 1 FROM track_langs t WHERE t.fp = m.fp) ORDER BY m.id")) {
    Placed p;
    if (r.scan(p.id, p.relPath, p.fp)) media.push_back(std::move(p));
  }
  int64_t n = 0;
  for (const Placed& m : media) {
    const auto stated = nameLanguages(m.relPath);
    const std::string o = lang::base(originalLang(app, m.id));
    if (stated.size() != 1 || stated.front() == o || app.ctx.done()) continue;
    struct Stored {
      int64_t stream = 0;
      std::string probed, lang;
    };
    std::vector<Stored> tracks;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT t.stream, COALESCE(json_extract(s.value, '$.tags.language'), ''), t.lang "
                                  "FROM source_probes p, json_each(p.probe, '$.streams') s JOIN track_langs t "
                                  "ON t.fp = p.fp AND t.stream = json_extract(s.value, '$.index') "
                                  "WHERE p.fp = ? AND json_extract(s.value, '$.codec_type') = 'audio' ORDER BY s.key",
                                  m.fp)) {
      Stored s;
      if (r.scan(s.stream, s.probed, s.lang)) tracks.push_back(std::move(s));
    }
    for (const Stored& t : tracks) {
      if (tagBase(t.probed) != "und" || lang::base(t.lang) != o) continue;
      if (setTrackLang(app, m.id, "s" + std::to_string(t.stream), stated.front())) ++n;
    }
  }
  return n;
}

}  // namespace audionames_impl

std::string originalLang(App& app, int64_t media) {
  const int64_t work = mediaWork(app, media);
  if (work == 0) return "";
  std::string l;
  (void)app.db
      ->queryRow(
          "SELECT COALESCE(NULLIF(w.original_lang, ''), NULLIF(p.original_lang, ''), NULLIF(g.original_lang, ''), '') "
          "FROM works w LEFT JOIN works p ON p.id = w.parent_id LEFT JOIN works g ON g.id = p.parent_id WHERE w.id = ?",
          work)
      .scan(l);
  return l;
}

std::vector<std::string> nameLanguages(std::string_view relPath) {
  return release::parse(audionames_impl::lastElement(relPath)).languages;
}

int64_t originalTrackLangs(App& app, const std::vector<int64_t>& media) {
  using namespace audionames_impl;
  if (!app.db || media.empty()) return 0;
  int64_t named = 0;
  for (int64_t id : candidates(app, media)) {
    if (app.ctx.done()) break;
    if (nameMedia(app, id)) ++named;
  }
  return named;
}

void originalTrackLangsOnce(App& app) {
  using namespace audionames_impl;
  if (!app.db) return;
  if (bool done = false; db::getSetting(*app.db, kDoneSetting, done) && done) return;
  const auto placedIDs = db::queryCol<int64_t>(*app.db, "SELECT DISTINCT media_id FROM placements ORDER BY media_id");
  const int64_t a = originalTrackLangs(app, placedIDs);
  const int64_t n = app.ctx.done() ? 0 : renameAfterNames(app);
  if (app.ctx.done()) return;
  subsLog().infof(
      "Audio tracks in an unknown language named after their file's name or their title's original language: {} (of "
      "{} files), {} named again after their file's name",
      a, placedIDs.size(), n);
  db::bestEffort(db::setSetting(*app.db, kDoneSetting, true));
}

}  // namespace brindel::server
