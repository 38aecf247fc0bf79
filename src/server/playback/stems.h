// The stored renditions of a media (stems) as playback and the pipeline read and write them.
// Every reader of a media's stems goes through queryStems into stemRow. The fragment index of
// a stem (the byte ranges of its fragments) is kept compressed in stem_idx apart from the
// stem's row, so that scanning stems never reads the large documents: queryStems brings only
// the small pack headers of seek-thumbnail stems, and stemIndex reads and parses an MP4 index
// when it is needed, keeping at most 512 parsed indexes in the App's cache.
//
// A play request finds the stem it asks for (its row and absolute path) in a second cache,
// so that the pieces of a live playback read no database; only the first request of a stem
// reads its row and its store's folder.
//
// Threads: every function may be called from any task. The caches take one lock per call;
// whoever replaces, moves or deletes stems forgets them (forgetStems, forgetStem) after the
// rows changed and before any file goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "mp4/index.h"
#include "server/core/memo.h"
#include "server/library/storednames.h"

namespace brindel::server {

class App;

// One stem as read.
struct StemRow {
  int64_t id = 0;
  int64_t media = 0;
  std::string kind;  // "video", "audio", "sub", "trick" or "original"
  int pass = 0;
  int64_t storeID = 0;
  std::string path;  // relative to the store's root, "/"-separated
  int64_t size = 0;
  std::string codec;  // codec string, or the subtitle kind
  std::string lang;
  int W = 0, H = 0;
  int channels = 0;
  std::string dynamic;
  int64_t peak = 0, avg = 0;  // bits per second
  StemInfo info;
  std::string idx;  // the pack header of a trick stem; empty for every other kind
  bool hasIdx = false;
  double vmaf = 0, vmafDisplay = 0;
  std::string origin;   // "source", "external" or "offline"
  std::string profile;  // "name@version"; empty when none
  int64_t extSub = 0;
};

// A stem with its absolute path.
struct StemFile {
  StemRow row;
  std::string path;
};

// A stem as a play request found it, with its store's folder and the last time the store's
// use was noted (monotonic nanoseconds), which the requests renew at most once a second.
struct PlacedStem {
  StemFile file;
  std::string root;
  mutable std::atomic<int64_t> noted{0};
};

// The stems play requests found, by stem id: at most kMax, emptied when full. An entry is
// kept only when no forget ran between the read of its rows and keep (the generation taken
// before the read), so a row read before a change never outlives the change's forget.
class StemPlaces {
 public:
  static constexpr size_t kMax = 4096;
  std::shared_ptr<const PlacedStem> find(int64_t stem) const;
  uint64_t generation() const;
  void keep(uint64_t gen, std::shared_ptr<const PlacedStem> p);
  void forget(int64_t stem);
  void forgetAll();

 private:
  mutable base::ReadMostlyMutex mu_;  // read by every media request
  std::unordered_map<int64_t, std::shared_ptr<const PlacedStem>> m_;
  uint64_t gen_ = 0;
};

// A stem file held open for the requests of live play sessions: the descriptor with the
// size and modification time read when it was opened; closed when the last holder lets go.
struct OpenStemFile {
  std::string path;
  int fd = -1;
  int64_t size = 0;
  base::SysTime mod{};
  OpenStemFile() = default;
  OpenStemFile(const OpenStemFile&) = delete;
  OpenStemFile& operator=(const OpenStemFile&) = delete;
  ~OpenStemFile();
};

// The parsed indexes, the places of stems and the open stem files kept by stem id
// (App::stemIdx). The files are few (the stems players are fetching now) and go with the
// places when stems change (forgetStems, forgetStem).
struct StemsState {
  Capped<int64_t, std::shared_ptr<const mp4::Index>> idx{512};
  StemPlaces places;
  Capped<int64_t, std::shared_ptr<const OpenStemFile>> files{64};
};
// Makes the App's stem caches and gives the library's change hooks their forget
// (after installTitleFiles).
void installStems(App& app);

// The stems the clause selects: a WHERE condition with its ORDER BY written by the caller
// over `stems` (and `x`, its stem_idx row), such as "WHERE media_id = ? ORDER BY pass,
// stems.id". A failed read is logged and gives what was read; a row that does not scan or
// whose info does not decode is kept with what could be read.
std::vector<StemRow> queryStemsArgs(App& app, std::string_view clause, db::Args args,
                                    std::source_location loc = std::source_location::current());
template <class... A>
std::vector<StemRow> queryStems(App& app, std::string_view clause, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return queryStemsArgs(app, clause, db::Args(v, sizeof...(A)));
}

// A stem's index is stored by setStemIdx (library/storednames.h).

// The stem's parsed index: from the cache, else from the row's Idx or its stem_idx row. The
// error "index missing" without a row, with a text that does not decode or with an init size
// of 0; nothing is cached then, so a later call reads again.
base::Result<std::shared_ptr<const mp4::Index>> stemIndex(App& app, const StemRow& s);
// Empties the stem caches (stems replaced, moved or deleted); one stem's entries alone.
// Called after the rows changed and before the files go.
void forgetStems(App& app);
void forgetStem(App& app, int64_t stemId);

// "h264" (avc…), "hevc" (hvc…, hev…), "av1" (av01…), "aac" (mp4a…), "eac3" (ec-3, ac-3);
// any other codec string stands for itself.
std::string codecFamily(std::string_view codec);

// The ids of the video stems of origin "source" for which the list (one media's stems)
// holds another source video stem of a strictly higher pass with the same profile, height,
// dynamic range and codec family. Stems of other origins never supersede and are never
// superseded.
std::set<int64_t> superseded(const std::vector<StemRow>& stems);

}  // namespace brindel::server
