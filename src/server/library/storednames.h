// The names of a media's stored files. Every stem (video and audio renditions, subtitle
// tracks, the seek-thumbnail pack, original tracks, external subtitles) lies flat in the
// folder media/{fp}/ of its store beside source.json, under a name that says what it holds,
// so that a store can be read back without the database (adoption, the subtitle readers).
//
// canonicalize moves one media's stem files to their names; settleLayout does it at the
// job runner's start for every media with a file outside its media folder. Both take the
// per-media lock of the App's mediaLocks (keyed by the media id in decimal), so one media is
// never moved by two tasks at once while different media proceed in parallel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "norm/encoders.h"

namespace brindel::db {
class Execer;
}

namespace brindel::server {

class App;

// The JSON of a stem row's `info`. Members left out for a zero value, except `track`.
struct StemInfo {
  std::optional<norm::Rung> rung;        // a video rendition's rung
  std::optional<norm::AudioRung> audio;  // an audio rendition's rung
  std::string encoder;                   // the encoder that made a video rendition
  std::string signature;                 // its encoder signature
  std::string title;                     // the track's title
  bool forced = false;
  bool sdh = false;
  bool isDefault = false;
  bool night = false;
  std::string subKind;    // "vtt", "ass" or "img"
  std::string srcCodec;   // the source stream's codec of a subtitle or original track
  std::string container;  // an original track file's container ("mp4", "mkv")
  std::string origKind;   // what an original track holds ("video", "audio" …)
  bool machine = false;   // made by a machine translation
  int forAudio = 0;       // positive: the subtitle belongs to one audio track
  int track = 0;          // the source stream the stem came from
  bool operator==(const StemInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const StemInfo& s);
// Reads the members present with their types; anything else is passed over (never throws).
void from_json(const nlohmann::ordered_json& j, StemInfo& s);

// What a stem file's name says.
struct StemDesc {
  std::string kind;     // "video", "audio", "sub", "trick", "original"
  std::string lang;     // "und" is written when empty
  std::string codec;    // an original's source codec; read back: the subtitle kind, "jpeg" for a pack
  std::string dynamic;  // "sdr", "pq", "hlg", "hdr10"
  std::string profile;  // the encoding profile's name, "@" and its version
  int pass = 0;         // from 0; −1 for external subtitles read back
  int channels = 0;     // an audio rendition's channels read back
  StemInfo info;
  std::string extKey;  // an external subtitle's key; empty for every other stem
  std::string ext;     // extension without the point
  bool operator==(const StemDesc&) const = default;

  // The file name (no folder).
  std::string name() const;
};

// The description a file name encodes; none when the text is not a stem name.
std::optional<StemDesc> parseStemName(std::string_view name);

// Every byte but ASCII letters, digits and - _ . ~ $ & + : = @ as "%XX" (upper-case hex),
// then every "." as "%2E": the text fits in one dot-separated field.
std::string esc(std::string_view s);
// Decodes the %-escapes; a text with a malformed escape comes back unchanged.
std::string unesc(std::string_view s);

// The first 6 bytes of the SHA-256 of the text as 12 lower-case hexadecimal digits.
std::string shortHash(std::string_view s);
// The key of an external subtitle: "os-", "tr-", "ocr-" or "stt-" and the escaped id by its
// origin; "file-" and the shortHash of the path's last element for any other origin or an
// empty id.
std::string extKeyOf(std::string_view origin, std::string_view id, std::string_view path);

// The number of a token that is exactly prefix, one or more decimal digits and suffix;
// none when it is not (or the number does not fit).
std::optional<int> atoi(std::string_view prefix, std::string_view suffix, std::string_view text);

// source.json of a media folder.
struct SourceInfo {
  std::string source;        // the media's path relative to its library source
  int64_t size = 0;          // left out when 0
  double duration = 0;       // left out when 0
  std::string chapters;      // stored JSON; left out when empty or "null"
  std::string chapterNames;  // stored JSON; left out when empty
};
// Indented by two spaces, keys in order, no line feed at the end; an error when a stored
// JSON member does not parse.
base::Result<std::string> sourceInfoJSON(const SourceInfo& s);
// Reads source.json back (chapters and their names as compact JSON text); none when the text
// is no JSON object. Members of other types are passed over.
std::optional<SourceInfo> readSourceInfo(std::string_view text);

// Moves the media's stem files to their canonical names in their stores and rewrites
// source.json. Reports nothing: what it cannot do stays as it was for the next call.
void canonicalize(App& app, int64_t mediaId);
// canonicalize for every media with a stem outside media/{fp}/ or deeper inside it.
void settleLayout(App& app);

// Exactly 40 characters of 0-9 and a-f: a fingerprint, the name of a media's folder.
bool isFingerprint(std::string_view name);

// Removes folder, then its parent and so on while each is empty and longer than and
// different from root; root is kept; the first failure ends the walk silently.
void removeEmptyDirs(const std::string& folder, const std::string& root);

// Stores the stem's index (the JSON text, compressed as a form-1 document), or removes it
// when the text is empty. The statement's error.
base::Result<void> setStemIdx(db::Execer& ex, int64_t stemId, std::string_view indexJSON);

}  // namespace brindel::server
