// The administrator's corrections of a source's tracks: the language of an audio or subtitle
// track, the forced flag of a subtitle track and the commentary flag of either. A correction
// of a source stream is stored once per fingerprint and stream (track_langs, track_forced,
// track_commentary), applied to every later read of the stored probe (applyTrackLangs) and
// carried at once into what exists: the stems' languages and info, the external rows, the
// direct-play description and the stem file names. Corrections of an external file are
// written on its row. Commentary flags are never stored into stems: commentariesOf works them
// out from the probe, the stored values and a title pattern whenever a play plan asks.
//
// Track keys: "s" + the stream index of a source stream, "x" + the id of an external row.
//
// Threads: every function may be called from any task; no lock of its own, every write goes
// through the database's single writer. The first write of a setter decides its success; the
// writes that carry it further are best effort (each failure logged, the next one runs).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "db/read.h"
#include "ff/probe.h"
#include "server/playback/plan.h"
#include "server/playback/stems.h"
#include "server/subs/external.h"

namespace brindel::server {

class App;

// Writes the stored languages, then the stored forced flags ("forced" and "named_forced"
// dispositions) of the fingerprint into the probe's streams. A read failure leaves the probe
// as it was.
void applyTrackLangs(App& app, std::string_view fp, ff::Probe& probe);

// The number after the key's first character, a signed decimal 64-bit integer; 400 "invalid
// track" otherwise (an empty key too).
base::Result<int64_t> trackNumber(std::string_view key);

// A stream of the stored probe of a fingerprint (corrections applied).
struct SourceStream {
  ff::Probe probe;
  ff::Stream stream;
};
// The stream whose index is n; mediaProbe's error unchanged, 400 "invalid track" when no
// stream has that index.
base::Result<SourceStream> sourceStream(App& app, std::string_view fp, int64_t n);

// Names a track's language. The language is normalised ("fre" → "fr"); one that normalises
// to "und" ("mul", a four-letter tag) or whose base the language table lacks: 400 "unknown
// language"; "zxx" names only a source audio stream (400 "invalid track" otherwise). No media:
// 404; an "x" key naming no row of the media's fingerprint: 404 "not found". On success the
// stem caches are emptied and the media's stem files renamed to their canonical names; a
// subtitle's change also queues the media's "subs" job.
base::Result<void> setTrackLang(App& app, int64_t media, std::string_view key, std::string_view lang);

// The media's direct-play description read as a generic JSON object: each object of its
// "audio" list whose "stream" equals the stream gets "lang"; written back (every other member
// unchanged) only when a value changed; a failed write logged. Nothing without a description.
void directTrackLang(App& app, int64_t media, int64_t stream, std::string_view lang);

// Says a subtitle track forced or not: an external row's forced flag (named, so scans keep
// it), or a source subtitle stream's stored flag; the stems' info member "forced" is set to
// true or removed, never written false. Errors as setTrackLang's (an audio stream: "invalid
// track"); on success the caches, the canonical names and the "subs" job as there.
base::Result<void> setTrackForced(App& app, int64_t media, std::string_view key, bool forced);

// Says an audio or subtitle track a commentary or not. Touches only the stored value or the
// row (an "ocr" row's source stream too); it takes effect at the next play plan.
base::Result<void> setTrackCommentary(App& app, int64_t media, std::string_view key, bool commentary);

// Whether a track title reads as a commentary, in any of the pattern's scripts and cases.
bool commentaryTitle(std::string_view title);

// The commentary flags of the media's tracks: audio positions, source subtitle streams,
// external rows, and the keys of the commentary tracks. Query failures leave the maps as far
// as they were filled.
CommentaryFlags commentariesOf(App& app, int64_t media);
// Whether an audio stem is a commentary: its track's flag, else its title.
bool audioCommentary(const CommentaryFlags& flags, const StemRow& stem);

// A stem without a language.
struct UnknownStem {
  std::string kind;  // "audio" or "sub"
  std::string codec;
  int64_t ch = 0;  // channels
  StemInfo info;
  int64_t ext = 0;  // the external row; 0: none
};
// The stems of kind "audio" or "sub" whose language is empty or "und" and that are not
// obsolete unless made from an external file, restricted by the condition over `stems s`
// (joined with AND), by media id in the order media id, kind, stem id. A failed read is
// logged and gives what was read.
std::map<int64_t, std::vector<UnknownStem>> unknownStemsArgs(App& app, SqlCondition cond, db::Args args);
template <class... A>
std::map<int64_t, std::vector<UnknownStem>> unknownStems(App& app, SqlCondition cond, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return unknownStemsArgs(app, cond, db::Args(v, sizeof...(A)));
}

// A track without a known language as the maintenance page and the bulk naming see it.
struct LangTrack {
  std::string key;
  std::string kind;  // "audio" or "sub"
  std::string title;
  int64_t channels = 0;
  bool forced = false, sdh = false;
  bool picture = false;  // codec "img"
  bool file = false;     // an external file
  bool text = false;     // a WebVTT stem exists
  bool operator==(const LangTrack&) const = default;
};
// Members in this order; title, channels and the flags left out when empty.
void to_json(base::Json& j, const LangTrack& t);

// The tracks of a media's stems without a language, in the order of their first stems; the
// stems of one track (a full and a night rendition) merge into one. An audio stem without a
// row needs the probe (its position among the audio streams names the stream); without one it
// gives no track.
std::vector<LangTrack> langTracksOf(const std::vector<UnknownStem>& stems, const ff::Probe* probe);

// How many tracks the bulk naming named (or would name, dry), and the error that stopped it.
struct TracksNamed {
  int64_t done = 0;
  std::optional<base::Error> error;
};
// Names the tracks without a language of the media (each id served once, in the order
// given) of the kind ("" for both, "audio" or "sub"); "zxx" names only audio tracks. With
// dry, nothing is written. The first error stops the whole.
TracksNamed setTrackLangs(App& app, const std::vector<int64_t>& ids, std::string_view kind, std::string_view lang,
                          bool dry);

}  // namespace brindel::server
