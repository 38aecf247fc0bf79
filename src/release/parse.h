// The name of a scene or P2P release, as an indexer lists it or as a downloaded
// file is called, read into a Release: title and alternative titles, year,
// season, episode, absolute and air-date numbering, and every quality, language
// and edition mark. Pure: no input or output, no settings, no errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brindel::release {

// A parsed release name. Its JSON (column quality of releases and grabs, and the
// web client's candidates) has the members in this order, each left out when
// empty, zero or false.
struct Release {
  std::string name;                    // as given to Parse
  std::string title;
  std::vector<std::string> altTitles;  // after "/" or in another script
  int64_t year = 0;                    // 1895 to 2035
  std::vector<int64_t> seasons;
  std::vector<int64_t> episodes;
  bool fullSeason = false;
  std::vector<int64_t> absolute;
  std::string daily;                   // "YYYY-MM-DD"
  int64_t resolution = 0;
  std::string source;                  // remux, bluray, webdl, webrip, hdtv, dvdrip, dvd, cam, telesync, telecine, screener
  std::string codec;                   // h264, h265, av1, vp9, xvid, mpeg2, vc1
  int64_t bitDepth = 0;
  std::vector<std::string> hdr;        // dv, hdr10plus, hdr10, hlg
  std::vector<std::string> audio;      // truehd … pcm
  std::string channels;                // "5.1"
  std::vector<std::string> languages;  // two-letter codes
  bool multi = false;
  std::vector<std::string> subtitles;
  bool hardSubs = false;
  std::string edition;                 // joined by ", "
  bool threeD = false;
  int64_t proper = 0;
  std::string group;
  std::string streaming;               // "AMZN"
  std::vector<std::string> bad;        // sample, trailer, workprint

  bool operator==(const Release&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Release& r);
void from_json(const nlohmann::ordered_json& j, Release& r);
// A stored record read in one pass over its JSON text, as from_json reads it; false (and `out`
// untouched) for a text that pass does not take (a member of another type, one repeated, a
// number beyond its field, no JSON), which the tree reading must then read.
bool scanRelease(std::string_view json, Release& out);
// Appends the record's compact JSON text, byte for byte what dumpJSON writes of to_json's
// value, without making that value.
void appendReleaseJSON(std::string& out, const Release& r);

// Never fails: any text, the empty one included, gives a record.
Release parse(std::string_view name);

// The source and the group of a name, always those parse gives, for much less where the name
// lets that be told from its tag words alone.
struct SourceAndGroup {
  std::string source;
  std::string group;
};
SourceAndGroup sourceAndGroup(std::string_view name);
// The quick reading behind it: none where it cannot be sure of parse's answer (two tokens a
// phrase reads as a source, a weak source mark with no strong mark at or before it), which is
// then parse's to give.
std::optional<SourceAndGroup> quickSourceAndGroup(std::string_view name);

// The stages of Parse, each a pure function.
struct Stripped {
  std::string rest;
  std::string group;
  bool bracketGroup = false;
};
Stripped strip(std::string_view name);
struct TailGroup {
  std::string group;
  std::string rest;
};
TailGroup tailGroup(std::string_view s);
bool isSite(std::string_view s);
std::string_view stripTrailBracket(std::string_view s);
std::string_view stripLeadBracket(std::string_view s);
std::vector<std::string> tokenize(std::string_view s);
struct Titles {
  std::string title;
  std::vector<std::string> alt;
};
Titles titles(const std::vector<std::string>& tokens, const std::vector<std::string>& lower);
std::vector<std::vector<std::string>> byScript(const std::vector<std::string>& tokens);
bool latin(std::string_view s);
void uniq(std::vector<int64_t>& v);

}  // namespace brindel::release
