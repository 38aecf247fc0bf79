// Seek thumbnails taken from a whole file (a source played as it is, or an encoded media's
// best rendition): one ffmpeg run decodes keyframes only and writes one PNG per interval
// into the work folder's "trick", its log giving each picture's time; BuildTrickplay then
// packs them into "trick.pack" of the work folder. The video chip is tried first when the
// machine has one for the codec; its failure is warned once per codec and range (per App)
// and the processor makes them.
//
// Threads: any task; the warned set is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "norm/caps.h"
#include "norm/trick.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;

// What thumbnails are taken from.
struct TrickSource {
  std::string path;
  std::string codec;
  std::string dynamic;  // from Describe; empty when that fails
  int64_t stream = 0;
  int64_t width = 0, height = 0;
  double peak = 0;
  double duration = 0;
};
TrickSource trickSourceOf(const std::string& path, const ff::Probe& probe, const ff::Stream& video);

struct TrickPack {
  norm::TrickMeta meta;
  std::string path;
};
using TrickProgress = std::function<void(double)>;

// The tile width: the source's width from 1 to 767, else 768.
int64_t trickTileWidth(int64_t width);


// The chip first when TrickArgs gives it any arguments, then the processor.
base::Result<TrickPack> directThumbnails(const base::Context& ctx, App& app, int64_t interval,
                                         const std::string& workDir, const TrickProgress& progress,
                                         const TrickSource& src);
// One attempt; caps may be null.
base::Result<TrickPack> directThumbnailsWith(const base::Context& ctx, App& app, int64_t interval,
                                             const std::string& workDir, bool hw, const TrickProgress& progress,
                                             const TrickSource& src);

// What the run's log says: the frame times by frame number (empty when a frame number does
// not fit the count read) and the last three other lines. Lines are cut at 1 MiB.
struct TrickLog {
  std::vector<double> times;
  size_t read = 0;  // frame times read
  std::vector<std::string> tail;
};
class TrickLogReader {
 public:
  static constexpr size_t kLine = 1 << 20;
  explicit TrickLogReader(double duration, TrickProgress progress) : duration_(duration), progress_(std::move(progress)) {}
  void write(std::string_view b);
  // The last line without its end, then the result.
  TrickLog finish();

 private:
  void line(std::string_view l);
  double duration_;
  TrickProgress progress_;
  std::string cur_;
  bool cut_ = false;
  std::vector<std::pair<int64_t, double>> frames_;
  std::vector<std::string> tail_;
};

// The video rendition to take thumbnails from: SDR first; then one at least 768 wide over a
// narrower one; of two that wide the narrower, of two narrower the wider; the earlier on a tie.
std::optional<StemRow> thumbsRendition(const std::vector<StemRow>& stems);

}  // namespace brindel::server
