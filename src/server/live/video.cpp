/*
 * Makes converted video on the fly through ffmpeg runs that each cover a stretch of segments.
 * videoRunFor joins a run that will soon reach the segment or plans and launches a new one, whose
 * reading task works with the piece cache under the rendition's keys. Runs are listed per
 * rendition under runsMu, and videoPlayers, under playersMu, remembers the run each playback last
 * took; the two locks are never held together. Room for a new run comes from spareRoom, which
 * stops runs left unread, while videoSweep clears out finished and unread ones every time it is
 * called.
 */
#include "server/live/detail/video.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/crash.h"
#include "base/shorttext.h"
#include "base/text.h"
#include "console/console.h"
#include "ff/color.h"
#include "ff/tools.h"
#include "http/api.h"
#include "norm/caps.h"
#include "norm/live.h"
#include "server/core/app.h"
#include "server/direct/serve.h"
#include "server/direct/ladder.h"
#include "server/live/detail/output.h"
#include "server/live/places.h"
#include "server/live/detail/sound.h"
#include "server/live/state.h"

namespace brindel::server {

namespace {

constexpr auto kRoomWait = std::chrono::seconds(8);
constexpr auto kRoomRetry = std::chrono::milliseconds(200);
constexpr auto kSweepUnread = std::chrono::seconds(15);
constexpr auto kSpareAfter = std::chrono::seconds(5);
constexpr auto kPlayersShown = std::chrono::seconds(20);
constexpr int64_t kReuseAhead = 3;

std::string bold(const std::string& label) { return label.empty() ? label : "\x1b[1m" + label + "\x1b[0m"; }

// Waits d on the App's clock, or until the context ends (false).
bool pause(App& app, const base::Context& ctx, base::Duration d) {
  // The callback shares ownership of the signal, so it may still fire after this function has
  // returned.
  auto sig = std::make_shared<base::Signal>();
  auto timer = app.clock->afterFunc(d, [sig] { sig->fire(); });
  while (!sig->fired()) {
    if (ctx.done()) {
      timer->stop();
      return false;
    }
    sig->wait(ctx, std::chrono::seconds(1));
  }
  return true;
}

}  // namespace

// An empty name gives the prefix alone, which serves as the run key. Media 7, stream -1002 and a
// 720 rung at 3000 kbps in h264 give "7/-1002/720.3000.h264/4" for segment 4, so a rung with other
// values does not meet old pieces.
PieceKeyFn livePieceKeys(int64_t media, int64_t stem, const norm::Rung& rung) {
  std::string head = fmt::format("{}/{}/{}.{}.{}/", media, stem, rung.height, rung.maxKbps, rung.codec);
  return [head](std::string_view name) { return head + std::string(name); };
}

// Plans segments from up to, not including, until. Only the lower bounds are checked here: the
// caller must keep until within the number of segments.
base::Result<VideoPlan> planVideoRun(App& app, const std::string& src, const DirectInfo& cut, bool hdr, int64_t from,
                                     int64_t until, const norm::Rung& rung) {
  const int64_t n = static_cast<int64_t>(cut.starts.size());
  if (from < 0 || from >= n || until <= from) return base::failf("segments {} to {} are not in the file", from, until);
  const DirectTrack& v = cut.video;
  const auto size = norm::liveSize(rung, v.W, v.H);
  auto caps = app.caps.load();
  const std::string luts = (std::filesystem::path(app.cfg.dataDir) / "luts").string();
  auto lp = norm::liveArgs(caps.get(), rung, std::max(cut.fps, 1.0), cut.peak, v.H, size.width, size.height,
                           decoderName(v), cut.scan, v.dynamic, luts, hdr);
  if (!lp) return base::fail(lp.error());
  if (!lp->possible) return base::failf("no hardware encoder for {}", rung.codec);
  const norm::Args encoder = liveOf(app).encoderArgs ? liveOf(app).encoderArgs(lp->encoder) : lp->encoder;

  const double start = cut.starts[from];
  // until may equal the number of segments, one past the end of starts, so segmentStart has to
  // give the end.
  const double end = segmentStart(cut, static_cast<size_t>(until));
  std::vector<std::string> keys;
  // Times count from the run's start, because the seek before "-i" makes the output begin at zero.
  // With starts 0, 6, 12, 18 and a run from segment 1 to the end, the list is "6.000,12.000". The
  // run's own first frame is a key frame anyway and is left out.
  for (int64_t k = from + 1; k < until; ++k) keys.push_back(fmt::format("{:.3f}", cut.starts[k] - start));

  VideoPlan p;
  p.height = size.height;
  p.start = start;
  auto& a = p.args;
  a = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  a.insert(a.end(), lp->input.begin(), lp->input.end());
  a.insert(a.end(), {"-ss", fmt::format("{:.6f}", start), "-i", src, "-t", fmt::format("{:.6f}", end - start)});
  a.insert(a.end(), {"-map", fmt::format("0:{}", v.stream), "-an", "-sn", "-dn"});
  a.insert(a.end(), {"-vf", lp->filter});
  a.insert(a.end(), {"-map_chapters", "-1", "-map_metadata", "-1"});
  a.insert(a.end(), encoder.begin(), encoder.end());
  // A very long group keeps the encoder from adding regular key frames of its own between the
  // forced ones.
  a.insert(a.end(), {"-g", "100000"});
  // Both encoder families need their own spelling of the option that turns forced key frames into
  // IDR frames, at which decoding can begin without earlier segments.
  for (size_t i = 0; i + 1 < encoder.size(); ++i) {
    if (encoder[i] != "-c:v") continue;
    const std::string_view e = encoder[i + 1];
    if (e.ends_with("_qsv")) a.insert(a.end(), {"-forced_idr", "1"});
    else if (e.ends_with("_nvenc")) a.insert(a.end(), {"-forced-idr", "1"});
  }
  if (!keys.empty()) {
    std::string joined;
    for (auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
    a.insert(a.end(), {"-force_key_frames", joined});
  }
  // With empty_moov the header comes out before any frame, and nothing has to be rewritten
  // afterwards, which a pipe would not allow. The fragment duration is in microseconds, so 1 s.
  a.insert(a.end(), {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
                     "1000000", "pipe:1"});
  return p;
}

std::shared_ptr<VideoRun> newVideoRun(App& app, const std::string& label, std::shared_ptr<const DirectInfo> cut,
                                      bool hdr, const PieceKeyFn& keys, int64_t from, int64_t until,
                                      const norm::Rung& rung, int height, double start) {
  auto r = std::make_shared<VideoRun>();
  // Still valid after the cut is moved below: the run then owns the same object.
  const DirectTrack& v = cut->video;
  r->key = keys("");
  r->label = label;
  r->height = height;
  r->hdr = hdr;
  r->cut = std::move(cut);
  r->from = from;
  r->until = until;
  // Segments below `next` count as made, which is what videoRunAt relies on.
  r->next = from;
  r->cur = -1;
  r->what = fmt::format("{}: {}p from {}", label, height, base::clockOf(start));
  LiveSide src{v.source.empty() ? v.codec : v.source, v.H, v.dynamic.empty() ? "sdr" : v.dynamic, v.kbps, 0};
  LiveSide dst{hdr ? "hevc" : rung.codec, height, hdr ? (v.dynamic.empty() ? "sdr" : v.dynamic) : "sdr",
               rung.maxKbps, 0};
  startRun(*r, app, from, std::move(src), std::move(dst));
  return r;
}

base::Result<void> launch(App& app, const std::shared_ptr<VideoRun>& run, const std::string& src,
                          const PieceKeyFn& keys, const VideoPlan& plan) {
  auto cmd = std::make_shared<ff::Cmd>(ff::command(run->ctx, ff::ffmpegPath(run->ctx), plan.args));
  auto pipe = cmd->stdoutPipe();
  // The run is already listed, so it must be ended with the error for its waiting requests to
  // wake.
  auto fail = [&](const base::Error& e) -> base::Result<void> {
    run->cancel();
    end(*run, e);
    return base::fail(e);
  };
  if (!pipe) return fail(pipe.error());
  auto tail = std::make_shared<ff::Tail>();
  cmd->standardErr = tail->writer();
  if (auto r = cmd->start(); !r) return fail(r.error());
  const std::string head = fmt::format("{}: {}p on the fly from {}", bold(run->label), plan.height, base::clockOf(plan.start));
  console::infof("{}", head);
  (void)src;
  auto cache = directOfApp(app).pieces;
  app.wg.go("video on the fly", [run, cmd, pipe = *pipe, tail, cache, keys, head] {
    std::optional<base::Error> err;
    try {
      BoxReader in([pipe](char* b, size_t n) { return pipe->read(b, n); });
      auto r = read(*run, in, *cache, keys);
      // Read before the cancel below, which would make every reading error look like a stop asked
      // for and keep it out of the log.
      const bool ended = run->ctx.done();
      if (!r) {
        err = r.error();
        run->cancel();
      }
      auto w = cmd->wait();
      // ffmpeg's exit status is an error only if the reading succeeded and the run was not being
      // stopped.
      if (!w && r && !ended) err = base::Error(fmt::format("{}: {}", w.error().message(), base::trimSpace(tail->string())));
      if (err && !ended) console::warnf("{}: {}", head, err->message());
    } catch (...) {
      base::logCrash("video on the fly");
      if (!err) err = base::Error("the reading task failed");
    }
    end(*run, err);
    run->cancel();
  });
  return {};
}

// The caller holds runsMu. For a run over segments 10 to 39 with next at 15, segment 18 joins it
// and 19 does not; segment 12 joins only while its piece is still kept, as the run will not make
// it again.
std::shared_ptr<VideoRun> videoRunAt(App& app, const std::string& runKey, const PieceKeyFn& keys, int64_t s) {
  auto& st = liveOf(app);
  auto it = st.videoRuns.find(runKey);
  if (it == st.videoRuns.end()) return nullptr;
  auto& cache = *directOfApp(app).pieces;
  for (const auto& r : it->second) {
    bool below = false;
    {
      std::lock_guard lk(r->mu);
      if (r->err || r->done || r->stopped || s < r->from || s >= r->until || s > r->next + kReuseAhead) continue;
      below = s < r->next;
    }
    // Asked after the run's mu is released, since the cache's lock may not be taken under it.
    if (below && !cache.liveHas(keys(std::to_string(s)))) continue;
    return r;
  }
  return nullptr;
}

// Three outcomes: a run to read from, NoRoom, which is worth another try, or an error, which is
// final.
std::variant<std::shared_ptr<VideoRun>, NoRoom, base::Error> videoRunNow(App& app, const std::string& label,
                                                                          const std::string& src,
                                                                          std::shared_ptr<const DirectInfo> cut,
                                                                          bool hdr, const PieceKeyFn& keys, int64_t s,
                                                                          const norm::Rung& rung, int64_t span) {
  auto& st = liveOf(app);
  const std::string runKey = keys("");
  {
    std::lock_guard lk(st.runsMu);
    if (auto r = videoRunAt(app, runKey, keys, s)) return r;
  }
  // The run is cut off at the end of the file: segment 98 with a span of 10 in a file of 100 gives
  // 98 and 99.
  const int64_t until = std::min<int64_t>(s + span, static_cast<int64_t>(cut->starts.size()));
  auto plan = planVideoRun(app, src, *cut, hdr, s, until, rung);
  if (!plan) return plan.error();
  const int64_t max = liveSettings(app).max;
  std::shared_ptr<VideoRun> run;
  {
    std::lock_guard lk(st.runsMu);
    // Planning was done without runsMu, so another request may have started a fitting run
    // meanwhile; without this second look there could be two for the same stretch.
    if (auto r = videoRunAt(app, runKey, keys, s)) return r;
    // With a max of 2 this passes 3: two active runs leave room for a third, and only with three
    // active must one be stopped first.
    if (!spareRoom(app, max + 1)) return NoRoom{};
    run = newVideoRun(app, label, cut, hdr, keys, s, until, rung, plan->height, plan->start);
    st.videoRuns[runKey].push_back(run);
  }
  // Started without runsMu, so other requests can find and join the run before ffmpeg is up.
  if (auto r = launch(app, run, src, keys, *plan); !r) return r.error();
  return run;
}

base::Result<std::shared_ptr<VideoRun>> videoRunFor(const base::Context& ctx, App& app, const std::string& label,
                                                    const std::string& src, std::shared_ptr<const DirectInfo> cut,
                                                    bool hdr, const norm::Rung& rung, const PieceKeyFn& keys,
                                                    int64_t s, int64_t span) {
  (void)ff::colorFix(app.ctx, src);
  const auto deadline = app.clock->mono() + kRoomWait;
  for (;;) {
    auto got = videoRunNow(app, label, src, cut, hdr, keys, s, rung, span);
    if (auto* r = std::get_if<std::shared_ptr<VideoRun>>(&got)) return *r;
    if (auto* e = std::get_if<base::Error>(&got)) return base::fail(*e);
    // Checked after an attempt, so at least one is made; further ones follow every 200 ms for
    // about 8 s before the 503.
    if (app.clock->mono() >= deadline)
      return base::fail(http::errStatus(503, "the server is converting as many videos as it can"));
    if (!pause(app, ctx, kRoomRetry)) return base::fail(endedOf(ctx));
  }
}

void videoSweep(App& app) {
  auto& st = liveOf(app);
  std::vector<std::shared_ptr<VideoRun>> dropped;
  {
    std::lock_guard lk(st.runsMu);
    for (auto it = st.videoRuns.begin(); it != st.videoRuns.end();) {
      std::vector<std::shared_ptr<VideoRun>> kept;
      for (auto& r : it->second) {
        std::lock_guard rl(r->mu);
        // Unlike a sound run, a finished video run goes at once: it has no file of its own that
        // requests read from.
        if (r->done || unread(*r, kSweepUnread)) {
          stop(*r, unreadWhy(*r));
          dropped.push_back(r);
        } else {
          kept.push_back(r);
        }
      }
      if (kept.empty()) it = st.videoRuns.erase(it);
      else (it++)->second = std::move(kept);
    }
  }
  if (dropped.empty()) return;
  // Taken only after runsMu is free, as the two share a rank. Entries are matched by run, so a
  // playback that has already moved to another run keeps its entry.
  std::lock_guard lk(st.playersMu);
  for (auto it = st.videoPlayers.begin(); it != st.videoPlayers.end();) {
    if (std::find(dropped.begin(), dropped.end(), it->second) != dropped.end()) it = st.videoPlayers.erase(it);
    else ++it;
  }
}

std::vector<std::shared_ptr<VideoRun>> runsOf(App& app, int64_t p) {
  auto& st = liveOf(app);
  std::lock_guard lk(st.runsMu);
  return playersOn(st.videoRuns, p);
}

// Claims the new run before leaving the others. A run left behind, for example after a change of
// quality, stops at once unless someone else used it within the last 20 s.
void takeRun(App& app, const std::shared_ptr<VideoRun>& run, int64_t p) {
  claim(*run, p);
  if (p == 0) return;
  auto& st = liveOf(app);
  {
    std::lock_guard lk(st.playersMu);
    st.videoPlayers[p] = run;
  }
  for (auto& r : runsOf(app, p))
    if (r != run) leave(*r, p);
}

// Tells the run about a segment that was served without it. Nothing happens if the playback's last
// run is of another rendition or does not cover the segment.
void touchRun(App& app, int64_t p, const std::string& runKey, int64_t s) {
  if (p == 0) return;
  auto& st = liveOf(app);
  std::shared_ptr<VideoRun> run;
  {
    std::lock_guard lk(st.playersMu);
    auto it = st.videoPlayers.find(p);
    if (it == st.videoPlayers.end()) return;
    run = it->second;
  }
  if (run->key != runKey) return;
  std::lock_guard lk(run->mu);
  if (s < run->from || s >= run->until) return;
  ask(*run, s);
  run->users[p] = run->used;
}

// Makes the number of active runs fall below n, stopping the longest unread first; the caller
// holds runsMu. With n at 3 and runs unread for 2, 7 and 9 s, the 9 s one is stopped and the
// answer is true.
bool spareRoom(App& app, int64_t n) {
  auto& st = liveOf(app);
  std::vector<std::shared_ptr<VideoRun>> active;
  for (auto& [key, runs] : st.videoRuns)
    for (auto& r : runs) {
      std::lock_guard lk(r->mu);
      // A stopped run no longer counts, even if its reading task has yet to finish.
      if (!r->done && !r->stopped) active.push_back(r);
    }
  const auto now = app.clock->mono();
  while (static_cast<int64_t>(active.size()) >= n) {
    auto pick = active.end();
    base::MonoTime oldest;
    for (auto it = active.begin(); it != active.end(); ++it) {
      std::lock_guard lk((*it)->mu);
      // A run read within the last 5 s is not given away. If that holds for all that are left, the
      // answer is false, and runs stopped in earlier rounds stay stopped.
      if (now - (*it)->used <= kSpareAfter) continue;
      if (pick == active.end() || (*it)->used < oldest) {
        pick = it;
        oldest = (*it)->used;
      }
    }
    if (pick == active.end()) return false;
    {
      std::lock_guard lk((*pick)->mu);
      stop(**pick, "its place given to another: nobody read it for " + console::duration(now - (*pick)->used));
    }
    active.erase(pick);
  }
  return true;
}

std::vector<LiveRun> liveRuns(App& app) {
  auto& st = liveOf(app);
  std::vector<LiveRun> out;
  {
    // Held for the video runs only: soundStatus takes soundMu, which has the same rank.
    std::lock_guard lk(st.runsMu);
    for (auto& [key, runs] : st.videoRuns)
      for (auto& r : runs) {
        std::lock_guard rl(r->mu);
        if (r->done || r->stopped) continue;
        const auto& starts = r->cut->starts;
        LiveRun x;
        x.kind = "video";
        x.title = r->label;
        x.height = r->height;
        x.hdr = r->hdr;
        x.from = starts.empty() ? 0 : starts[std::min<size_t>(r->from, starts.size() - 1)];
        // `next` can be one past the last segment when the run has reached the end of the file,
        // hence the clamp.
        x.at = starts.empty() ? 0 : starts[std::min<size_t>(r->next, starts.size() - 1)];
        const auto now = r->now();
        for (auto& [p, t] : r->users)
          if (now - t < kPlayersShown) x.players.push_back(p);
        x.src = r->src;
        x.dst = r->dst;
        out.push_back(std::move(x));
      }
  }
  // The sound runs after the video ones: for one title, video first.
  for (auto& x : soundStatus(app)) out.push_back(std::move(x));
  std::stable_sort(out.begin(), out.end(), [](const LiveRun& a, const LiveRun& b) { return a.title < b.title; });
  return out;
}

}  // namespace brindel::server
