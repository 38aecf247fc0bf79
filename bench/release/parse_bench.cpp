// Throughput of the two name readers over 100,000 varied names each: release
// names as indexer feeds list them, and media paths as a library scan finds them.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "meta/parse.h"
#include "release/match.h"
#include "release/parse.h"

using namespace brindel;

namespace {

// Sets the length of both generated lists. The list benchmarks report one item per entry, so
// changing it changes the time of a pass but leaves names per second comparable.
constexpr size_t kNames = 100000;

// The declared size must equal the number of entries: spare slots would be null pointers, which
// pick() would turn into a std::string. Several titles hold years, dots or brackets of their own,
// so a year in a name is not always the release year.
const std::array<const char*, 24> kTitles{
    "Silent Harbor", "The Long Road", "Night Ferry", "Amélie", "Blade Runner 2049", "2001 A Space Odyssey",
    "Тихий Дом", "東京物語", "Le Fabuleux Destin", "S.W.A.T.", "One Piece", "Hunter II", "Salt & Pepper",
    "The Bakery UK", "L'Étoile du Nord", "Große Stadt", "Signal: Lost", "Kiss", "Tales Of 1997",
    "Doctor Who", "進撃の巨人", "Breaking Bad", "The Office (US)", "Star Wars Episode IV"};
// Empty entries act as weights: two of the twelve draws leave the resolution out.
const std::array<const char*, 12> kRes{"2160p", "1080p", "720p", "480p", "UHD", "1920x1080", "4K", "", "", "576p", "1080i", "3840x2160"};
const std::array<const char*, 12> kSource{"BluRay", "WEB-DL", "WEBRip", "HDTV", "REMUX", "BDRip", "DVDRip", "HDCAM", "WEB", "", "Blu-ray", "AMZN.WEB-DL"};
const std::array<const char*, 8> kCodec{"x264", "x265", "HEVC", "H.264", "AV1", "XviD", "", "10bit.x265"};
const std::array<const char*, 12> kAudio{"DDP5.1", "TrueHD.7.1.Atmos", "DTS-HD.MA.5.1", "AAC2.0", "AC3", "FLAC", "EAC3", "", "Opus", "DD+5.1", "DTS", "LPCM.2.0"};
const std::array<const char*, 12> kExtra{"", "", "", "MULTi", "FRENCH", "German.DL", "PROPER", "REPACK2", "HDR10", "DV.HDR10+", "NORDiC", "Extended.Cut"};
// Each entry brings its own separator, so it is appended without a dot and the empty one adds
// nothing.
const std::array<const char*, 8> kGroup{"-GROUP", "-SPARKS", "-NTb", "", "-FLUX[rarbg]", "-GRP.mkv", " [ABCD1234]", "-EVO-Obfuscated"};

// Works on a copy, so callers keep the spaced title. Replacing single bytes is fine for UTF-8,
// where a space byte never occurs inside a longer character.
std::string dotted(std::string s) {
  for (auto& c : s)
    if (c == ' ') c = '.';
  return s;
}

std::vector<std::string> releaseNames() {
  // The fixed seed gives a build the same names on each run, so timings can be compared.
  std::mt19937 rng(7);
  auto pick = [&](const auto& a) { return std::string(a[rng() % a.size()]); };
  std::vector<std::string> out;
  out.reserve(kNames);
  for (size_t i = 0; i < kNames; ++i) {
    std::string t = pick(kTitles);
    std::string n;
    switch (rng() % 6) {
      case 0:  // a film
        n = dotted(t) + "." + std::to_string(1950 + rng() % 75);
        break;
      case 1:  // an episode
        // The season is 10 to 29, so substr keeps both digits; the episode is 01 to 09, as in
        // "Kiss.S14E03".
        n = dotted(t) + ".S" + std::to_string(10 + rng() % 20).substr(0, 2) + "E0" + std::to_string(1 + rng() % 9);
        break;
      case 2:  // a season pack
        // The title keeps its spaces here while the parts below are joined with dots, giving mixed
        // separators such as "Kiss Season 3 Complete.720p.WEB".
        n = t + " Season " + std::to_string(1 + rng() % 8) + " Complete";
        break;
      case 3:  // a fan release
        // The fixed [1080p] may be followed by another resolution drawn below, so a name can carry
        // two.
        n = "[Subs" + std::to_string(rng() % 9) + "] " + t + " - " + std::to_string(1 + rng() % 300) + " [1080p]";
        break;
      case 4:  // a daily show
        // Months run from 01 to 09 and days from 10 to 18, so each date is a real one.
        n = dotted(t) + ".2024.0" + std::to_string(1 + rng() % 9) + ".1" + std::to_string(rng() % 9);
        break;
      default:  // two titles
        n = t + " / " + pick(kTitles) + " (" + std::to_string(1990 + rng() % 30) + ")";
    }
    // A braced list is evaluated left to right, which fixes the order of the five draws. Skipping
    // empty parts avoids doubled dots.
    for (const auto& part : {pick(kRes), pick(kSource), pick(kCodec), pick(kAudio), pick(kExtra)})
      if (!part.empty()) n += "." + part;
    n += pick(kGroup);
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> mediaPaths() {
  std::mt19937 rng(11);
  auto pick = [&](const auto& a) { return std::string(a[rng() % a.size()]); };
  std::vector<std::string> out;
  out.reserve(kNames);
  for (size_t i = 0; i < kNames; ++i) {
    std::string t = pick(kTitles);
    std::string y = std::to_string(1950 + rng() % 75);
    std::string p;
    switch (rng() % 7) {
      case 0:
        // Empty picks are not skipped here, so a path can hold doubled dots, as in
        // "Kiss.1999..BluRay.mkv".
        p = "Movies/" + t + " (" + y + ")/" + dotted(t) + "." + y + "." + pick(kRes) + "." + pick(kSource) + ".mkv";
        break;
      case 1:
        // The folder's season and the file's are drawn separately and may disagree, such as
        // "Season 3" holding S07E14.
        p = "TV/" + t + "/Season " + std::to_string(1 + rng() % 9) + "/" + dotted(t) + ".S0" +
            std::to_string(1 + rng() % 9) + "E" + std::to_string(10 + rng() % 20) + "." + pick(kRes) + ".mkv";
        break;
      case 2:
        p = "Anime/[Grp] " + t + " - " + std::to_string(100 + rng() % 900) + " [1080p].mkv";
        break;
      case 3:
        p = "Movies/" + t + " (" + y + ")/Extras/Interview " + std::to_string(rng() % 9) + ".mkv";
        break;
      case 4:
        // Backslashes give the reader Windows-style separators as well.
        p = "Shows\\" + t + "\\Specials\\" + std::to_string(1 + rng() % 20) + " - Special.mp4";
        break;
      case 5:
        p = t + " (" + y + ") {edition-Director's Cut} [tmdb-" + std::to_string(rng() % 99999) + "].mkv";
        break;
      default:
        p = "Shows/" + t + "/" + t + " " + std::to_string(1 + rng() % 5) + "x" + std::to_string(10 + rng() % 20) +
            " Pilot.mkv";
    }
    out.push_back(std::move(p));
  }
  return out;
}

void BM_ReleaseParse(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; static
  // builds the list once, and outside the timed loop.
  static const auto names = releaseNames();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(release::parse(names[i]));
    // Wrapping by comparison keeps a division out of the timed loop.
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReleaseParse);

void BM_ReleaseMatches(benchmark::State& state) {
  static const auto names = releaseNames();
  // Parsing is done once before timing, so the loop measures matches() alone. The 1000 must not
  // exceed kNames, as names[i] is unchecked.
  static const auto parsed = [] {
    std::vector<release::Release> v;
    for (size_t i = 0; i < 1000; ++i) v.push_back(release::parse(names[i]));
    return v;
  }();
  const std::vector<std::string> wanted{"The Long Road (2019)", "Long Road"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(release::matches(wanted, 2019, parsed[i]));
    if (++i == parsed.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ReleaseMatches);

void BM_MetaParse(benchmark::State& state) {
  static const auto paths = mediaPaths();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(meta::parse(paths[i], 2026));
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_MetaParse);

void BM_MetaNormalize(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    // The titles are C strings, so any conversion the call needs is timed too.
    benchmark::DoNotOptimize(meta::normalize(kTitles[i]));
    if (++i == kTitles.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_MetaNormalize);

// Whole lists, one pass each: names per second over the 100,000.
void BM_ReleaseParseList(benchmark::State& state) {
  static const auto names = releaseNames();
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(release::parse(n));
  // One iteration is a whole pass, so the count is multiplied by the list's size to report names,
  // not passes.
  state.SetItemsProcessed(int64_t(state.iterations() * names.size()));
}
BENCHMARK(BM_ReleaseParseList)->Unit(benchmark::kMillisecond);

void BM_MetaParseList(benchmark::State& state) {
  static const auto paths = mediaPaths();
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(meta::parse(p, 2026));
  state.SetItemsProcessed(int64_t(state.iterations() * paths.size()));
}
BENCHMARK(BM_MetaParseList)->Unit(benchmark::kMillisecond);

// Long names built of every kind of piece (tags, numbers, brackets, dashes,
// separators, other scripts): the cost must grow in step with the length.
std::string longName(size_t bytes) {
  static const std::array<const char*, 16> pieces{
      "Title.", "1999.", "S01E02-", "[rarbg]", "(", ")", " - 01 ~ 03 ", "DTS-HD.MA.5.1.", "web dl ",
      "Тихий ", "第2季 ", "www.x.com ", "{edition-X}", "1.4GB ", "-GRP", "//\\"};
  // With the same seed each time, a shorter name is a prefix of a longer one, so sizes differ in
  // length and not in mixture.
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < bytes) s += pieces[rng() % pieces.size()];
  // Cuts the last piece's overshoot to reach the exact length; the cut may fall inside a
  // multi-byte character.
  s.resize(bytes);
  return s;
}

void BM_ReleaseParseLong(benchmark::State& state) {
  // Not static, since each size needs its own name; it is built before timing starts.
  const std::string name = longName(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(release::parse(name));
  // Gives the fit requested by Complexity() its N, the length in bytes.
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// Runs five sizes, 1024, 4096, 16384, 65536 and 262144 bytes. RangeMultiplier must come before
// Range, which uses it to work out the steps.
BENCHMARK(BM_ReleaseParseLong)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

void BM_MetaParseLong(benchmark::State& state) {
  const std::string path = longName(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(meta::parse(path, 2026));
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MetaParseLong)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

}  // namespace
