/*
 * Makes converted sound on the fly. Each run has an ffmpeg process whose output a reading task
 * splits into frames, writes to the run's file and lists in `frames`; requests wait for that list
 * to grow, then read their range back from the file. soundFrames joins a run that can reach the
 * first frame asked for, or starts one, and counts itself as a reader meanwhile. soundSweep stops
 * unread runs and lets go of their files once no reader is left. Where both locks are held,
 * soundMu is taken before a run's mu.
 */
#include "server/live/detail/sound.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/crash.h"
#include "base/text.h"
#include "console/console.h"
#include "ff/color.h"
#include "ff/tools.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/live/state.h"

namespace brindel::server {

namespace {

constexpr int64_t kSoundRate = 48000;
// Both spans are in samples, to be divided by the codec's frame size: at 1024 samples a frame,
// this one is 2812 frames and the next 5625.
constexpr int64_t kReuseSamples = 2880000;   // 60 s of sound beyond what a run wrote
constexpr int64_t kAheadSamples = 5760000;   // 120 s of sound beyond the furthest frame asked
constexpr size_t kSoundBuffer = 65536;
// How many bytes must be in the buffer before the codec is asked for a frame's size; a size below
// this is refused as unreadable.
constexpr size_t kSoundPeek = 7;
constexpr auto kSoundUnread = std::chrono::seconds(15);
constexpr auto kSoundPlayersShown = std::chrono::seconds(20);

base::Error soundIOError(std::string_view what) { return base::Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// The pipe through a 64 KiB buffer, with a look at the next bytes before taking them.
class FrameReader {
 public:
  // The source is kept by reference and must outlive the reader.
  explicit FrameReader(const SoundSource& src) : src_(src), buf_(kSoundBuffer, '\0') {}
  // Makes at least n bytes available (fewer at the end of the stream).
  base::Result<size_t> fill(size_t n) {
    // A pipe may give fewer bytes than asked, hence the loop. Unread bytes move to the front and
    // the buffer may grow, so a pointer from at() is no longer valid after a fill.
    while (len_ - pos_ < n) {
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
      }
      if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
      auto r = src_(buf_.data() + len_, buf_.size() - len_);
      if (!r) return base::fail(r.error());
      if (*r == 0) break;
      len_ += *r;
    }
    return std::min(n, len_ - pos_);
  }
  const unsigned char* at() const { return reinterpret_cast<const unsigned char*>(buf_.data() + pos_); }
  void skip(size_t n) { pos_ += n; }

 private:
  const SoundSource& src_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

std::string soundWhat(const SoundRun& r) { return fmt::format("{}: sound ({}) from frame {}", r.label, r.lang, r.from); }

// The first run under the key that serves frame `first` (holds soundMu); it gets a reader.
std::shared_ptr<SoundRun> usableSound(App& app, const std::string& key, int64_t first) {
  auto& st = liveOf(app);
  auto it = st.soundRuns.find(key);
  if (it == st.soundRuns.end()) return nullptr;
  for (const auto& r : it->second) {
    std::lock_guard lk(r->mu);
    const int64_t written = static_cast<int64_t>(r->frames.size());
    // A run cannot go back before its first frame.
    if (r->err || r->stopped || first < r->from) continue;
    // With 1024 samples a frame, a run from frame 1000 with 500 frames written takes requests up
    // to frame 4311; 4312 gets a run of its own.
    if (first >= r->from + written + kReuseSamples / r->codec->frame) continue;
    // A finished run writes nothing more, so it serves only what it has.
    if (r->done && first >= r->from + written) continue;
    r->used = r->now();
    // Counted while soundMu is still held, so that the sweep cannot take the run's file between
    // this choice and the caller's read.
    ++r->readers;
    return r;
  }
  return nullptr;
}

}  // namespace

// The first frame is not part of the key, so runs begun at different places share one list. Media
// 7, track 2, a codec named aac at 128 kbps give "7/2/aac128", with "/light" added for a light
// track.
std::string soundKey(int64_t media, const DirectTrack& t, const SoundChoice& c) {
  return fmt::format("{}/{}/{}{}{}", media, t.track, c.codec->name, c.kbps, t.light ? "/light" : "");
}

// Runs when the last holder lets go. The reading task holds its own reference, so the descriptor
// stays open under its writes even after the sweep has taken the file from the run.
SoundFile::~SoundFile() {
  ::close(fd);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Starts up to two frames early and has the reader throw those away along with the codec's primed
// ones. From frame 100 at 1024 samples a frame, ffmpeg starts at frame 98, "2.090667" s, and with
// one primed frame drop is 3. From frame 0 there is nothing earlier, so pre is 0.
SoundStart soundStartOf(const SoundCodec& c, int64_t from) {
  SoundStart s;
  s.pre = static_cast<int>(std::min<int64_t>(from, 2));
  s.at = fmt::format("{:.6f}", double(c.frame) * double(from - s.pre) / double(kSoundRate));
  s.drop = s.pre + c.primed;
  return s;
}

std::vector<std::string> soundArgs(const std::string& src, const DirectTrack& t, const SoundChoice& c,
                                   const std::string& at, bool burst) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  // Without the initial burst, a read rate would slow a run's first piece to 8× real time;
  // the reading task's hold-back bounds how far ahead it runs instead.
  if (burst) a.insert(a.end(), {"-readrate", "8", "-readrate_initial_burst", "20"});
  // "-ss" before "-i" seeks in the input instead of decoding up to the place. The output rate must
  // equal kSoundRate, by which frame numbers are turned into seconds.
  a.insert(a.end(), {"-ss", at, "-i", src, "-map", fmt::format("0:{}", t.stream), "-vn", "-sn", "-dn", "-c:a",
                     c.codec->name, "-b:a", fmt::format("{}k", c.kbps), "-ac", std::to_string(c.channels), "-ar",
                     "48000", "-f", c.codec->out, "pipe:1"});
  return a;
}

std::string soundDir(App& app) {
  return (std::filesystem::path(app.cfg.dataDir) / "tmp" / "sound").string();
}

std::shared_ptr<SoundRun> newSound(App& app, int64_t first, const std::string& label, const DirectTrack& t) {
  const SoundChoice c = codec(t);
  auto r = std::make_shared<SoundRun>();
  r->label = label;
  r->lang = t.lang;
  r->codec = c.codec;
  r->from = first;
  LiveSide src{t.source.empty() ? t.codec : t.source, 0, "", t.kbps, t.channels};
  LiveSide dst{c.codec->name, 0, "", c.kbps, c.channels};
  startRun(*r, app, first, std::move(src), std::move(dst));
  r->what = soundWhat(*r);
  return r;
}

// Returns without error at the end of the stream, where an incomplete last frame is ignored. Frame
// i of the list is frame run.from + i of the sound, which holds only because dropped frames are
// neither written nor listed.
base::Result<void> readSound(SoundRun& run, const SoundSource& read) {
  FrameReader in(read);
  int drop;
  int64_t offset = 0;
  const SoundCodec& c = *run.codec;
  // At 1024 samples a frame, a run from 0 whose wanted frame is 300 holds back once it has more
  // than 5925 frames. The pipe is not read meanwhile, so ffmpeg blocks when it is full.
  const int64_t ahead = kAheadSamples / c.frame;
  std::shared_ptr<SoundFile> file;
  {
    std::lock_guard lk(run.mu);
    drop = run.drop;
    file = run.file;
  }
  std::string frame;
  for (;;) {
    auto got = in.fill(kSoundPeek);
    if (!got) return base::fail(got.error());
    if (*got < kSoundPeek) return {};
    const int n = c.size(in.at());
    // This also catches a size of zero or less, with which the loop would not move forward.
    if (n < static_cast<int>(kSoundPeek)) return base::failf("unreadable {} frame", c.name);
    auto full = in.fill(static_cast<size_t>(n));
    if (!full) return base::fail(full.error());
    if (*full < static_cast<size_t>(n)) return {};
    if (drop > 0) {
      --drop;
      in.skip(static_cast<size_t>(n));
      continue;
    }
    const char* p = reinterpret_cast<const char*>(in.at());
    for (int done = 0; done < n;) {
      // Writes at an explicit offset, since requests read through the same descriptor and no file
      // position may be shared. A short write goes round the loop for the rest.
      const ssize_t w = ::pwrite(file->fd, p + done, static_cast<size_t>(n - done), offset + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::fail(soundIOError("writing the sound run's file"));
      }
      done += static_cast<int>(w);
    }
    in.skip(static_cast<size_t>(n));
    // The frame is listed only after all its bytes are in the file, so whoever sees it in the list
    // can read it.
    std::unique_lock lk(run.mu);
    run.frames.emplace_back(offset, n);
    run.progressed();
    // A stop broadcasts wake; the bounded wait also sees the end of the App's root context.
    while (run.from + static_cast<int64_t>(run.frames.size()) > run.wanted + ahead && !run.ctx.done())
      run.wake.wait_for(lk, std::chrono::milliseconds(200));
    offset += n;
  }
}

base::Result<void> launch(App& app, const std::shared_ptr<SoundRun>& run, const std::string& src,
                          const DirectTrack& t) {
  // The run is already in the registry and others may be waiting on it: ending it with the error
  // wakes them. The caller must not hold the run's mu, which end takes.
  auto fail = [&](const base::Error& e) -> base::Result<void> {
    run->cancel();
    end(*run, e);
    return base::fail(e);
  };
  const std::string dir = soundDir(app);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(base::Error(fmt::format("making {}: {}", dir, ec.message())));
  std::string tmpl = dir + "/run-XXXXXX." + run->codec->name;
  // The suffix length counts the dot as well: 4 for a codec named aac. The template is rewritten
  // in place and becomes the file's path.
  const int fd = ::mkstemps(tmpl.data(), static_cast<int>(run->codec->name.size() + 1));
  if (fd < 0) return fail(soundIOError("making the sound run's file"));
  auto file = std::make_shared<SoundFile>(fd, tmpl);
  const SoundChoice c = codec(t);
  const SoundStart start = soundStartOf(*c.codec, run->from);
  {
    // Must be set before the reading task starts, as readSound copies both once at its beginning.
    std::lock_guard lk(run->mu);
    run->file = file;
    run->drop = start.drop;
  }
  auto cmd = std::make_shared<ff::Cmd>(
      ff::command(run->ctx, ff::ffmpegPath(run->ctx), soundArgs(src, t, c, start.at, ff::hasOption(run->ctx, "readrate_initial_burst"))));
  // Lets go of both references first, so that the file is closed and deleted before the failure is
  // reported.
  auto failed = [&](const base::Error& e) {
    {
      std::lock_guard lk(run->mu);
      run->file.reset();
    }
    file.reset();
    return fail(e);
  };
  auto pipe = cmd->stdoutPipe();
  if (!pipe) return failed(pipe.error());
  auto tail = std::make_shared<ff::Tail>();
  cmd->standardErr = tail->writer();
  if (auto r = cmd->start(); !r) return failed(r.error());
  app.wg.go("sound on the fly", [run, cmd, pipe = *pipe, tail] {
    std::optional<base::Error> err;
    try {
      auto r = readSound(*run, [pipe](char* b, size_t n) { return pipe->read(b, n); });
      if (!r) {
        err = r.error();
        // Ends ffmpeg after a reading error; nobody empties its pipe any more, and the wait below
        // might not return.
        run->cancel();
      }
      pipe->abort();
      auto w = cmd->wait();
      // The exit status counts only if reading went well and the run was not cancelled: a process
      // ended on purpose is no failure.
      if (!w && !err && !run->ctx.done())
        err = base::Error(fmt::format("{}: {}", w.error().message(), base::trimSpace(tail->string())));
      if (err && !run->ctx.done()) console::warnf("{}: {}", run->what, err->message());
    } catch (...) {
      base::logCrash("sound on the fly");
      if (!err) err = base::Error("the reading task failed");
    }
    // Reached after an exception too; without it the waiting requests would not learn that the run
    // is over.
    end(*run, err);
  });
  return {};
}

// Gives the bytes of frames first up to, not including, end; fewer when the sound finishes
// earlier. Without `take` it only reads from a run that exists, and does not move the playback to
// it.
base::Result<std::string> soundFrames(const base::Context& ctx, App& app, int64_t player, bool take,
                                      const std::string& src, int64_t media, int64_t first, const DirectTrack& t,
                                      int64_t end) {
  const SoundChoice c = codec(t);
  const std::string key = soundKey(media, t, c);
  (void)ff::colorFix(app.ctx, src);
  auto& st = liveOf(app);
  std::shared_ptr<SoundRun> run;
  {
    std::lock_guard lk(st.soundMu);
    run = usableSound(app, key, first);
  }
  if (!run) {
    if (!take) return base::fail(base::Error("no sound run there"));
    const std::string label = mediaLabel(app, media);
    bool made = false;
    {
      std::lock_guard lk(st.soundMu);
      // Looked for again because soundMu was free while the label was fetched, and another request
      // may have added a run.
      run = usableSound(app, key, first);
      if (!run) {
        run = newSound(app, first, label, t);
        // Stands for the count that usableSound adds to a run it finds.
        run->readers = 1;
        st.soundRuns[key].push_back(run);
        made = true;
      }
    }
    if (made) {
      if (auto r = launch(app, run, src, t); !r) {
        std::lock_guard lk(run->mu);
        // The guard below does not exist yet, so the count is given back by hand.
        --run->readers;
        return base::fail(r.error());
      }
    }
  }
  // Gives the reader count back on every way out. It is declared before the last lock of mu, which
  // is therefore released first; the other way round the destructor would lock a mutex its own
  // thread holds.
  struct Reading {
    SoundRun& r;
    ~Reading() {
      std::lock_guard lk(r.mu);
      --r.readers;
    }
  } reader{*run};

  if (take) {
    takeSound(app, run, player);
  } else if (player != 0) {
    std::lock_guard lk(run->mu);
    // Renews a playback already on the run but does not add one: only takeSound does that.
    if (auto it = run->users.find(player); it != run->users.end()) it->second = run->now();
  }

  for (;;) {
    std::shared_ptr<base::Signal> more;
    {
      std::lock_guard lk(run->mu);
      ask(*run, end);
      if (run->from + static_cast<int64_t>(run->frames.size()) >= end || run->done || run->err) break;
      // Copied in the same hold as the check, so a frame listed right afterwards fires this very
      // signal.
      more = run->more;
    }
    if (!waitOn(*run, more, ctx)) return base::fail(endedOf(ctx));
  }

  std::lock_guard lk(run->mu);
  if (run->err) return base::fail(*run->err);
  const int64_t reached = run->from + static_cast<int64_t>(run->frames.size());
  int64_t last = end;
  if (reached < end) {
    // A run that finished by itself may give a shorter piece, but after a stop the missing frames
    // may well exist in the source, so the piece is refused.
    if (run->stopped) return base::fail(base::Error("the sound of this piece was not made"));
    last = reached;
  }
  if (last <= first) return base::fail(base::Error("no sound in this piece"));
  // Frames lie back to back, so one range covers them. With (0, 300), (300, 310), (610, 305) and
  // the last two wanted, it reads 615 bytes from offset 300.
  const auto& a = run->frames[static_cast<size_t>(first - run->from)];
  const auto& b = run->frames[static_cast<size_t>(last - 1 - run->from)];
  std::string out(static_cast<size_t>(b.first + b.second - a.first), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(run->file->fd, out.data() + got, out.size() - got, a.first + static_cast<int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(n < 0 ? soundIOError("reading the sound run's file")
                                        : base::Error("the sound run's file is shorter than its frames"));
    got += static_cast<size_t>(n);
  }
  return out;
}

// The playback is put on the new run before it leaves its others. soundsOf hands back a copy of
// the list, so soundMu is free again when leave takes each run's mu.
void takeSound(App& app, const std::shared_ptr<SoundRun>& run, int64_t p) {
  claim(*run, p);
  if (p == 0) return;
  for (auto& r : soundsOf(app, p))
    if (r != run) leave(*r, p);
}

std::vector<std::shared_ptr<SoundRun>> soundsOf(App& app, int64_t p) {
  auto& st = liveOf(app);
  std::lock_guard lk(st.soundMu);
  return playersOn(st.soundRuns, p);
}

void soundSweep(App& app) {
  auto& st = liveOf(app);
  // Collects the files so that closing and deleting them happens after soundMu is released.
  std::vector<std::shared_ptr<SoundFile>> aside;
  {
    std::lock_guard lk(st.soundMu);
    for (auto it = st.soundRuns.begin(); it != st.soundRuns.end();) {
      std::vector<std::shared_ptr<SoundRun>> kept;
      for (auto& r : it->second) {
        std::lock_guard rl(r->mu);
        const bool finished = r->stopped || unread(*r, kSoundUnread);
        if (finished) {
          if (!r->stopped && !r->done) stop(*r, unreadWhy(*r));
          r->cancel();
        }
        // A finished run with readers stays listed, as they still need its file; a later sweep
        // drops it.
        if (!finished || r->readers > 0) {
          kept.push_back(r);
        } else if (r->file) {
          aside.push_back(std::move(r->file));
        }
      }
      if (kept.empty()) it = st.soundRuns.erase(it);
      else (it++)->second = std::move(kept);
    }
  }
  aside.clear();  // closes and deletes the files no longer held by a reading task
}

std::vector<LiveRun> soundStatus(App& app) {
  auto& st = liveOf(app);
  std::vector<LiveRun> out;
  std::lock_guard lk(st.soundMu);
  for (auto& [key, runs] : st.soundRuns)
    for (auto& r : runs) {
      std::lock_guard rl(r->mu);
      if (r->done || r->stopped) continue;
      // Seconds per frame: at 1024 samples, a run from frame 100 shows as starting at 2.133 s.
      const double s = double(r->codec->frame) / double(kSoundRate);
      LiveRun x;
      x.kind = "sound";
      x.title = r->label;
      x.lang = r->lang;
      x.from = double(r->from) * s;
      x.at = double(r->from + static_cast<int64_t>(r->frames.size())) * s;
      const auto now = r->now();
      for (auto& [p, t] : r->users)
        if (now - t < kSoundPlayersShown) x.players.push_back(p);
      x.src = r->src;
      x.dst = r->dst;
      out.push_back(std::move(x));
    }
  return out;
}

}  // namespace brindel::server
