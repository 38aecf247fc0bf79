// A profile's ladder as rungs, and the split of a profile into encode passes.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "norm/profile.h"

namespace brindel::norm {

namespace rungs_impl {

// The constant-quality value by codec and height.
int64_t crfFor(std::string_view codec, int64_t height) {
  struct Row {
    int64_t from, h264, hevc;
  };
  // Rows run from tall to short because the first one the height reaches wins: 900 lines miss 2160
  // and 1080 and take the 720 row, so 21 for h264 and 24 for hevc. A codec other than "hevc" gets
  // the h264 column.
  static constexpr Row table[] = {{2160, 21, 22}, {1080, 21, 23}, {720, 21, 24}, {480, 22, 26}, {360, 23, 28}};
  for (const Row& r : table)
    if (height >= r.from) return codec == "hevc" ? r.hevc : r.h264;
  return codec == "hevc" ? 28 : 24;
}

bool has(const std::vector<std::string>& codecs, std::string_view c) {
  return std::find(codecs.begin(), codecs.end(), c) != codecs.end();
}

}  // namespace rungs_impl

std::string Rung::label() const {
  std::string_view name;
  if (codec == "h264") name = "H.264";
  else if (codec == "hevc") name = "HEVC";
  else if (codec == "av1") name = "AV1";
  return fmt::format("{}p {}", height, name);
}

std::vector<AudioRung> Sound::rungs() const {
  std::vector<AudioRung> a{{"aac", 2, stereo, 0, false}};
  if (multi > 0) a.push_back({"aac", 6, multi, 6, false});
  a.push_back({"aac", 2, low, 0, true});
  return a;
}

// Builds the rungs tallest first, h264 before hevc at each height, whatever order the steps and
// codecs come in; other codecs yield none.
std::vector<Rung> rungs(const Profile& p, const std::vector<Step>& steps, const std::vector<std::string>& codecs) {
  using namespace rungs_impl;
  std::vector<Step> sorted = steps;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Step& a, const Step& b) { return a.height > b.height; });
  std::vector<Rung> out;
  for (const Step& s : sorted) {
    for (const char* c : {"h264", "hevc"}) {
      if (!has(codecs, c)) continue;
      const bool hevc = std::string_view(c) == "hevc";
      Rung r;
      r.height = s.height;
      r.codec = c;
      r.bits = 8;
      r.hdr = hevc;
      r.crf = crfFor(c, s.height);
      // An hevc rung gets three quarters of the step's rate: 4001 becomes 3000.75, rounded to
      // 3001.
      r.maxKbps = hevc ? std::llround(double(s.kbps) * 0.75) : s.kbps;
      r.effort = p.effort;
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Rung> liveRungs(const Profile& p) { return rungs(p, p.live, p.liveCodecs); }

std::vector<Pass> passes(const Profile& p) {
  using namespace rungs_impl;
  const std::vector<Rung> all = rungs(p, p.ladder, p.codecs);
  const std::string low = has(p.codecs, "h264") ? "h264" : "hevc";
  std::vector<Rung> p0, p1;
  for (const Rung& r : all) (r.codec == low && r.height <= 480 ? p0 : p1).push_back(r);
  if (p0.empty()) {
    // The smallest rung of the low codec comes first on its own.
    auto last = std::find_if(p1.rbegin(), p1.rend(), [&low](const Rung& r) { return r.codec == low; });
    // The iterator runs backwards, so the rung is copied first and then erased through
    // next(last).base(), which points at the same element. With h264 at 1080 and 720, 720 moves to
    // p0 and 1080 stays in p1.
    if (last != p1.rend()) {
      p0.push_back(*last);
      p1.erase(std::next(last).base());
    }
  }
  std::vector<Pass> passes;
  // An empty ladder yields no encode pass, so the sound rungs drop out with it.
  if (!all.empty()) {
    passes.push_back(Pass{std::move(p0), p.sound.rungs(), true, false});
    if (!p1.empty()) passes.push_back(Pass{std::move(p1), {}, false, false});
  }
  if (p.extras) passes.push_back(Pass{{}, {}, true, false});
  if (p.original) passes.push_back(Pass{{}, {}, false, true});
  // Overrides replace passes by their position in the finished list, so this must run last; an
  // index outside the list is ignored.
  for (const auto& [n, pass] : p.only)
    if (n >= 0 && n < int64_t(passes.size())) passes[size_t(n)] = pass;
  return passes;
}

// Earlier overrides are cleared in the copy, so only pass n can differ from what the profile gives
// by itself.
Profile withPass(const Profile& p, int64_t n, std::vector<Rung> video, std::vector<AudioRung> audio, bool extras,
                 bool original) {
  Profile c = p;
  c.only.clear();
  c.only[n] = Pass{std::move(video), std::move(audio), extras, original};
  return c;
}

}  // namespace brindel::norm
