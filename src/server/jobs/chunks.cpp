#include "server/jobs/chunks.h"

#include <algorithm>
#include <cmath>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "norm/videoplan.h"
#include "server/core/app.h"
#include "server/jobs/model.h"

namespace brindel::server {

const console::Logger& encodeLog() {
  static const console::Logger l{"encode"};
  return l;
}

DistSettings distSettings(App& a) {
  DistSettings d;
  base::Json j;
  if (db::getSetting(*a.db, "distribution", j) && j.is_object()) {
    base::readMember(j, "enabled", d.enabled);
    base::readMember(j, "chunk_seconds", d.chunkSeconds);
  }
  // The default stands for a missing length only; a stored length below 12 s (0 too, which the
  // distribution settings store when none is sent) reads as 12.
  d.chunkSeconds = std::max<int64_t>(d.chunkSeconds, 12);
  return d;
}

int64_t encodeSlots(App& a) {
  int64_t slots = 1;
  if (!db::getSetting(*a.db, "encode_slots", slots) || slots < 1) slots = 1;
  return slots;
}

bool hwDecodeOn(App& a) {
  bool on = true;
  db::getSetting(*a.db, "hw_decode", on);
  return on;
}

std::vector<norm::Range> chunkBounds(int64_t chunkSeconds, double duration, double fps) {
  std::vector<norm::Range> out;
  // A rate that is not positive would give chunks of no length, and no end to the walk.
  if (!(duration > 0) || !(fps > 0) || !std::isfinite(fps) || !std::isfinite(duration)) return out;
  const double G = norm::keyInterval(fps);
  const double N = std::ceil(double(std::max<int64_t>(chunkSeconds, 1)) * fps / G);
  const double L = N * G / fps;
  const double g = G / fps;
  if (!(L > 0) || !std::isfinite(L)) return out;
  for (double s = 0; s < duration; s += L) {
    if (!out.empty() && duration - s < g) break;
    out.push_back({s, s + L});
  }
  out.back().end = duration + L;
  return out;
}

std::vector<OnlineWorker> onlineWorkers(App& a) {
  std::vector<OnlineWorker> out;
  auto rows = a.db->query("SELECT state, caps FROM workers WHERE last_seen >= ?", jobNow(a) - 60);
  if (!rows) return out;  // no workers table yet, or a read that failed: nobody online
  while (rows->next()) {
    OnlineWorker w;
    std::optional<std::string> caps;
    if (!rows->scan(w.state, caps)) continue;
    if (caps && !caps->empty())
      if (auto c = norm::parseCapabilities(*caps)) w.caps = std::move(*c);
    out.push_back(std::move(w));
  }
  return out;
}

int64_t workerSlots(App& a, int64_t workerId) {
  std::optional<int64_t> slots, reported;
  if (!a.db->queryRow("SELECT slots, reported_slots FROM workers WHERE id = ?", workerId).scan(slots, reported))
    return 1;
  // A stored number below 1 counts as 1, like the workers page shows it: only a missing
  // one gives way to the reported count.
  int64_t n = slots ? *slots : reported ? *reported : 1;
  return std::max<int64_t>(n, 1);
}

std::shared_ptr<const norm::Capabilities> localWorkerCaps(App& a) {
  if (a.cfg.noWorker) return nullptr;
  return a.caps.load();
}

namespace {

// The capabilities of every machine that may take chunks: this one first, then the remote
// workers that are online, not draining and known.
std::vector<norm::Capabilities> machines(App& a) {
  std::vector<norm::Capabilities> out;
  if (auto local = localWorkerCaps(a)) out.push_back(*local);
  if (distSettings(a).enabled)
    for (auto& w : onlineWorkers(a))
      if (w.state != "draining" && w.caps) out.push_back(std::move(*w.caps));
  return out;
}

}  // namespace

std::optional<wproto::Signature> jobSignature(App& a, std::string_view mode, const std::vector<norm::Rung>& rungs) {
  const auto all = machines(a);
  wproto::Signature sig;
  sig.mode = std::string(mode);
  if (auto local = a.caps.load()) sig.ffmpeg = local->ffmpeg;
  for (const auto& r : rungs) {
    const int bits = r.bits == 10 ? 10 : 8;
    const norm::Encoder* best = nullptr;
    int bestCount = 0;
    for (const norm::Encoder* e : norm::encoderOrder(r.codec, mode)) {
      int n = 0;
      for (const auto& m : all) n += norm::can(&m, e->name, bits) ? 1 : 0;
      if (n > bestCount) {
        best = e;
        bestCount = n;
      }
    }
    if (!best) return std::nullopt;
    sig.encoders[fmt::format("{}/{}", r.codec, r.bits)] = best->name;
  }
  return sig;
}

norm::Capabilities withEncoders(const norm::Capabilities& caps, const wproto::Signature& sig) {
  norm::Capabilities c = caps;
  for (const auto& [key, enc] : sig.encoders) (key.ends_with("/10") ? c.encoders10 : c.encoders)[enc] = true;
  return c;
}

int64_t eligibleRemotes(App& a, const wproto::Signature& sig) {
  if (!distSettings(a).enabled) return 0;
  int64_t n = 0;
  for (auto& w : onlineWorkers(a))
    if (w.state != "draining" && w.caps && sig.compatible(&*w.caps)) ++n;
  return n;
}

base::Result<ChunkCut> chunksOf(App& a, double mediaDuration, const std::optional<norm::Analysis>& analysis,
                                const ff::Probe& probe, std::string_view mode, const std::vector<norm::Rung>& rungs) {
  // Rungs keyed at the depth they are encoded at: an HDR rung of an HDR source is a 10-bit
  // encode whatever depth its profile names, and only 10-bit encoders can make it.
  const std::string dynamic = analysis ? analysis->dynamic : "";
  std::vector<norm::Rung> encoded = rungs;
  for (auto& r : encoded) r.bits = norm::encodeBits(r, dynamic);
  auto sig = jobSignature(a, mode, encoded);
  if (!sig) return base::fail("no machine can encode these renditions");

  double duration = mediaDuration;
  for (const auto& s : probe.streams) {
    if (s.codecType != "video") continue;
    if (auto d = s.disposition.find("attached_pic"); d != s.disposition.end() && d->second == 1) continue;
    if (double own = s.seconds(); own > 0 && duration > own) duration = own;
    break;
  }
  const double fps = analysis ? ff::rational(analysis->fps) : 0;
  if (!(fps > 0) || !std::isfinite(fps))
    return base::fail(jobs::final("the source's frame rate is unknown: probe it again"));
  auto ranges = chunkBounds(distSettings(a).chunkSeconds, duration, fps);
  if (ranges.empty()) return base::fail(jobs::final("the source's duration is unknown: probe it again"));
  return ChunkCut{std::move(*sig), std::move(ranges)};
}

}  // namespace brindel::server
