/*
 * Turns one ffmpeg run over a film into ranked places to break it into chapters. measureScenes
 * runs the command from sceneArgs and hands its log to parseScenes, which gives the SceneMarks
 * that are stored as JSON. sceneCands merges those marks into scored candidates, weighing each
 * with quietAround against the speech. sceneBreaks thins the candidates for the whole film, while
 * snapChapter picks one near a proposed start. The speech spans must be sorted by start, as they
 * are searched by halving.
 */
#include "norm/scenes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/jsonfields.h"
#include "base/regex.h"
#include "ff/probe.h"
#include "ff/tools.h"

namespace brindel::norm {

namespace {

double round2(double x) { return std::round(x * 100) / 100; }

// A missing list reads as empty, and a malformed pair is skipped without failing the record.
void readPairs(const base::Json& j, const char* key, std::vector<Pair>& out) {
  out.clear();
  const base::Json* list = base::findMember(j, key);
  if (!list || !list->is_array()) return;
  for (const auto& p : *list) {
    if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) continue;
    out.push_back({p[0].get<double>(), p[1].get<double>()});
  }
}

// Each pair is written as the array [a, b].
constexpr base::Fields kSceneMarks{
    base::field("version", &SceneMarks::version),
    base::field("cuts", &SceneMarks::cuts),
    base::field("blacks", &SceneMarks::blacks),
    base::field("silences", &SceneMarks::silences)};

}  // namespace

void to_json(base::Json& j, const SceneMarks& m) { kSceneMarks.write(j, m); }

void from_json(const base::Json& j, SceneMarks& m) {
  // Cleared first, since the struct starts at 2 and a record without a version must not pass as
  // current.
  m.version = 0;
  base::readMember(j, "version", m.version);
  readPairs(j, "cuts", m.cuts);
  readPairs(j, "blacks", m.blacks);
  readPairs(j, "silences", m.silences);
}

std::vector<std::string> sceneArgs(const std::string& video, const std::string& audio) {
  std::vector<std::string> args = {"-nostats", "-i", video};
  if (!audio.empty()) {
    args.push_back("-i");
    args.push_back(audio);
  }
  // The picture is shrunk to 160 wide, with an even height, before detection; black must last 0.2
  // s and silence 1 s to be reported.
  std::string graph = "[0:v:0]scale=160:-2,scdet=threshold=6,blackdetect=d=0.2:pic_th=0.90:pix_th=0.12[v]";
  if (!audio.empty()) graph += ";[1:a:0]silencedetect=n=-38dB:d=1[a]";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]"});
  if (!audio.empty()) args.insert(args.end(), {"-map", "[a]"});
  args.insert(args.end(), {"-f", "null", "-"});
  return args;
}

base::Result<SceneMarks> measureScenes(const base::Context& ctx, const std::string& video, const std::string& audio,
                                       double duration) {
  auto run = ff::output(ctx, sceneArgs(video, audio));
  if (!run.status) return std::unexpected(run.status.error());
  return parseScenes(run.text, duration);
}

SceneMarks parseScenes(std::string_view log, double duration) {
  static const auto cutRE = base::mustCompile(R"(lavfi\.scd\.score: ([\d.]+), lavfi\.scd\.time: ([\d.]+))");
  static const auto blackRE = base::mustCompile(R"(black_start:([\d.]+) black_end:([\d.]+))");
  static const auto silenceRE = base::mustCompile(R"(silence_(start|end): ([\d.]+))");
  SceneMarks m;
  std::string a, b;
  // FindAndConsume advances this view past each match, so it is reset to the whole log before the
  // next pattern. The cut lines give the score before the time, so a and b swap places there.
  re2::StringPiece in(log.data(), log.size());
  while (RE2::FindAndConsume(&in, *cutRE, &a, &b)) m.cuts.push_back({round2(ff::atof(b)), round2(ff::atof(a))});
  in = re2::StringPiece(log.data(), log.size());
  while (RE2::FindAndConsume(&in, *blackRE, &a, &b)) m.blacks.push_back({round2(ff::atof(a)), round2(ff::atof(b))});
  in = re2::StringPiece(log.data(), log.size());
  bool open = false;
  double openAt = 0;
  while (RE2::FindAndConsume(&in, *silenceRE, &a, &b)) {
    double t = ff::atof(b);
    if (a == "start") {
      open = true;
      openAt = t;
    } else if (open) {
      m.silences.push_back({round2(openAt), round2(t)});
      open = false;
    }
  }
  if (open && duration > openAt) m.silences.push_back({round2(openAt), round2(duration)});
  m.version = kSceneMarksVersion;
  return m;
}

QuietAround quietAround(const Spans& speech, double t) {
  QuietAround q;
  auto it = std::upper_bound(speech.begin(), speech.end(), t, [](double v, const Pair& s) { return v < s[0]; });
  size_t i = static_cast<size_t>(it - speech.begin());
  q.after = it == speech.end() ? std::numeric_limits<double>::infinity() : (*it)[0] - t;
  q.before = t;
  // Spans are sorted by start, so an overlapping earlier line may end later than the nearest one;
  // up to eight are checked.
  for (size_t k = i, n = 0; k > 0 && n < 8; --k, ++n) {
    const Pair& s = speech[k - 1];
    // A line counts only from 0.2 s inside both edges: for [10, 12], 11.9 is not inside, yet
    // before is 0.
    if (s[1] > t + 0.2 && s[0] < t - 0.2) q.inside = true;
    q.before = std::min(q.before, std::max(0.0, t - s[1]));
  }
  return q;
}

std::vector<SceneBreak> sceneCands(const SceneMarks& marks, const Spans& speech) {
  struct Feature {
    double t = 0, cut = 0;
    bool dark = false, quiet = false;
  };
  std::vector<Feature> fs;
  for (const auto& b : marks.blacks) fs.push_back({b[1], 0, true, false});
  for (const auto& c : marks.cuts) fs.push_back({c[0], c[1], false, false});
  for (const auto& s : marks.silences) fs.push_back({s[1], 0, false, true});
  std::stable_sort(fs.begin(), fs.end(), [](const Feature& x, const Feature& y) { return x.t < y.t; });

  std::vector<Feature> groups;
  for (const auto& f : fs) {
    // The distance runs from the group's time, which a black moves: a cut at 100, a black end at
    // 101 and a silence end at 102.2 make one group at 101.
    if (!groups.empty() && f.t - groups.back().t < 1.5) {
      Feature& g = groups.back();
      g.cut = std::max(g.cut, f.cut);
      g.quiet = g.quiet || f.quiet;
      if (f.dark) {
        g.dark = true;
        g.t = f.t;
      }
      continue;
    }
    groups.push_back(f);
  }

  std::vector<SceneBreak> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // A cut of 30 adds 1.2, and 50 or more adds the full 2. With a fade, silence, 5 s without
    // speech before and 10 s after, the total is 1.2 + 3 + 1 + 0.5 + 1 = 6.7.
    SceneBreak b{g.t, std::min(g.cut / 25, 2.0), "cut"};
    if (g.dark) {
      b.kind = "fade";
      b.score += 3;
    }
    bool inSilence = std::any_of(marks.silences.begin(), marks.silences.end(),
                                 [&](const Pair& s) { return g.t >= s[0] - 0.5 && g.t <= s[1] + 0.5; });
    if (g.quiet || inSilence) {
      b.score += 1;
      if (b.kind != "fade") b.kind = "quiet";
    }
    auto q = quietAround(speech, g.t);
    b.score += std::min(q.before, 10.0) / 10 + std::min(q.after, 10.0) / 10;
    if (q.inside)
      b.score -= 3;
    else if (q.before < 2 && q.after < 2)
      b.score -= 2;
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<SceneBreak> sceneBreaks(const SceneMarks& marks, const Spans& speech, double duration) {
  auto cands = sceneCands(marks, speech);
  std::stable_sort(cands.begin(), cands.end(),
                   [](const SceneBreak& x, const SceneBreak& y) { return x.score > y.score; });
  // A film of 5400 s may have 180 breaks, the start included; the bounds are 30 and 200.
  const size_t limit = static_cast<size_t>(std::max(30.0, std::min(200.0, duration / 30)));
  std::vector<SceneBreak> kept = {{0, 0, "start"}};
  for (const auto& c : cands) {
    // Scores only fall from here on, so the first one at or below zero ends the search.
    if (kept.size() >= limit || c.score <= 0) break;
    if (c.at < 20 || c.at > duration - 20) continue;
    bool near = std::any_of(kept.begin(), kept.end(), [&](const SceneBreak& k) { return std::abs(c.at - k.at) < 20; });
    if (near) continue;
    kept.push_back(c);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const SceneBreak& x, const SceneBreak& y) { return x.at < y.at; });
  return kept;
}

double snapChapter(const SceneMarks& marks, const Spans& speech, double at, double lower) {
  auto it = std::lower_bound(speech.begin(), speech.end(), at - 0.5,
                             [](const Pair& s, double v) { return s[0] < v; });
  if (it == speech.end()) return at;
  const size_t i0 = static_cast<size_t>(it - speech.begin());
  // Walks back to the start of the dialogue run, less than 60 s in all: with at 100 and lines [80,
  // 88], [94, 98] and [101, 103], the gap of 3 s leads to 94 and the gap of 6 s stops there.
  size_t i = i0;
  while (i > 0 && speech[i][0] - speech[i - 1][1] < 4 && speech[i0][0] - speech[i - 1][0] < 60) --i;
  const double c = speech[i][0];
  double d = std::max(lower, std::min(c, at) - 120);
  if (i > 0) d = std::max(d, speech[i - 1][1]);

  // Used when no candidate fits: at most half a second before the run, 93.5 in that example.
  double answer = std::min(at, c - 0.5);
  double best = -std::numeric_limits<double>::infinity();
  for (const auto& cand : sceneCands(marks, speech)) {
    if (cand.at < d || cand.at > c || cand.at > at + 1) continue;
    // A candidate loses one point for each 120 s it lies before the run.
    double v = cand.score - (c - cand.at) / 120;
    if (v > best) {
      best = v;
      answer = cand.at;
    }
  }
  return answer < lower ? at : answer;
}

}  // namespace brindel::norm
