/*
 * Stores the administrator's corrections to a track's language, forced flag and commentary flag,
 * and works out which tracks lack a language or count as commentary. A key is resolved against the
 * media's fingerprint, the correction is written to its own table or external row, and a failure
 * of that write ends the call. Copies held by stems, related rows and the direct playback text are
 * then brought along as best effort. Source stream corrections are stored by fingerprint and
 * stream, and applyTrackLangs lays the language and forced ones over a probe. Bulk naming gathers
 * the tracks without a language and sends each through the same setter as a single naming.
 */
#include "server/subs/tracklang.h"

#include <charconv>
#include <map>
#include <set>

#include <re2/re2.h>

#include "base/json.h"
#include "base/jsonfields.h"
#include "base/regex.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/library/storednames.h"
#include "server/pipeline/media.h"
#include "server/subs/seams.h"

namespace brindel::server {

namespace {

// A stem's info member "track"; NULL for an info that is no JSON (which SQLite's JSON
// functions would refuse with an error for the whole statement).
constexpr std::string_view kTrackOf = "(CASE WHEN json_valid(info) THEN info ->> '$.track' END)";

base::Error invalidTrack() { return http::errStatus(400, "invalid track"); }
base::Error unknownLanguage() { return http::errStatus(400, "unknown language"); }

// The text read whole as a signed decimal 64-bit integer ("+" allowed).
std::optional<int64_t> decimal(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so one is taken off first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both an overflow and a leftover character refuse the text: "12a" parses as 12 but stops before
  // the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The language as stored: its canonical tag; "unknown language" for "und" (and what becomes
// it) and for a base the language table lacks. "zxx" passes without a look-up.
base::Result<std::string> namedLang(std::string_view given) {
  std::string l = lang::normalize(given);
  if (l == "und") return base::fail(unknownLanguage());
  // Only the base is looked up, so a tag with a region is judged by its language alone.
  if (l != "zxx" && !lang::known(lang::base(l))) return base::fail(unknownLanguage());
  return l;
}

// Runs a follow-up update after the main write has succeeded. Its failure is not handed to the
// caller, so a copy may lag behind while the correction itself stands.
template <class... A>
void carry(App& app, std::string_view sql, const A&... args) {
  db::bestEffort(app.db->exec(sql, args...));
}

// The track placeholder comes after those of head, so the track number is bound after head's
// values.
std::string withTrack(std::string_view head, std::string_view tail = {}) {
  std::string s(head);
  s += kTrackOf;
  s += " = ?";
  s += tail;
  return s;
}

// The info of the selected stems with "forced" set to true, or removed.
std::string forcedInfo(bool forced, std::string_view where) {
  // A NULL or empty info is read as "{}", so the flag can be set on it too. Clearing removes the
  // member instead of storing false: {"track":2,"forced":true} goes back to {"track":2}.
  // json('true') makes a JSON boolean; the bare text would be stored as a string.
  std::string s = forced ? "UPDATE stems SET info = json_set(COALESCE(NULLIF(info, ''), '{}'), '$.forced', json('true')) "
                         : "UPDATE stems SET info = json_remove(COALESCE(NULLIF(info, ''), '{}'), '$.forced') ";
  // Rows whose info is not JSON are left out, as one of them would make the whole statement fail.
  // The text adds no placeholder of its own, so callers bind only those of `where`.
  s += "WHERE json_valid(COALESCE(NULLIF(info, ''), '{}')) AND ";
  s += where;
  return s;
}

// The source subtitle stems of a stream: made by the encode, no external row.
const std::string& sourceSubsOfStream() {
  // Built once and shared; it binds the media id first and the stream number second.
  static const std::string s = withTrack("media_id = ? AND kind = 'sub' AND ext_sub IS NULL AND origin = 'source' AND ");
  return s;
}
// The stems made from the fingerprint's "ocr" rows read from one source stream.
constexpr std::string_view kOcrStems =
    "media_id = ? AND ext_sub IN (SELECT id FROM external_subs WHERE fp = ? AND origin = 'ocr' AND ext_id = ?)";

struct ExtRow {
  std::string origin, extID;
};
// The external row by id and fingerprint; 404 "not found" when it is none.
base::Result<ExtRow> extRowOf(App& app, int64_t id, std::string_view fp) {
  ExtRow r;
  // Asking for the fingerprint as well keeps a key from reaching the row of another media's file:
  // such an id answers like one that does not exist.
  auto s = app.db->queryRow("SELECT origin, COALESCE(ext_id, '') FROM external_subs WHERE id = ? AND fp = ?", id, fp)
               .scan(r.origin, r.extID);
  if (!s) return base::fail(db::isNoRows(s.error()) ? http::errNotFound() : s.error());
  return r;
}

// The position of the stream among the probe's audio streams, in probe order.
int64_t audioPosition(const ff::Probe& p, int64_t index) {
  // Audio stems record this position in their info, not the stream index. With video 0, audio 1,
  // subtitle 2 and audio 3, index 3 gives position 1; an index that is no audio stream gives -1.
  int64_t pos = 0;
  for (const auto& s : p.streams) {
    if (s.codecType != "audio") continue;
    if (s.index == index) return pos;
    ++pos;
  }
  return -1;
}

// What every successful naming ends with: the stem caches emptied, the files renamed.
void afterNaming(App& app, int64_t media) {
  forgetStems(app);
  canonicalize(app, media);
}

// Names an external row and the stems this media has from it. The row's own update decides
// success; what follows it is best effort.
base::Result<void> langOfRow(App& app, const MediaRow& m, int64_t id, const std::string& l) {
  auto row = extRowOf(app, id, m.fp);
  if (!row) return base::fail(row.error());
  if (auto r = app.db->exec("UPDATE external_subs SET lang = ?, lang_named = 1 WHERE id = ?", l, id); !r)
    return base::fail(r.error());
  carry(app, "UPDATE stems SET lang = ? WHERE ext_sub = ? AND media_id = ?", l, id, m.id);
  // The ext_id of an "ocr" row is the source stream its pictures were read from, so both describe
  // one text and share the language. Naming row 7 with ext_id "3" also stores the language for
  // stream 3 and updates that stream's source stems. An ext_id that is not a number leaves the
  // streams alone.
  if (row->origin == "ocr") {
    if (auto k = decimal(row->extID)) {
      carry(app,
            "INSERT INTO track_langs(fp, stream, lang) VALUES (?, ?, ?) ON CONFLICT(fp, stream) DO UPDATE SET "
            "lang = excluded.lang",
            m.fp, *k, l);
      carry(app, "UPDATE stems SET lang = ? WHERE " + sourceSubsOfStream(), l, m.id, *k);
    }
  }
  enqueueSubs(app, m.id);
  return {};
}

// Names a source stream. The correction goes into track_langs, and the copies to follow depend on
// whether the stream is audio or subtitle.
base::Result<void> langOfStream(App& app, const MediaRow& m, int64_t n, const std::string& l) {
  auto src = sourceStream(app, m.fp, n);
  if (!src) return base::fail(src.error());
  const std::string& type = src->stream.codecType;
  // "zxx" is accepted for audio only, and streams that are neither audio nor subtitle are refused
  // altogether.
  if (type != "audio" && (type != "subtitle" || l == "zxx")) return base::fail(invalidTrack());
  if (auto r = app.db->exec("INSERT INTO track_langs(fp, stream, lang) VALUES (?, ?, ?) ON CONFLICT(fp, stream) "
                            "DO UPDATE SET lang = excluded.lang",
                            m.fp, n, l);
      !r)
    return base::fail(r.error());
  if (type == "audio") {
    // The stems are found by position among the audio streams, whereas the direct playback text is
    // matched by the stream index itself. No external row is touched for audio, so the branch ends
    // without queueing subtitle work.
    const int64_t pos = audioPosition(src->probe, n);
    carry(app, withTrack("UPDATE stems SET lang = ? WHERE media_id = ? AND kind = 'audio' AND ext_sub IS NULL AND "),
          l, m.id, pos);
    directTrackLang(app, m.id, n, l);
    return {};
  }
  // ext_id is compared as text, so the number is bound in its decimal form.
  const std::string k = std::to_string(n);
  // Three places repeat a subtitle stream's language: its own stems, the stems made from its
  // picture readings, and the rows of those readings.
  carry(app, "UPDATE stems SET lang = ? WHERE " + sourceSubsOfStream(), l, m.id, n);
  carry(app, "UPDATE stems SET lang = ? WHERE " + std::string(kOcrStems), l, m.id, m.fp, k);
  carry(app, "UPDATE external_subs SET lang = ? WHERE fp = ? AND origin = 'ocr' AND ext_id = ?", l, m.fp, k);
  enqueueSubs(app, m.id);
  return {};
}

}  // namespace

// ---- The stored corrections in every probe -------------------------------------------------

void applyTrackLangs(App& app, std::string_view fp, ff::Probe& probe) {
  if (!app.db) return;
  auto streamOf = [&](int64_t index) -> ff::Stream* {
    // Streams are found by their index member, not by their place in the list; a correction for a
    // stream the probe lacks is passed over.
    for (auto& s : probe.streams)
      if (s.index == index) return &s;
    return nullptr;
  };
  // Both tables are read in full before the probe is touched, so a row that fails to scan leaves
  // it as it was instead of half corrected.
  std::vector<std::pair<int64_t, std::string>> langs;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT stream, lang FROM track_langs WHERE fp = ?", fp)) {
    std::pair<int64_t, std::string> row;
    if (!r.scan(row.first, row.second)) return;
    langs.push_back(std::move(row));
  }
  std::vector<std::pair<int64_t, int64_t>> forced;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT stream, forced FROM track_forced WHERE fp = ?", fp)) {
    std::pair<int64_t, int64_t> row;
    if (!r.scan(row.first, row.second)) return;
    forced.push_back(row);
  }
  for (const auto& [stream, l] : langs)
    if (auto* s = streamOf(stream)) s->tags["language"] = l;
  for (const auto& [stream, f] : forced) {
    if (auto* s = streamOf(stream)) {
      s->disposition["forced"] = f;
      // The second entry is written for a stored 0 as well, so its presence shows that the flag
      // comes from a stored correction and not from the file.
      s->disposition["named_forced"] = f;
    }
  }
}

// Drops the first character without looking at it: "s3" and "q3" both give 3. Callers have to
// check the letter themselves, and may read key[0] after a success because an empty key is refused
// here.
base::Result<int64_t> trackNumber(std::string_view key) {
  if (key.empty()) return base::fail(invalidTrack());
  auto n = decimal(key.substr(1));
  if (!n) return base::fail(invalidTrack());
  return *n;
}

base::Result<SourceStream> sourceStream(App& app, std::string_view fp, int64_t n) {
  auto p = mediaProbe(app, fp);
  if (!p) return base::fail(p.error());
  // The number is compared with the stream's index; one that no stream carries is answered as an
  // invalid track.
  for (const auto& s : p->streams)
    if (s.index == n) return SourceStream{std::move(*p), s};
  return base::fail(invalidTrack());
}

// ---- Languages ------------------------------------------------------------------------------

base::Result<void> setTrackLang(App& app, int64_t media, std::string_view key, std::string_view lang) {
  // The language is checked before anything is loaded, and from here on only its canonical form is
  // used.
  auto l = namedLang(lang);
  if (!l) return base::fail(l.error());
  auto m = loadMedia(app, media);
  if (!m) return base::fail(m.error());
  auto n = trackNumber(key);
  if (!n) return base::fail(n.error());
  base::Result<void> done;
  if (key[0] == 'x') {
    // "zxx" speaks of sound only; the number of a row is no stream index.
    if (*l == "zxx") return base::fail(invalidTrack());
    done = langOfRow(app, *m, *n, *l);
  } else if (key[0] == 's') {
    done = langOfStream(app, *m, *n, *l);
  } else {
    return base::fail(invalidTrack());
  }
  // Caches and file names are touched only once the main write has succeeded.
  if (!done) return done;
  afterNaming(app, m->id);
  return {};
}

// Rewrites the language inside the media's direct playback JSON. Each way out before the end
// leaves the stored text alone: a seam not set, no text, text that is not an object, or no "audio"
// list.
void directTrackLang(App& app, int64_t media, int64_t stream, std::string_view lang) {
  auto& seams = subsSeams(app);
  if (!seams.directText || !seams.keepDirect) return;
  auto text = seams.directText(app, media);
  if (!text) return;
  auto j = base::parseJSON(*text);
  if (!j || !j->is_object()) return;
  auto audio = j->find("audio");
  if (audio == j->end() || !audio->is_array()) return;
  bool changed = false;
  for (auto& a : *audio) {
    if (!a.is_object()) continue;
    auto s = a.find("stream");
    // Compared as floating point, so a stream written as 3 or as 3.0 matches the same index.
    if (s == a.end() || !s->is_number() || s->get<double>() != static_cast<double>(stream)) continue;
    auto at = a.find("lang");
    // An entry already carrying the language is no change; one without "lang" gets the member
    // added.
    if (at != a.end() && at->is_string() && at->get_ref<const std::string&>() == lang) continue;
    a["lang"] = std::string(lang);
    changed = true;
  }
  // The text is written back only when an entry changed, which makes a repeated naming free of
  // writes.
  if (changed) db::bestEffort(seams.keepDirect(app, media, base::dumpJSON(*j)));
}

// ---- Forced and commentary flags -----------------------------------------------------------

base::Result<void> setTrackForced(App& app, int64_t media, std::string_view key, bool forced) {
  auto m = loadMedia(app, media);
  if (!m) return base::fail(m.error());
  auto n = trackNumber(key);
  if (!n) return base::fail(n.error());
  if (key[0] == 'x') {
    // The row is matched by id and fingerprint within the update itself. SQLite counts matched
    // rows even when the value stays the same, so 0 rows means there is no such row, not that the
    // flag was already set.
    auto r = app.db->exec("UPDATE external_subs SET forced = ?, forced_named = 1 WHERE id = ? AND fp = ?", forced, *n,
                          m->fp);
    if (!r) return base::fail(r.error());
    if (r->rowsAffected == 0) return base::fail(http::errNotFound());
    // The correction of an external row stops at the row and this media's stems from it; unlike a
    // language, it is not passed on to the source stream of an "ocr" row.
    carry(app, forcedInfo(forced, "ext_sub = ? AND media_id = ?"), *n, m->id);
  } else if (key[0] == 's') {
    auto src = sourceStream(app, m->fp, *n);
    if (!src) return base::fail(src.error());
    if (src->stream.codecType != "subtitle") return base::fail(invalidTrack());
    if (auto r = app.db->exec("INSERT INTO track_forced(fp, stream, forced) VALUES (?, ?, ?) ON CONFLICT(fp, stream) "
                              "DO UPDATE SET forced = excluded.forced",
                              m->fp, *n, forced);
        !r)
      return base::fail(r.error());
    const std::string k = std::to_string(*n);
    // As with languages, the flag is repeated in the stream's own stems, in the rows read from its
    // pictures and in the stems made from those rows.
    carry(app, forcedInfo(forced, sourceSubsOfStream()), m->id, *n);
    carry(app, "UPDATE external_subs SET forced = ? WHERE fp = ? AND origin = 'ocr' AND ext_id = ?", forced, m->fp, k);
    carry(app, forcedInfo(forced, kOcrStems), m->id, m->fp, k);
  } else {
    return base::fail(invalidTrack());
  }
  afterNaming(app, m->id);
  enqueueSubs(app, m->id);
  return {};
}

// Stores the flag and nothing more: stems, file names and queued work stay untouched, because
// commentariesOf looks the flag up whenever it is asked.
base::Result<void> setTrackCommentary(App& app, int64_t media, std::string_view key, bool commentary) {
  auto m = loadMedia(app, media);
  if (!m) return base::fail(m.error());
  auto n = trackNumber(key);
  if (!n) return base::fail(n.error());
  constexpr std::string_view kUpsert =
      "INSERT INTO track_commentary(fp, stream, commentary) VALUES (?, ?, ?) ON CONFLICT(fp, stream) DO UPDATE SET "
      "commentary = excluded.commentary";
  if (key[0] == 'x') {
    auto row = extRowOf(app, *n, m->fp);
    if (!row) return base::fail(row.error());
    if (auto r = app.db->exec("UPDATE external_subs SET commentary = ? WHERE id = ?", commentary, *n); !r)
      return base::fail(r.error());
    // An "ocr" row shares the flag with the source stream it was read from, so both keys give the
    // same answer afterwards.
    if (row->origin == "ocr")
      if (auto k = decimal(row->extID)) carry(app, kUpsert, m->fp, *k, commentary);
    return {};
  }
  if (key[0] != 's') return base::fail(invalidTrack());
  auto src = sourceStream(app, m->fp, *n);
  if (!src) return base::fail(src.error());
  if (src->stream.codecType != "audio" && src->stream.codecType != "subtitle") return base::fail(invalidTrack());
  if (auto r = app.db->exec(kUpsert, m->fp, *n, commentary); !r) return base::fail(r.error());
  return {};
}

// Matches a word stem anywhere in the title without regard to case, so "Director's Commentary" is
// found through "comment".
bool commentaryTitle(std::string_view title) {
  static const auto re = base::mustCompile(
      "(?i)comment|coment[aá]rio|kommentar|komentarz|комментар|コメンタリー|해설|评论|評論|解说|解說");
  return !title.empty() && RE2::PartialMatch(title, *re);
}

// Collects the flags in two passes, source streams first and external rows second; the order
// matters because an "ocr" row takes its stream's result from the first pass. Without a database
// the result is empty.
CommentaryFlags commentariesOf(App& app, int64_t media) {
  CommentaryFlags out;
  if (!app.db) return out;
  std::map<int64_t, bool> stored;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT c.stream, c.commentary FROM media m JOIN track_commentary c ON c.fp = m.fp "
                                "WHERE m.id = ?",
                                media)) {
    int64_t stream = 0;
    bool flag = false;
    if (r.scan(stream, flag)) stored[stream] = flag;
  }
  // Each stream's four members in one extraction: a stream's text is parsed once.
  int64_t audioPos = 0;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT json_extract(s.value, '$.codec_type', '$.index', '$.disposition.comment', "
                                "'$.tags.title') FROM media m JOIN source_probes p ON p.fp = m.fp, "
                                "json_each(p.probe, '$.streams') s WHERE m.id = ? ORDER BY s.key",
                                media)) {
    std::string members;
    if (!r.scan(members)) continue;
    auto j = base::parseJSON(members);
    // json_extract with several paths gives one array with null for a missing member, so a usable
    // row has exactly four entries.
    if (!j || !j->is_array() || j->size() != 4) continue;
    std::string type, title;
    int64_t index = 0, comment = 0;
    if (!base::readValue((*j)[0], type) || (type != "audio" && type != "subtitle") || !base::readValue((*j)[1], index))
      continue;
    // Type and index are required above, but a missing comment flag or title is fine and leaves 0
    // or an empty text.
    base::readValue((*j)[2], comment);
    base::readValue((*j)[3], title);
    auto s = stored.find(index);
    // A stored correction beats the file's own signs in both directions: a stored false holds even
    // for a stream titled "Commentary". Without one, either the disposition or the title is
    // enough.
    const bool flag = s != stored.end() ? s->second : comment == 1 || commentaryTitle(title);
    // Audio is keyed by position among the audio streams, as audio stems record it, and subtitles
    // by stream index. The positions are right only because the query returns the streams in probe
    // order.
    if (type == "audio") out.audio[audioPos++] = flag;
    else out.source[index] = flag;
    if (flag) out.subKeys.insert("s" + std::to_string(index));
  }
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT e.id, e.commentary, COALESCE(e.audio, -1), e.origin, COALESCE(e.ext_id, ''), "
                                "c.commentary FROM media m JOIN external_subs e ON e.fp = m.fp "
                                "LEFT JOIN track_commentary c ON c.fp = e.fp AND c.stream = e.audio "
                                "WHERE m.id = ? ORDER BY e.id",
                                media)) {
    int64_t id = 0, audio = -1;
    std::optional<int64_t> own, stored;
    std::string origin, extID;
    if (!r.scan(id, own, audio, origin, extID, stored)) continue;
    // The row's own flag comes first. Next, a row tied to an audio stream takes that stream's
    // stored flag, or true when none is stored. Last, an "ocr" row takes the flag of its source
    // stream, false if that is not listed. Row 9 with audio 2 and no stored flags therefore ends
    // as true, under the key "x9".
    std::optional<bool> flag;
    if (own) flag = *own != 0;
    else if (audio >= 0) flag = stored ? *stored != 0 : true;
    else if (auto k = origin == "ocr" ? decimal(extID) : std::nullopt) {
      auto s = out.source.find(*k);
      flag = s != out.source.end() && s->second;
    }
    // A row that none of these cases covers stays out of the map, which keeps "not known" apart
    // from false.
    if (!flag) continue;
    out.external[id] = *flag;
    if (*flag) out.subKeys.insert("x" + std::to_string(id));
  }
  return out;
}

bool audioCommentary(const CommentaryFlags& flags, const StemRow& stem) {
  // The flags are looked up by the stem's audio position; a stem whose position is not listed is
  // judged by its own title.
  if (auto f = flags.audio.find(stem.info.track); f != flags.audio.end()) return f->second;
  return commentaryTitle(stem.info.title);
}

// ---- Tracks without a language -------------------------------------------------------------

std::map<int64_t, std::vector<UnknownStem>> unknownStemsArgs(App& app, SqlCondition cond, db::Args args) {
  std::map<int64_t, std::vector<UnknownStem>> out;
  if (!app.db) return out;
  // Obsolete stems are left out unless they come from an external row. The caller's condition is
  // joined to this text, so it has to name the stems table as s, and its values travel in args.
  std::string sql =
      "SELECT s.media_id, s.kind, s.codec, s.channels, COALESCE(s.info, '{}'), COALESCE(s.ext_sub, 0) FROM stems s "
      "WHERE s.kind IN ('audio', 'sub') AND (s.lang = '' OR s.lang = 'und') AND (s.obsolete = 0 OR s.ext_sub IS NOT "
      "NULL) AND (";
  sql += cond.text;
  // The parentheses around the condition keep an OR inside it from getting round the tests before
  // it.
  sql += ") ORDER BY s.media_id, s.kind, s.id";
  auto rows = app.db->queryArgs(sql, args);
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    int64_t media = 0;
    UnknownStem u;
    std::string info;
    if (!rows->scan(media, u.kind, u.codec, u.ch, info, u.ext)) continue;
    // An info that is not a JSON object leaves the defaults, and the stem is still listed.
    if (auto j = base::parseJSON(info); j && j->is_object()) from_json(*j, u.info);
    out[media].push_back(std::move(u));
  }
  // A failed step ends the loop just as the last row does, so the error has to be asked for
  // afterwards; the stems read until then are still returned.
  if (auto e = rows->err()) db::readFailed(*e, std::source_location::current());
  return out;
}

namespace {
constexpr base::Fields kLangTrack{
    base::field("key", &LangTrack::key),
    base::field("kind", &LangTrack::kind),
    base::omitEmpty("title", &LangTrack::title),
    base::omitEmpty("channels", &LangTrack::channels),
    base::omitEmpty("forced", &LangTrack::forced),
    base::omitEmpty("sdh", &LangTrack::sdh),
    base::omitEmpty("picture", &LangTrack::picture),
    base::omitEmpty("file", &LangTrack::file),
    base::omitEmpty("text", &LangTrack::text)};
}  // namespace

void to_json(base::Json& j, const LangTrack& t) { kLangTrack.write(j, t); }

// Folds stems into tracks, since one track may have several stems. Tracks keep the order in which
// their first stem appears.
std::vector<LangTrack> langTracksOf(const std::vector<UnknownStem>& stems, const ff::Probe* probe) {
  std::vector<LangTrack> out;
  std::map<std::string, size_t> seen;
  const std::vector<ff::Stream> audio = probe ? probe->of("audio") : std::vector<ff::Stream>{};
  for (const auto& s : stems) {
    LangTrack t;
    if (s.ext != 0) {
      t.key = "x" + std::to_string(s.ext);
      t.file = true;
    } else if (s.kind == "audio") {
      // An audio stem knows only its position, and the probe translates it into a stream index:
      // with audio streams 1 and 3, position 1 becomes "s3". Without a probe the list is empty and
      // source audio stems are dropped.
      if (s.info.track < 0 || static_cast<size_t>(s.info.track) >= audio.size()) continue;
      t.key = "s" + std::to_string(audio[s.info.track].index);
    } else {
      // Subtitle stems already hold the stream index, so they need no probe.
      t.key = "s" + std::to_string(s.info.track);
    }
    t.kind = s.kind;
    t.title = s.info.title;
    t.forced = s.info.forced;
    t.sdh = s.info.sdh;
    t.picture = s.codec == "img";
    t.text = s.codec == "vtt";
    // A night stem reports 0 channels, so it cannot raise the track's count below.
    t.channels = s.info.night ? 0 : s.ch;
    // The map remembers the place the track is about to take in out, so a fresh one must be
    // appended right away. A place stays valid when the vector grows, which a pointer would not.
    auto [at, fresh] = seen.try_emplace(t.key, out.size());
    if (fresh) {
      out.push_back(std::move(t));
      continue;
    }
    // A further stem only adds to the track: the larger channel count, a title if there was none,
    // and text if it has some. Stems with 6 and 2 channels give 6, while forced, sdh and picture
    // stay as the first stem had them.
    LangTrack& first = out[at->second];
    first.channels = std::max(first.channels, t.channels);
    if (first.title.empty()) first.title = t.title;
    first.text = first.text || t.text;
  }
  return out;
}

TracksNamed setTrackLangs(App& app, const std::vector<int64_t>& ids, std::string_view kind, std::string_view lang,
                          bool dry) {
  TracksNamed out;
  // The ids are bound as one JSON array, so a single query serves a list of any length.
  auto all = unknownStems(app, "s.media_id IN (SELECT value FROM json_each(?))", base::dumpJSON(base::Json(ids)));
  std::set<int64_t> served;
  for (int64_t id : ids) {
    // An id given twice is served once, otherwise its tracks would be counted again.
    if (!served.insert(id).second) continue;
    auto stems = all.find(id);
    if (stems == all.end()) continue;
    std::optional<ff::Probe> probe;
    // The probe is needed only to turn audio positions into keys, so it is loaded when the first
    // source audio stem turns up. If loading fails, the media's source audio is passed over and
    // its other tracks are still named.
    for (const auto& s : stems->second) {
      if (s.kind != "audio" || s.ext != 0) continue;
      if (auto m = loadMedia(app, id))
        if (auto p = mediaProbe(app, m->fp)) probe = std::move(*p);
      break;
    }
    for (const auto& t : langTracksOf(stems->second, probe ? &*probe : nullptr)) {
      if (!kind.empty() && kind != t.kind) continue;
      // Subtitles are skipped for "zxx", because setTrackLang would refuse them and that error
      // would end the whole run.
      if (lang == "zxx" && t.kind != "audio") continue;
      // A dry run counts the tracks without calling the setter, so it does not check the language
      // either.
      if (!dry)
        if (auto r = setTrackLang(app, id, t.key, lang); !r) {
          // The first failure ends the run; done then holds the number of tracks named before it.
          out.error = r.error();
          return out;
        }
      ++out.done;
    }
  }
  return out;
}

}  // namespace brindel::server
