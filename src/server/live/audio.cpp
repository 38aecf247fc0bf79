/*
 * Produces the converted sound of a directly played file and answers requests for it. The handler
 * resolves the stem to a track and codec, builds a cache key with a matching producer, and has the
 * piece cache run that producer on a miss. An init comes from two ffmpeg runs over generated
 * silence; a numbered piece goes from raw frames through header stripping to one fragment built in
 * process. Both must agree on the track ID and timescale, or the pieces would not play after the
 * init. Once a piece is ready, its successor is posted as side work.
 */
#include "server/live/detail/audio.h"

#include <cmath>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "console/console.h"
#include "ff/tools.h"
#include "http/files.h"
#include "http/request.h"
#include "http/writer.h"
#include "mp4/fragment.h"
#include "mp4/reader.h"
#include "server/core/app.h"
#include "server/direct/serve.h"
#include "server/jobs/model.h"
#include "server/live/detail/sound.h"
#include "server/playback/bandwidth.h"
#include "server/playback/plays.h"

namespace brindel::server {

namespace {

// Bounds the making of a next piece ahead of time, which hangs on the App's context and so has no
// request to end it.
constexpr auto kNextSoundPiece = std::chrono::seconds(60);

// Runs ffmpeg with the input on its standard input (fed by a thread of its own) and gives
// what it writes on its standard output; a failure is "%v: %s" over it and its error output.
base::Result<std::string> ffmpegThrough(const base::Context& ctx, std::vector<std::string> args,
                                        const std::string* input) {
  // Its own context, so that a failed read can end it before waiting for it.
  auto [cctx, cancel] = base::withCancel(ctx);
  ff::Cmd cmd = ff::command(cctx, ff::ffmpegPath(cctx), std::move(args));
  std::shared_ptr<platform::PipeWriter> in;
  if (input) {
    auto p = cmd.stdinPipe();
    if (!p) return base::fail(p.error());
    in = *p;
  }
  auto out = cmd.stdoutPipe();
  if (!out) return base::fail(out.error());
  ff::Tail tail;
  cmd.standardErr = tail.writer();
  if (auto r = cmd.start(); !r) return base::fail(r.error());
  // Feeding and reading need two threads: with one, a large input could fill the pipe while ffmpeg
  // itself blocks on unread output. The thread uses the caller's string through a pointer, so it
  // is joined before this function returns.
  std::jthread feed;
  if (in) {
    feed = std::jthread([in, input] {
      (void)in->write(*input);  // fails only when ffmpeg has gone, which its exit tells
      // Marks the end of input; without it ffmpeg would keep waiting for more.
      in->close();
    });
  }
  std::string bytes;
  char buf[65536];
  base::Result<void> read;
  for (;;) {
    auto n = (*out)->read(buf, sizeof buf);
    if (!n) {
      read = base::fail(n.error());
      break;
    }
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  // After a failed read nobody drains the output, so ffmpeg could block on writing and the wait
  // below would not return. Cancelling first ends it.
  if (!read) cancel();
  auto w = cmd.wait();
  if (feed.joinable()) feed.join();
  cancel();
  if (!w) {
    // Asks the caller's context, not cctx, which a failed read has cancelled too. An ended caller
    // gets the plain error without ffmpeg's output.
    if (ctx.done()) return base::fail(w.error());
    return base::fail(base::Error(fmt::format("{}: {}", w.error().message(), base::trimSpace(tail.string()))));
  }
  if (!read) return base::fail(read.error());
  return bytes;
}

// The init part audioInit makes holds one track, ID 1, whose timescale is its sample rate.
constexpr uint32_t kSoundTrack = 1;
// Must match the "-ar 48000" in audioInit, as fragment times and durations are counted in these
// units.
constexpr int64_t kSoundTimescale = 48000;

// The MP4 samples of raw frames of the codec: each frame without its header, a view into raw.
base::Result<std::vector<std::string_view>> samplesOf(std::string_view raw, const SoundCodec& c) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at < raw.size();) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + at);
    // The codec's functions look into the header, so with fewer than 7 bytes left they are not
    // called: 5 trailing bytes give n = 0, h = -1 and the error below.
    const int n = raw.size() - at < 7 ? 0 : c.size(b);
    const int h = n < 7 ? -1 : c.header(b);
    // Refuses a header that leaves no payload and a frame running past the end. Since n is at
    // least 7 here, the loop moves forward each time.
    if (h < 0 || h >= n || static_cast<size_t>(n) > raw.size() - at) return base::failf("unreadable {} frame", c.name);
    out.push_back(raw.substr(at + static_cast<size_t>(h), static_cast<size_t>(n - h)));
    at += static_cast<size_t>(n);
  }
  return out;
}

base::Result<mp4::Index> soundIndex(const std::string& bytes) {
  mp4::BytesReader r(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return mp4::indexReader(r, static_cast<int64_t>(bytes.size()));
}

}  // namespace

// With frames of 1024 samples at 48000 Hz, a segment from 4.0 s to 8.0 s gives 187.5 and 375,
// hence [188, 375); the next piece starts at 375. The small subtraction keeps a quotient such as
// 375.0000000001 from rounding up to 376. The last segment ends at the duration, and an n past the
// end gives an empty range.
std::pair<int64_t, int64_t> pieceFrames(const DirectInfo& d, size_t n, double s) {
  const double start = n < d.starts.size() ? d.starts[n] : d.duration;
  const double end = n + 1 < d.starts.size() ? d.starts[n + 1] : d.duration;
  return {static_cast<int64_t>(std::ceil(start / s - 0.000001)), static_cast<int64_t>(std::ceil(end / s - 0.000001))};
}

// No media is named because audioInit encodes silence, so its result depends on these settings
// alone.
std::string audioInitKey(const SoundChoice& c) {
  return fmt::format("{}-init/{}/{}", c.codec->name, c.channels, c.kbps);
}

std::string audioPieceKey(int64_t media, int64_t stem, const SoundChoice& c, size_t n) {
  return fmt::format("{}/{}/{}{}/{}", media, stem, c.codec->name, c.kbps, n);
}

base::Result<SoundMP4Out> soundMP4(const base::Context& ctx, const std::string& raw, const SoundCodec& c) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", c.in, "-i", "pipe:0",
                                "-c", "copy"};
  a.insert(a.end(), c.bsf.begin(), c.bsf.end());
  // A pipe cannot be rewound to fill in the moov afterwards, hence the fragmented form. With
  // delay_moov the moov waits for the first packets, from which some codecs' parameters are taken.
  a.insert(a.end(), {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof+delay_moov"});
  a.push_back("pipe:1");
  auto bytes = ffmpegThrough(ctx, std::move(a), &raw);
  if (!bytes) return base::fail(bytes.error());
  auto idx = soundIndex(*bytes);
  if (!idx) return base::fail(idx.error());
  return SoundMP4Out{std::move(*bytes), std::move(*idx)};
}

// Encodes 0.2 s of silence with the wanted settings, remuxes it and keeps the bytes before the
// first fragment, so the silence itself is not delivered.
base::Result<std::string> audioInit(const base::Context& ctx, int channels, int64_t kbps, const SoundCodec& c) {
  auto raw = ffmpegThrough(ctx,
                           {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "anullsrc=r=48000:cl=stereo", "-t", "0.2", "-c:a", c.name, "-b:a", fmt::format("{}k", kbps),
                            "-ac", std::to_string(channels), "-ar", "48000", "-f", c.out, "pipe:1"},
                           nullptr);
  if (!raw) return base::fail(raw.error());
  auto m = soundMP4(ctx, *raw, c);
  if (!m) return base::fail(m.error());
  return m->bytes.substr(0, static_cast<size_t>(m->index.initSize));
}

base::Result<std::string> audioMake(const base::Context& ctx, App& app, int64_t player, bool take,
                                    const std::string& src, int64_t media, const DirectInfo& d,
                                    const DirectTrack& t, size_t n) {
  const SoundChoice c = codec(t);
  const double s = double(c.codec->frame) / 48000.0;
  const auto [first, end] = pieceFrames(d, n, s);
  auto raw = soundFrames(ctx, app, player, take, src, media, first, t, end);
  if (!raw) return base::fail(raw.error());
  auto samples = samplesOf(*raw, *c.codec);
  if (!samples) return base::fail(samples.error());
  // Frame 188 of 1024 samples with a delay of 0.1 s gives 192512 + 4800 = 197312.
  const double at = (double(first) * s + d.delay) * double(kSoundTimescale);
  // The decode time is unsigned, so a negative delay that would put it before zero is clamped
  // instead of wrapping round.
  const auto time = static_cast<uint64_t>(std::max<int64_t>(0, std::llround(at)));
  // The samples are views into raw, which has to stay alive until the fragment is built.
  return mp4::fragment({.track = kSoundTrack, .sequence = 1, .time = time, .duration = uint32_t(c.codec->frame)},
                       *samples);
}

void serveLiveAudio(App& app, http::ResponseWriter& w, http::Request& r, int64_t media, int64_t stem,
                    std::string_view piece, const std::shared_ptr<PlaySession>& s) {
  auto info = piecesOf(app, w, r, media);
  if (!info) return;
  const DirectInfo& d = *info->d;
  auto track = soundTrackOf(d, stem);
  if (!track) return http::writeText(w, 404, "404 page not found");
  // Set before codec reads the track and before the producers copy it, so that key and piece
  // follow the same choice.
  track->sound = info->sound;
  const SoundChoice c = codec(*track);
  const int64_t player = s ? s->id : 0;
  auto& st = directOfApp(app);
  auto& cache = *st.pieces;
  PieceTurn turn(st.places, r.ctx, player);

  auto failed = [&](const base::Error& e) {
    // The client has gone, so there is nobody to answer and nothing worth logging.
    if (r.ctx.done()) return;
    console::warnf("{}: sound {} on the fly: {}", mediaTag(app, media), piece, e.message());
    http::writeText(w, 500, "this piece could not be made");
  };

  std::string key;
  PieceProducer make;
  std::optional<size_t> index;
  if (piece == "init") {
    key = audioInitKey(c);
    make = [c](const base::Context& ctx) { return audioInit(ctx, c.channels, c.kbps, *c.codec); };
  } else {
    index = segmentOf(piece, d.starts.size());
    if (!index) return http::writeText(w, 404, "404 page not found");
    const size_t n = *index;
    key = audioPieceKey(media, stem, c, n);
    App* a = &app;
    // Holds info by shared pointer and the track by value, so the producer does not lean on this
    // function's locals.
    make = [a, player, info, media, t = *track, n](const base::Context& ctx) {
      return audioMake(ctx, *a, player, true, info->src, media, *info->d, t, n);
    };
  }
  // A cached piece needs no turn; a miss goes on only once it has one.
  if (!cache.liveHas(key) && !turn.take()) return;
  auto got = cache.livePieceOf(r.ctx, key, make);
  if (!got) return failed(got.error());
  turn.done();

  // An init has no index and the last segment no successor: with 10 segments, index 9 posts
  // nothing.
  if (index && *index + 1 < d.starts.size()) {
    App* a = &app;
    const size_t next = *index + 1;
    const std::string nextKey = audioPieceKey(media, stem, c, next);
    st.side.post(fmt::format("next sound {} {}", player, nextKey), [a, player, info, media, t = *track, next, nextKey] {
      // Built on the App's context because the request may be over by the time this runs.
      auto [ctx, cancel] = base::withTimeout(a->ctx, kNextSoundPiece);
      (void)directOfApp(*a).pieces->livePieceOf(ctx, nextKey, [a, player, info, media, t, next](const base::Context& c) {
        // Passes false for take, unlike the producer of a piece that was really asked for.
        return audioMake(c, *a, player, false, info->src, media, *info->d, t, next);
      });
      cancel();
    });
  }

  w.header().set("Content-Type", "audio/mp4");
  w.header().set("Cache-Control", "no-store");
  auto out = app.bw->wrap(w, r, s);
  // Reads the bytes held by got, which lives until serveContent returns.
  http::MemoryContent content(**got);
  http::serveContent(*out, r, "", base::SysTime{}, content);
}

}  // namespace brindel::server
