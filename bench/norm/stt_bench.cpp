// The cues of two hours of heard speech (18,000 words: two speakers, pauses, sentence and
// clause ends, a shot change every few seconds): grouped, merged and timed (speechCues), each
// cue's text laid out (breakLines) and the list timed again (timeCues), as "sttwrite" does;
// and the same on four times the words, which must stay linear (≤ 4.4 × the time).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "norm/stt.h"

using namespace brindel;

namespace {

struct Speech {
  std::vector<norm::Word> words;
  std::vector<double> shots;
};

// n words of 2 to 9 letters, 0.35 s apart with a longer pause now and then.
Speech speech(int n) {
  Speech s;
  double t = 0;
  for (int i = 0; i < n; ++i) {
    norm::Word w;
    w.start = t;
    w.end = t + 0.25;
    w.text = " " + std::string(2 + (i * 7) % 8, 'a' + char(i % 26));
    if (i % 13 == 12) w.text += ".";
    else if (i % 7 == 6) w.text += ",";
    w.speaker = (i / 40) % 2 + 1;
    s.words.push_back(std::move(w));
    t += i % 29 == 28 ? 1.3 : i % 11 == 10 ? 0.6 : 0.4;
    if (i % 17 == 16) s.shots.push_back(t - 0.05);
  }
  return s;
}

void cues(const Speech& s) {
  const norm::SubRules rules = norm::rulesFor("en");
  auto cues = norm::speechCues(s.words, s.shots, rules);
  for (auto& c : cues) c.text = norm::breakLines(c.text, rules);
  norm::timeCues(cues, s.shots, rules);
  benchmark::DoNotOptimize(cues.data());
}

void BM_SpeechCues(benchmark::State& state) {
  const Speech s = speech(static_cast<int>(state.range(0)));
  for (auto _ : state) cues(s);
  state.counters["words"] = double(s.words.size());
}
BENCHMARK(BM_SpeechCues)->Arg(18000)->Arg(72000)->Unit(benchmark::kMillisecond);

}  // namespace
