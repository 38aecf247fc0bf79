/*
 * Turns the MP4 stream of a video run into cached pieces and hands them to requests. The reading
 * task drives read, which groups fragments into the segments of the cut and shares the unfinished
 * one through the run, under its mu. videoInit and videoSegmentTo try the piece cache first, then
 * find or start a run and wait for its progress. A finished segment is in the cache before
 * run.next moves past it, and videoSegmentTo relies on that order.
 */
#include "server/live/detail/output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "base/text.h"
#include "mp4/concat.h"
#include "mp4/index.h"
#include "mp4/reader.h"
#include "server/core/app.h"
#include "server/direct/serve.h"

namespace brindel::server {

namespace {

constexpr uint64_t kMaxBox = uint64_t(1) << 31;
// With wanted at 10, segments up to 18 are made: finishing 18 sets next to 19, which exceeds 10 +
// 8, and the reading task waits.
constexpr int64_t kAhead = 8;
constexpr int kInitTries = 3;

base::Error truncated() { return base::Error("a truncated box"); }

uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

base::Result<mp4::Index> indexOf(const std::string& bytes) {
  mp4::BytesReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return mp4::indexReader(r, static_cast<int64_t>(bytes.size()));
}

}  // namespace

const base::Error& errEndOfStream() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Other, "the end of the stream");
  return e;
}

// Appends to out, so readTopBox can gather header and body in one string. got is valid on failure
// too: an end with got at 0 fell between two boxes, one with more cut a box short.
base::Result<void> BoxReader::full(std::string& out, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    if (pos_ == len_) {
      auto r = src_(buf_.data(), buf_.size());
      if (!r) return base::fail(r.error());
      if (*r == 0) return base::fail(errEndOfStream());
      pos_ = 0;
      len_ = *r;
    }
    const size_t take = std::min(n - got, len_ - pos_);
    out.append(buf_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  return {};
}

base::Result<std::pair<std::string, std::string>> readTopBox(BoxReader& in) {
  std::string box;
  size_t got = 0;
  if (auto r = in.full(box, 8, got); !r) {
    if (got > 0 && r.error().is(errEndOfStream())) return base::fail(truncated());
    return base::fail(r.error());
  }
  uint64_t size = be32(box.data());
  std::string type = box.substr(4, 4);
  size_t header = 8;
  if (size == 1) {
    if (auto r = in.full(box, 8, got); !r) return base::fail(truncated());
    size = (uint64_t(be32(box.data() + 8)) << 32) | be32(box.data() + 12);
    header = 16;
  }
  // The size includes the header, so a smaller value would make size - header wrap around. This
  // also refuses 0, which in MP4 means a box that runs to the end of the file.
  if (size < header || size > kMaxBox)
    return base::failf("an unreadable box ({}, {} bytes)", base::quote(type), size);
  if (auto r = in.full(box, size - header, got); !r) return base::fail(truncated());
  return std::pair{std::move(type), std::move(box)};
}

base::Result<void> read(VideoRun& run, BoxReader& in, LiveCache& cache, const PieceKeyFn& keys) {
  const DirectInfo& cut = *run.cut;
  const double start = cut.starts[run.from];
  // Half a frame of tolerance for rounded times: at 25 fps it is 0.02 s, so a fragment at 5.99 s
  // goes to the segment that starts at 6 s.
  const double half = 0.5 / std::max(cut.fps, 1.0);
  std::string init;
  uint32_t timescale = 0;
  std::optional<std::string> moof;
  int64_t seg = -1;
  std::vector<PieceBytes> frags;

  // Publishes the gathered segment, then holds the reading task while it is too far ahead. Nothing
  // reads the stream during that wait, which is what slows the process down.
  auto complete = [&] {
    if (seg < 0 || frags.empty()) return;
    std::string piece;
    for (auto& f : frags) piece += *f;
    cache.livePut(keys(std::to_string(seg)), std::move(piece));
    std::unique_lock lk(run.mu);
    run.next = seg + 1;
    run.cur = -1;
    run.partial.clear();
    run.progressed();
    // A stop broadcasts wake; the bounded wait also sees the end of the App's root context.
    while (run.next > run.wanted + kAhead && !run.ctx.done()) run.wake.wait_for(lk, std::chrono::milliseconds(200));
  };

  for (;;) {
    auto box = readTopBox(in);
    if (!box) {
      if (!box.error().is(errEndOfStream())) return base::fail(box.error());
      // A following fragment normally proves a segment whole; at the end of the stream only the
      // run's last segment can count as such. Any other is left unpublished.
      if (!run.ctx.done() && seg == run.until - 1) complete();
      return {};
    }
    auto& [type, bytes] = *box;
    if (type == "ftyp") {
      init += bytes;
    } else if (type == "moov") {
      init += bytes;
      auto idx = indexOf(init);
      if (!idx) return base::fail(idx.error());
      timescale = idx->timescale;
      auto shared = std::make_shared<const std::string>(init);
      cache.livePut(keys("init"), init);
      std::lock_guard lk(run.mu);
      run.init = shared;
      run.progressed();
    } else if (type == "moof") {
      moof = std::move(bytes);
    } else if (type == "mdat") {
      if (!moof || timescale == 0) continue;
      auto idx = indexOf(init + *moof);
      if (!idx) return base::fail(base::Error::wrap("an unreadable fragment", idx.error()));
      if (idx->segments.empty()) return base::fail(base::Error("an unreadable fragment"));
      std::string frag = std::move(*moof);
      moof.reset();
      frag += bytes;
      const double t = double(idx->segments.front().start) / timescale + start;
      const auto s = std::clamp<int64_t>(static_cast<int64_t>(segmentAt(cut, t + half)), run.from, run.until - 1);
      if (s != seg) {
        // complete works on the old seg and frags, so it must run before both are replaced.
        complete();
        seg = s;
        frags.clear();
      }
      // Times go onto the timeline of the whole media, so segments of runs with different starts
      // fit together. A fragment 2 s into a run starting at 60 s has t = 62; with a delay of 0.08
      // s and a timescale of 1000 it gets 62080.
      const auto time = static_cast<uint64_t>(std::llround(std::max(0.0, (cut.delay + t) * timescale)));
      auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(frag.data()), frag.size());
      if (auto r = mp4::retime(span, static_cast<uint32_t>(frags.size() + 1), time); !r) return base::fail(r.error());
      frags.push_back(std::make_shared<const std::string>(std::move(frag)));
      std::lock_guard lk(run.mu);
      run.cur = seg;
      run.partial = frags;
      run.progressed();
    }
  }
}

// Any run of the rendition will do, so a listed run that holds the init serves even when finished;
// next choice is the first active one, then a new run at s. A run that was stopped, or is done
// without an init, leads to another try, while the error of a run that was not stopped is returned
// at once.
base::Result<PieceBytes> videoInit(const base::Context& ctx, App& app, int64_t p, const std::string& label,
                                   const std::string& src, std::shared_ptr<const DirectInfo> cut,
                                   const norm::Rung& rung, bool hdr, const PieceKeyFn& keys, int64_t s) {
  auto& cache = *directOfApp(app).pieces;
  const std::string initKey = keys("init");
  if (auto b = cache.liveGet(initKey)) return *b;
  std::vector<std::shared_ptr<VideoRun>> listed;
  {
    auto& st = liveOf(app);
    std::lock_guard lk(st.runsMu);
    if (auto it = st.videoRuns.find(keys("")); it != st.videoRuns.end()) listed = it->second;
  }
  std::shared_ptr<VideoRun> run;
  for (auto& r : listed) {
    PieceBytes held;
    bool active = false;
    {
      std::lock_guard lk(r->mu);
      held = r->init;
      active = !r->err && !r->done && !r->stopped;
    }
    if (held) {
      cache.livePut(initKey, *held);
      return held;
    }
    if (active && !run) run = r;
  }
  for (int tries = 1;; ++tries) {
    if (!run) {
      auto got = videoRunFor(ctx, app, label, src, cut, hdr, rung, keys, s, kRunSpan);
      if (!got) return base::fail(got.error());
      run = *got;
    }
    claim(*run, p);
    for (;;) {
      PieceBytes init;
      std::optional<base::Error> err;
      std::shared_ptr<base::Signal> more;
      bool stopped = false, done = false;
      {
        std::lock_guard lk(run->mu);
        run->used = run->now();
        init = run->init;
        err = run->err;
        more = run->more;
        stopped = run->stopped;
        done = run->done;
      }
      if (init) return init;
      if (err && !stopped) return base::fail(*err);
      if (done || stopped) break;
      if (!waitOn(*run, more, ctx)) return base::fail(endedOf(ctx));
    }
    if (auto b = cache.liveGet(initKey)) return *b;
    if (tries >= kInitTries) return base::fail(base::Error("no init made"));
    run = nullptr;
  }
}

// Sends fragments as the run makes them instead of waiting for the whole segment. An error can
// therefore come after part of the segment has been written.
base::Result<void> videoSegmentTo(const base::Context& ctx, App& app, int64_t p, const std::string& label,
                                  const std::string& src, std::shared_ptr<const DirectInfo> cut,
                                  const norm::Rung& rung, bool hdr, const PieceKeyFn& keys, int64_t s,
                                  const PieceWrite& write) {
  auto& cache = *directOfApp(app).pieces;
  const std::string segKey = keys(std::to_string(s));
  if (auto b = cache.liveGet(segKey)) {
    touchRun(app, p, keys(""), s);
    return write(**b);
  }
  auto got = videoRunFor(ctx, app, label, src, cut, hdr, rung, keys, s, kRunSpan);
  if (!got) return base::fail(got.error());
  auto run = *got;
  takeRun(app, run, p);
  size_t bytes = 0, written = 0;
  for (;;) {
    std::vector<PieceBytes> fresh;
    int64_t next = 0;
    std::optional<base::Error> err;
    std::shared_ptr<base::Signal> more;
    bool done = false;
    {
      std::lock_guard lk(run->mu);
      ask(*run, s);
      if (run->cur == s && run->partial.size() > written)
        fresh.assign(run->partial.begin() + static_cast<std::ptrdiff_t>(written), run->partial.end());
      next = run->next;
      err = run->err;
      more = run->more;
      done = run->done;
    }
    // Written without run->mu, so a slow receiver does not hold up the reading task.
    for (auto& f : fresh) {
      if (auto r = write(*f); !r) return r;
      bytes += f->size();
      ++written;
    }
    // Tested before err, so a segment finished before the run failed is still served.
    if (s < next) break;
    if (err) return base::fail(*err);
    if (done) return base::failf("segment {} was not made", s);
    if (!waitOn(*run, more, ctx)) return base::fail(endedOf(ctx));
  }
  // complete clears partial, so fragments not yet seen here are found in the cached piece. It
  // joins the same fragments in the same order: with 300 of 500 bytes sent, the last 200 follow.
  auto b = cache.liveGet(segKey);
  if (!b || (*b)->size() < bytes) return base::failf("segment {} was not made", s);
  if ((*b)->size() == bytes) return {};
  return write(std::string_view(**b).substr(bytes));
}

}  // namespace brindel::server
