/*
 * Works out which ffmpeg bitstream filter, if any, would write missing colour tags into a file's
 * video, and puts it ahead of the file's input. colorFix() goes from the cache to a candidate,
 * taken from the stored probe or from ffprobe, then to a trial copy through ffmpeg, and caches the
 * answer if it is final. noteColorFix() fills the same cache from a probe just made. The cache,
 * the running trials and the answer on input filters live in the ColorState of the Tools, each
 * under a mutex of its own.
 */
#include "ff/color.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/chan.h"
#include "base/text.h"
#include "ff/tools.h"

namespace brindel::ff {

namespace color_impl {

struct Code {
  std::string_view name;
  int code;
};
// The code numbers the metadata filters take for each tag name; a name missing here makes
// ColorTags::valid() false.
constexpr Code kTransfers[] = {{"bt709", 1}, {"smpte2084", 16}, {"arib-std-b67", 18}};
constexpr Code kPrimaries[] = {{"bt709", 1}, {"bt2020", 9}};
constexpr Code kMatrices[] = {{"bt709", 1}, {"bt2020nc", 9}};

template <size_t N>
std::optional<int> codeOf(const Code (&table)[N], std::string_view name) {
  for (auto& c : table) {
    if (c.name == name) return c.code;
  }
  return std::nullopt;
}

struct Filter {
  std::string_view codec, pq, sdr;
};
// Ready filters for untagged video: pq writes bt2020 with smpte2084, sdr writes bt709 throughout;
// neither touches the range.
constexpr Filter kFilters[] = {
    {"hevc", "hevc_metadata=colour_primaries=9:transfer_characteristics=16:matrix_coefficients=9",
     "hevc_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1"},
    {"h264", "h264_metadata=colour_primaries=9:transfer_characteristics=16:matrix_coefficients=9",
     "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1"},
    {"av1", "av1_metadata=color_primaries=9:transfer_characteristics=16:matrix_coefficients=9",
     "av1_metadata=color_primaries=1:transfer_characteristics=1:matrix_coefficients=1"},
};

// A side-data member that must be a number; absent or anything else counts as 0.
double numberOr0(const SideData& sd, std::string_view key) {
  auto* v = sd.find(key);
  if (!v) return 0;
  if (auto* d = std::get_if<double>(v)) return *d;
  return 0;
}

constexpr std::string_view kDOVI = "DOVI configuration record";

// ---- the fix cache ----

struct FixKey {
  // Size and time stand for the version of a file, so a replaced file misses the cache and is
  // worked out anew.
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds
  bool operator<(const FixKey& o) const { return std::tie(path, size, mtime) < std::tie(o.path, o.size, o.mtime); }
};

// None for a missing file, a folder or a device. A time of 2 s and 500000000 ns becomes
// 2500000000.
std::optional<FixKey> keyOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FixKey{path, static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

constexpr size_t kCacheMax = 4096;

struct TryRun;

}  // namespace color_impl

// The colour repairs of one Tools: the fixes worked out, the checks under way and the
// stored-probe hook.
struct ColorState {
  std::mutex mu;  // fixes
  std::map<color_impl::FixKey, Fix> fixes;

  std::atomic<std::shared_ptr<const StoredProbe>> hook;

  std::mutex checksMu;
  std::map<std::string, std::shared_ptr<color_impl::TryRun>> running;

  // Whether the tools' ffmpeg takes input bitstream filters, for the path it was found for.
  std::mutex inputFiltersMu;
  std::optional<bool> inputFilters;
  std::string inputFiltersPath;
};

std::shared_ptr<ColorState> makeColorState() { return std::make_shared<ColorState>(); }

namespace color_impl {

ColorState& stateOf(const base::Context& ctx) { return toolsOf(ctx).color(); }

std::optional<Fix> cached(ColorState& c, const FixKey& k) {
  std::lock_guard lk(c.mu);
  auto it = c.fixes.find(k);
  if (it == c.fixes.end()) return std::nullopt;
  return it->second;
}

void store(ColorState& c, const FixKey& k, const Fix& f) {
  std::lock_guard lk(c.mu);
  // At 4096 entries the whole cache is emptied rather than one entry picked; dropped files are
  // just worked out again.
  if (c.fixes.size() >= kCacheMax) c.fixes.clear();
  c.fixes[k] = f;
}

// ---- the stored-probe hook ----

std::optional<Probe> storedProbe(ColorState& c, const FixKey& k) {
  // The loaded pointer keeps this hook alive for the call even if setStoredProbe() replaces it
  // meanwhile.
  auto h = c.hook.load();
  if (!h || !*h) return std::nullopt;
  return (*h)(k.path, k.size);
}

// ---- checks ----

// A fix and whether it is the final answer (worth caching), as opposed to one cut short
// by a time-out of the look-up or by the caller's context.
struct Outcome {
  Fix fix;
  bool final = true;
};

struct TryRun {
  base::Signal done;
  Fix fix;
  // Carries Outcome::final to the waiting callers, not whether the filter worked.
  bool ok = false;
};

constexpr auto kCheckLimit = std::chrono::seconds(20);

// A leading "./" keeps a name such as "-a.mkv" from being read as an option.
std::string inputArg(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return "./" + path;
}

// The answer already found for the current ffmpeg, without running anything.
std::optional<bool> peekInputFilters(const base::Context& ctx) {
  auto& tools = toolsOf(ctx);
  auto& f = tools.color();
  std::lock_guard lk(f.inputFiltersMu);
  if (f.inputFilters && f.inputFiltersPath == tools.ffmpeg()) return f.inputFilters;
  return std::nullopt;
}

// 30 s of the video stream copied through the filter and thrown away.
Outcome tryFix(const base::Context& ctx, const std::string& path, const Fix& fix) {
  auto works = inputFiltersWork(ctx);
  if (!works) return {{}, false};
  if (!*works) return {{}, true};
  auto [tctx, cancel] = base::withTimeout(ctx, kCheckLimit);
  // "-bsf:2" gives "2", the stream mapped below as "0:2".
  std::string index = fix[0].substr(5);  // after "-bsf:"
  Cmd cmd = command(tctx, ffmpegPath(ctx),
                    {"-hide_banner", "-nostdin", "-v", "error", fix[0], fix[1], "-i", inputArg(path), "-map",
                     "0:" + index, "-c", "copy", "-t", "30", "-f", "null", "-"});
  auto r = cmd.run();
  if (r) return {fix, true};
  // The caller's context is asked first: its end also ends tctx, and would otherwise pass for a
  // filter that ran until the limit.
  if (ctx.done()) return {{}, false};
  if (tctx.done()) return {fix, true};  // still copying at the limit: the filter is taken
  return {{}, true};
}

// Concurrent checks of one file and fix share one run.
Outcome applicable(const base::Context& ctx, const std::string& path, const Fix& fix) {
  std::string key = path;
  // A zero byte cannot occur in a path, so no path and fix run together into another pair's key.
  key += '\0';
  key += base::join(fix, " ");
  auto& c = stateOf(ctx);
  std::shared_ptr<TryRun> other, mine;
  {
    std::lock_guard lk(c.checksMu);
    auto it = c.running.find(key);
    if (it != c.running.end()) {
      other = it->second;
    } else {
      mine = std::make_shared<TryRun>();
      c.running.emplace(key, mine);
    }
  }
  if (mine) {
    Outcome o = tryFix(ctx, path, fix);  // outside the lock
    // Filled before done fires, as the waiting callers read these fields without the lock.
    mine->fix = o.fix;
    mine->ok = o.final;
    {
      std::lock_guard lk(c.checksMu);
      c.running.erase(key);
    }
    mine->done.fire();
    return o;
  }
  // Waits in turns of an hour until the shared run is over; a caller whose own context ends leaves
  // with an answer that is not final.
  while (!other->done.wait(ctx, std::chrono::hours(1))) {
    if (ctx.done()) return {{}, false};
  }
  return {other->fix, other->ok};
}

// Looks the stream up with ffprobe when no stored probe knows the file.
Outcome findColorFix(const base::Context& ctx, const std::string& path) {
  auto [tctx, cancel] = base::withTimeout(ctx, kCheckLimit);
  Cmd cmd = command(tctx, ffprobePath(ctx),
                    {"-v", "error", "-select_streams", "v", "-show_entries",
                     "stream=index,codec_name,codec_type,color_transfer,color_primaries,color_space,pix_fmt,"
                     "bits_per_raw_sample:stream_disposition=attached_pic:stream_side_data",
                     "-of", "json", inputArg(path)});
  auto out = cmd.output();
  // ffprobe failing by itself settles that there is no fix; failing for lack of time settles
  // nothing.
  if (!out.status) return {{}, !tctx.done()};
  auto p = parseProbe(out.text);
  if (!p) return {{}, true};
  const Stream* v = p->mainVideo();
  Fix fix = colorFixOf(v);
  // A fix that is not empty also means that v is not null.
  if (fix.empty()) return {{}, true};
  int64_t index = v->index;
  // The first frame may carry tags the stream lacks, so the fix is worked out again below and may
  // then be empty.
  bool read = fillFromFrame(tctx, path, index, *p);
  if (!read && tctx.done()) return {{}, false};
  return {colorFixOf(p->mainVideo()), true};
}

}  // namespace color_impl

// ---- ColorTags and stream facts ----

bool ColorTags::valid() const {
  using namespace color_impl;
  return codeOf(kTransfers, transfer) && codeOf(kPrimaries, primaries) && codeOf(kMatrices, matrix) &&
         (range == "tv" || range == "pc");
}

// The first Dolby Vision record decides: an id of 0, or none at all, with a matrix that is not
// bt2020 makes it true. untaggedSDR() leaves such streams out, so they are not tagged as bt709.
bool Stream::dvOnly() const {
  for (auto& sd : sideDataList) {
    if (sd.type() != color_impl::kDOVI) continue;
    return color_impl::numberOr0(sd, "dv_bl_signal_compatibility_id") == 0 && !colorSpace.starts_with("bt2020");
  }
  return false;
}

bool Stream::untaggedSDR() const {
  return unknown(colorTransfer) && unknown(colorPrimaries) && unknown(colorSpace) && !dvOnly();
}

// Profile 5 and level 6 give "dvh1.05.06", provided the compatibility id is 0 and the matrix is
// not bt2020; profile 8 needs an id of 1 or 6. A record that fits neither, or has no level, is
// passed over.
std::string Stream::dolbyVision() const {
  if (codecName != "hevc") return {};
  for (auto& sd : sideDataList) {
    if (sd.type() != color_impl::kDOVI) continue;
    double profile = color_impl::numberOr0(sd, "dv_profile");
    double level = color_impl::numberOr0(sd, "dv_level");
    double compat = color_impl::numberOr0(sd, "dv_bl_signal_compatibility_id");
    bool p5 = profile == 5 && compat == 0 && !colorSpace.starts_with("bt2020");
    bool p8 = profile == 8 && (compat == 1 || compat == 6);
    if (level > 0 && (p5 || p8)) {
      return fmt::format("dvh1.{:02d}.{:02d}", static_cast<int>(profile), static_cast<int>(level));
    }
  }
  return {};
}

// ---- fixes ----

Fix tagsBSF(const Stream& s, const ColorTags& tags) {
  using namespace color_impl;
  // A range other than "pc" is written as 0, and so is a tag name missing from the tables. For
  // h264 with bt709 tags and range "tv" the three codes are 1 and the full-range flag is 0.
  int range = tags.range == "pc" ? 1 : 0;
  int pri = codeOf(kPrimaries, tags.primaries).value_or(0);
  int trc = codeOf(kTransfers, tags.transfer).value_or(0);
  int mat = codeOf(kMatrices, tags.matrix).value_or(0);
  std::string filter;
  if (s.codecName == "av1") {
    filter = fmt::format("av1_metadata=color_primaries={}:transfer_characteristics={}:matrix_coefficients={}:color_range={}",
                         pri, trc, mat, range);
  } else if (s.codecName == "h264" || s.codecName == "hevc") {
    filter = fmt::format(
        "{}_metadata=colour_primaries={}:transfer_characteristics={}:matrix_coefficients={}:video_full_range_flag={}",
        s.codecName, pri, trc, mat, range);
  } else {
    return {};
  }
  return {fmt::format("-bsf:{}", s.index), std::move(filter)};
}

Fix colorFixOf(const Stream* s) {
  if (!s) return {};
  if (s->fix) return tagsBSF(*s, *s->fix);
  bool sdr = s->untaggedSDR();
  bool pq = !sdr && s->untaggedPQ();
  if (!sdr && !pq) return {};
  for (auto& f : color_impl::kFilters) {
    if (f.codec == s->codecName) return {fmt::format("-bsf:{}", s->index), std::string(sdr ? f.sdr : f.pq)};
  }
  return {};
}

std::optional<bool> inputFiltersWork(const base::Context& ctx) {
  auto& tools = toolsOf(ctx);
  auto& f = tools.color();
  // Held through the test run, so callers arriving together wait for one run and, unless it was
  // cut short, then find its answer.
  std::lock_guard lk(f.inputFiltersMu);
  std::string path = tools.ffmpeg();
  if (f.inputFilters && f.inputFiltersPath == path) return f.inputFilters;
  auto [tctx, cancel] = base::withTimeout(ctx, color_impl::kCheckLimit);
  Cmd cmd(tctx, path,
          {"-hide_banner", "-nostdin", "-v", "error", "-bsf:v", "null", "-f", "lavfi", "-i", "color=s=16x16:d=0.04",
           "-f", "null", "-"});
  auto r = cmd.run();
  // A run cut short proves nothing, so nothing is kept and the next call tests again.
  if (!r && tctx.done()) return std::nullopt;
  f.inputFilters = r.has_value();
  f.inputFiltersPath = path;
  return f.inputFilters;
}

Fix colorFix(const base::Context& ctx, const std::string& path) {
  using namespace color_impl;
  auto key = keyOf(path);
  if (!key) return {};
  auto& state = stateOf(ctx);
  if (auto c = cached(state, *key)) return *c;
  // Only a kept "no" matches: an optional without a value is not equal to false, and the work goes
  // on.
  if (peekInputFilters(ctx) == false) return {};  // this ffmpeg takes no repair at all
  Outcome cand;
  if (auto stored = storedProbe(state, *key)) {
    cand = {colorFixOf(stored->mainVideo()), true};
  } else {
    cand = findColorFix(ctx, path);
  }
  if (!cand.fix.empty()) cand = applicable(ctx, path, cand.fix);
  // The key was taken before the work, so a file changed meanwhile does not match what is stored
  // here.
  if (cand.final) store(state, *key, cand.fix);
  return cand.fix;
}

void noteColorFix(const base::Context& ctx, const std::string& path, const Probe& fresh) {
  using namespace color_impl;
  auto key = keyOf(path);
  if (!key) return;
  auto& state = stateOf(ctx);
  const Stream* s = fresh.mainVideo();
  auto stored = storedProbe(state, *key);
  if (stored) {
    // A stored stream replaces the fresh one only when it carries the administrator's tags.
    if (const Stream* sv = stored->mainVideo(); sv && sv->fix) s = sv;
  }
  Fix fix = colorFixOf(s);
  if (!fix.empty()) {
    auto o = applicable(ctx, path, fix);
    if (!o.final) return;
    fix = o.fix;
  }
  store(state, *key, fix);
}

std::vector<std::string> withColorFix(const base::Context& ctx, std::vector<std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 2);
  size_t lastInput = 0;  // where the arguments of the current input begin in out
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-i" && i + 1 < args.size()) {
      bool given = false;
      // Only options since the previous "-i" belong to this input. In "-i a -i b" the search for b
      // starts at a's path, so a fix put ahead of a does not count for b.
      for (size_t j = lastInput; j < out.size(); ++j) {
        if (out[j].starts_with("-bsf")) {
          given = true;
          break;
        }
      }
      if (!given) {
        Fix f = colorFix(ctx, args[i + 1]);
        out.insert(out.end(), f.begin(), f.end());
      }
      out.push_back(args[i]);
      lastInput = out.size();
      continue;
    }
    out.push_back(std::move(args[i]));
  }
  return out;
}

void forgetColorFixes(Tools& tools) {
  auto& c = tools.color();
  std::lock_guard lk(c.mu);
  c.fixes.clear();
}

void setStoredProbe(Tools& tools, StoredProbe h) {
  tools.color().hook.store(h ? std::make_shared<const StoredProbe>(std::move(h)) : nullptr);
}

}  // namespace brindel::ff
