// The name of a scene or P2P release, as an indexer lists it or as a downloaded
// file is called, read into a Release: title and alternative titles, year,
// season, episode, absolute and air-date numbering, and every quality, language
// and edition mark. Pure: no input or output, no settings, no errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brindel::release {

// A parsed release name. Its JSON (column quality of releases and grabs, and the
// web client's candidates) has the members in this order, each left out when
// empty, zero or false.
struct Release {
  std::string Name;                    // as given to Parse
  std::string Title;
  std::vector<std::string> AltTitles;  // after "/" or in another script
  int64_t Year = 0;                    // 1895 to 2035
  std::vector<int64_t> Seasons;
  std::vector<int64_t> Episodes;
  bool FullSeason = false;
  std::vector<int64_t> Absolute;
  std::string Daily;                   // "YYYY-MM-DD"
  int64_t Resolution = 0;
  std::string Source;                  // remux, bluray, webdl, webrip, hdtv, dvdrip, dvd, cam, telesync, telecine, screener
  std::string Codec;                   // h264, h265, av1, vp9, xvid, mpeg2, vc1
  int64_t BitDepth = 0;
  std::vector<std::string> HDR;        // dv, hdr10plus, hdr10, hlg
  std::vector<std::string> Audio;      // truehd … pcm
  std::string Channels;                // "5.1"
  std::vector<std::string> Languages;  // two-letter codes
  bool Multi = false;
  std::vector<std::string> Subtitles;
  bool HardSubs = false;
  std::string Edition;                 // joined by ", "
  bool ThreeD = false;
  int64_t Proper = 0;
  std::string Group;
  std::string Streaming;               // "AMZN"
  std::vector<std::string> Bad;        // sample, trailer, workprint

  bool operator==(const Release&) const = default;
};

void to_json(nlohmann::ordered_json& j, const Release& r);
void from_json(const nlohmann::ordered_json& j, Release& r);

// Never fails: any text, the empty one included, gives a record.
Release Parse(std::string_view name);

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
