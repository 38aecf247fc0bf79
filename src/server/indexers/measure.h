// The measured quality of copies: what ffprobe said of a copy's file when it was probed, and
// what its file name says, as one record (Measured) comparable with a release under a quality
// profile; its line for the log; what a copy lacks against a profile's cut-offs; and the
// one-time catch-up that re-probes PQ files so that HDR10+ copies are told from HDR10 ones.
//
// The measures are kept per App by fingerprint, each valid while the media row's relative
// path, width, height, duration and source size stay as they were; a stored probe that changes
// without those (a re-probe) must be followed by forgetMeasures.
//
// Threads: any. measureFiles, sharedMeasures, RowMeasures (each used by one thread),
// forgetMeasures and cutoffLacks may run at once;
// nothing is locked across the database reads. measureFiles' callers get their own copies,
// sharedMeasures' callers the kept measures themselves, const.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "base/json_fwd.h"
#include "server/indexers/quality.h"

namespace brindel::server {

class App;

// The measured quality of one copy. Its JSON has the members in this order; source, group
// and name are left out when empty; a list that is absent is null, one present but empty [].
// A copy of a Measured keeps present-but-empty lists present.
struct Measured {
  int64_t height = 0;                             // height
  int64_t width = 0;                              // width
  int64_t hdr = 0;                                // hdr: 0 SDR, 1 HLG, 2 HDR10, 3 HDR10+, 4 Dolby Vision
  std::string codec;                              // codec: a profile codec name, or ""
  std::optional<std::vector<std::string>> audio;  // audio: a base language per audio stream ("und")
  int64_t sound = 0;                              // sound: the highest sound rank
  int64_t chans = 0;                              // channels: the highest channel count
  int64_t kbps = 0;                               // kbps
  std::optional<std::vector<std::string>> sounds; // sounds: distinct formats by first appearance
  std::optional<std::vector<std::string>> subs;   // subs: distinct languages of subtitles not forced
  double seconds = 0;                             // seconds
  std::string source;                             // source, from the file name
  std::string group;                              // group, from the file name
  std::string name;                               // name: the file's base name
  bool operator==(const Measured&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Measured& m);
void from_json(const nlohmann::ordered_json& j, Measured& m);

// The dynamic-range codes.
inline constexpr int64_t kHDRNone = 0, kHDRHLG = 1, kHDR10 = 2, kHDR10Plus = 3, kHDRDolbyVision = 4;
// The code of an HDR name ("hlg", "hdr10", "hdr10plus", "dv"); 0 for any other.
int64_t hdrCode(std::string_view name);
// The HDR name of a code for a release's list (none for 0 and unknown codes).
std::string_view hdrNameOf(int64_t code);
// The name a person reads: "SDR", "HLG", "HDR10", "HDR10+", "Dolby Vision"; "" outside 0 to 4.
std::string_view hdrLabel(int64_t code);

// One file's measure from its media row (relative path, width, height, duration), its source
// size in bytes and its stored probe; none when the probe does not decode. Pure.
std::optional<Measured> measureProbe(std::string_view rel, int64_t width, int64_t height, int64_t size,
                                     std::string_view probe, double seconds);
// The measures of the media by id (at most two queries whatever the number of ids), each the
// caller's own copy. A media that does not exist, has no stored probe or one that does not
// decode is absent. The map is sorted by id in one block: a library's measures are copied
// into it with no node of their own.
using MeasuredMap = boost::container::flat_map<int64_t, Measured>;
MeasuredMap measureFiles(App& app, const std::vector<int64_t>& media);
// The same measures as the cache keeps them, shared instead of copied: never changed, they stay
// valid as long as the caller holds them, whatever the cache does meanwhile.
using SharedMeasures = std::unordered_map<int64_t, std::shared_ptr<const Measured>>;
SharedMeasures sharedMeasures(App& app, const std::vector<int64_t>& media);
// Measures of media rows that the caller's own query read (so no query of the media rows is
// made): each row's fingerprint, relative path, width, height and duration given to add(), then
// finish() reads the source sizes of the rows whose kept measure does not stand on those facts
// alone (one query, none when every kept size is known to hold), measures those whose kept
// measure no longer stands (one query of their probes whatever their number) and keeps what
// it measured. A kept size holds while no write to source_files came since it was read. A row
// given twice is measured once. Each place then holds the measure as the cache keeps it
// (shared, never changed), or none when the row's probe is absent or does not decode. Made
// before the caller's query; used by one thread.
class RowMeasures {
 public:
  explicit RowMeasures(App& app);
  // The row's place, whose measure is the kept one at once when it stands.
  size_t add(std::string_view fp, std::string_view rel, int64_t width, int64_t height, double seconds);
  void finish();
  const std::shared_ptr<const Measured>& operator[](size_t at) const { return got_[at]; }

  // A media row as measuring reads it; `id` names it to the caller (here: its place).
  struct Row {
    int64_t id = 0;
    std::string fp, rel;
    int64_t w = 0, h = 0;
    double dur = 0;
    int64_t size = 0;
  };

 private:
  App& app_;
  uint64_t sizesFrom_;  // the writes to source_files before the caller's query
  std::vector<std::shared_ptr<const Measured>> got_;
  std::vector<Row> missing_;
};
// One line for the log: "1080p HDR10 ? h265 8000 kb/s, audio en+fr (sound 3, 6 channels), 120 min".
std::string describeMeasured(const Measured& m);
// What the copy lacks against the profile's cut-offs, in this order: "res:<enough_res>",
// "hdr", "source:<enough_source>", "langs:all" or "langs:original"; none when it is enough.
// The original language may be any tag; only its base counts.
std::vector<std::string> cutoffLacks(const Measured& m, const QualityProfile& p, std::string_view original);
// Drops the kept measure of the fingerprint, so that the next measureFiles measures it again.
void forgetMeasures(App& app, std::string_view fp);
// The start-up catch-up "HDR10+": every PQ file probed again once, its stored probe replaced
// when the new one finds HDR10+ metadata; marked done only by a sweep that reached its end
// before the server stopped.
void probeHDR10Plus(App& app);

// What a title wants of its copies: its profile and its original language ("" when unknown).
struct CopyWants {
  QualityProfile p;
  std::string original;
};
CopyWants wantsOf(App& app, int64_t work);
// The values of the copy's rank vector under the wants, in order; compared element by
// element, larger is better.
std::vector<int64_t> copyRank(const Measured& m, const CopyWants& w);

// Fills the seams that the copies' choice (copyRank), the pipeline (forgetMeasures) and the
// setup (householdLangs) leave for the quality profiles and the measures.
void installQuality(App& app);

}  // namespace brindel::server
