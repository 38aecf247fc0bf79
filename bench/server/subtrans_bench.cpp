// Subtitle translation against a translating fake on 127.0.0.1 that answers at once; a small
// driver printing its figures (medians of rounds that alternate the two sides measured, the
// machine being shared; BRINDEL_BENCH_ROUNDS sets their number, 15 by default):
// - a 1,500-cue job ÷ the same notes request and 13 batch requests sent by a bare loop of
//   Complete, four at once (aim: at most 1.15), with the snapshot bytes the job writes and
//   their encoding time (a JSON value dumped against the text the job writes);
// - a resumed job with 1,499 of 1,500 cues done: the requests it sends (aim: 1) and its time
//   ÷ a fresh job over a file of one cue (aim: at most 2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/settings.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/models/cues.h"
#include "server/models/settings.h"
#include "server/models/subtrans.h"
#include "server/models/transfake.h"
#include "subs/vtt.h"
#include "support/benchkit.h"
#include "support/fakeservice.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFP = "ef00000000000000000000000000000000000003";

std::string sourceVTT(int n) {
  std::string s = "WEBVTT\n\n";
  for (int i = 0; i < n; ++i)
    s += fmt::format("{}\n{}\nLine number {} of the film, said by someone\n\n", i, subs::timing(i, i + 0.8), i);
  return s;
}

struct Bench : benchkit::NewApp {
  testsupport::FakeService fake;
  transtest::Translator model{fake};
  fs::path store;
  int64_t storeId = 0, media = 0, stem = 0;
  std::string stemFile;

  Bench() : NewApp("subtrans-bench") {
    auto& d = *app->db;
    (void)db::setSetting(d, "ai",
                         base::Json{{"provider", {{"kind", "openai"}, {"url", fake.base() + "/v1"}, {"key", "k"}}},
                                    {"models", {{"subtitles", "chat-small"}}}});
    store = dir / "store";
    fs::create_directories(store / "media" / kFP);
    storeId = d.exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store.string())->lastInsertId;
    (void)d.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", kFP);
    media = d.exec("INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) "
                   "VALUES (?, 'film.mkv', 1, 1, 0, 0)",
                   kFP)
                ->lastInsertId;
    const std::string rel = std::string("media/") + kFP + "/sub.en.vtt";
    stemFile = (store / rel).string();
    stem = d.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, created_at) "
                  "VALUES (?, 'sub', 0, ?, ?, 10, 'vtt', 'en', '{\"track\":2}', 'source', 0)",
                  media, storeId, rel)
               ->lastInsertId;
  }
  std::string result() const { return (dir / "subtitles" / "ef" / (std::string(kFP) + "-tr-fr.vtt")).string(); }

  // One job run as the runner would, its wall time in milliseconds.
  double job() {
    server::Job j;
    j.id = app->db->exec("INSERT INTO jobs(kind, ref, arg, state, attempts, created_at) VALUES ('subtrans', ?, 'fr', "
                         "'running', 1, 0)",
                         media)
               ->lastInsertId;
    j.kind = "subtrans";
    j.ref = media;
    j.arg = "fr";
    const auto t0 = std::chrono::steady_clock::now();
    auto r = server::jobSubTrans(*app, app->ctx, j);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) throw std::runtime_error(r.error().message());
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  void source(int cues) { (void)base::writeFileAtomic(stemFile, sourceVTT(cues)); }

  // The same requests sent by a bare loop: the notes call, then every batch, four at once.
  double bareLoop(int cues) {
    const subs::VTT vtt = subs::parseVTTText(sourceVTT(cues));
    const auto use = server::aiFor(*app, "subtitles");
    llm::Client& client = server::modelClient(*app);
    const auto t0 = std::chrono::steady_clock::now();
    llm::Request notes;
    notes.model = use.model;
    notes.system = server::notesPrompt("English", "French");
    notes.messages.push_back({"user", server::notesInput("", "", vtt), {}});
    notes.effort = "low";
    (void)client.complete(app->ctx, use.provider, notes);
    const std::string prompt = server::batchPrompt("English", "French", "", "notes");
    const int batches = (cues + 119) / 120;
    (void)server::eachAtOnce(app->ctx, batches, 4, [&](const base::Context& c, int b) -> base::Result<void> {
      std::vector<int> ids;
      for (int i = b * 120; i < std::min(cues, (b + 1) * 120); ++i) ids.push_back(i);
      llm::Request req;
      req.model = use.model;
      req.system = prompt;
      req.messages.push_back({"user", server::batchInput(vtt, ids, {}), {}});
      req.maxTokens = 16000;
      req.effort = "low";
      auto r = client.complete(c, use.provider, req);
      if (!r) return base::fail(r.error());
      return {};
    });
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }

  // The snapshots a fresh job takes: the first (the notes) and one per batch; the keeper
  // writes fewer when batches end together, and the result takes the last one's place. Their
  // bytes, and the time to encode them all (under the job's mutex) as a JSON value dumped and
  // as the text the job writes.
  struct Snapshots {
    size_t bytes = 0;
    double valueMs = 0, textMs = 0;
  };
  Snapshots snapshots(int cues) {
    const subs::VTT vtt = subs::parseVTTText(sourceVTT(cues));
    std::vector<server::TransState> states;
    server::TransState s;
    s.core.hash = server::contentHash(sourceVTT(cues));
    s.core.model = "chat-small";
    s.notes = std::string(base::trimSpace(transtest::Translator::kNotes));
    states.push_back(s);
    for (int b = 0; b * 120 < cues; ++b) {
      for (int i = b * 120; i < std::min(cues, (b + 1) * 120); ++i) s.core.done[i] = "[fr] " + vtt.cues[i].text;
      states.push_back(s);
    }
    Snapshots out;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& st : states) out.bytes += base::dumpJSON(server::transStateJSON(st)).size();
    auto t1 = std::chrono::steady_clock::now();
    size_t text = 0;
    for (const auto& st : states) text += server::transStateText(st).size();
    auto t2 = std::chrono::steady_clock::now();
    if (text != out.bytes) throw std::runtime_error("the snapshot's text differs from its JSON value");
    out.valueMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    out.textMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
    return out;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of a then b, one after the other: the medians of a, of b and of each round's a ÷ b.
struct Paired {
  double a = 0, b = 0, ratio = 0;
};
template <class A, class B>
Paired paired(int rounds, A&& a, B&& b) {
  std::vector<double> as, bs, ratios;
  for (int i = 0; i < rounds; ++i) {
    as.push_back(a());
    bs.push_back(b());
    ratios.push_back(as.back() / bs.back());
  }
  return {median(as), median(bs), median(ratios)};
}

int rounds() {
  const char* v = std::getenv("BRINDEL_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 15;
}

}  // namespace

int main() {
  Bench bench;
  const int runs = rounds();

  bench.source(1500);
  (void)bench.job();  // the first of each warms its caches and connections
  (void)bench.bareLoop(1500);
  const Paired fresh = paired(runs, [&] { return bench.job(); }, [&] { return bench.bareLoop(1500); });
  std::printf("1,500 cues (medians of %d rounds): job %.1f ms, bare loop of the same 14 requests %.1f ms, ratio %.3f "
              "(aim <= 1.15)\n",
              runs, fresh.a, fresh.b, fresh.ratio);
  Bench::Snapshots snaps;
  double valueMs = 1e100, textMs = 1e100;
  for (int i = 0; i < runs; ++i) {
    snaps = bench.snapshots(1500);
    valueMs = std::min(valueMs, snaps.valueMs);
    textMs = std::min(textMs, snaps.textMs);
  }
  std::printf("snapshots per job, at most (the notes and one per batch): %zu bytes, encoded in %.2f ms as a JSON "
              "value, %.2f ms as text (%.2fx)\n",
              snaps.bytes, valueMs, textMs, valueMs / textMs);

  // Resumed: every cue but one done in the partial file.
  const std::string bytes = sourceVTT(1500);
  const subs::VTT vtt = subs::parseVTTText(bytes);
  server::TransState kept;
  kept.core.hash = server::contentHash(bytes);
  kept.core.model = "chat-small";
  kept.notes = "notes";
  for (int i = 0; i < 1500; ++i)
    if (i != 700) kept.core.done[i] = "[fr] " + vtt.cues[i].text;
  const std::string partial = server::partialPath(bench.result());
  size_t sent = 0;
  auto resumed = [&] {
    bench.source(1500);
    (void)server::keepJSON(partial, server::transStateJSON(kept))();
    const size_t before = bench.fake.count(transtest::Translator::kRoute);
    const double t = bench.job();
    sent = std::max(sent, bench.fake.count(transtest::Translator::kRoute) - before);
    return t;
  };
  auto one = [&] {
    bench.source(1);
    (void)fs::remove(partial);
    return bench.job();
  };
  const Paired again = paired(runs, resumed, one);
  std::printf("resumed 1,499 of 1,500: %zu requests sent at most (aim 1), %.1f ms; a fresh 1-cue job %.1f ms; ratio "
              "%.3f (aim <= 2)\n",
              sent, again.a, again.b, again.ratio);
  return 0;
}
