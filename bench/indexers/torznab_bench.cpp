// The Torznab client's two hot paths, each against what it stands on:
// - parseTorznab of a 16 MiB answer (about 27,000 items) against pugixml's plain load of the
//   same bytes with the same options (aim: at most 2×), medians of alternated rounds;
// - askIndexers over 16 endpoints each answering in 300 ms, against the slowest endpoint
//   asked alone (aim: at most 1.2×).
// Prints the times and the two ratios; never asserts.
#include <pugixml.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "db/db.h"
#include "server/acquire/acquire.h"
#include "server/indexers/torznab.h"
#include "support/benchkit.h"
#include "support/faketorznab.h"

using namespace brindel;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double bestOf(int runs, F&& fn) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

std::string bigAnswer(size_t* items) {
  std::vector<testsupport::TorznabEntry> list;
  size_t bytes = testsupport::torznabRSS({}).size();
  for (int i = 0;; ++i) {
    testsupport::TorznabEntry e;
    e.title = "Some.Film.Title." + std::to_string(1950 + i % 70) + ".1080p.BluRay.x264-GROUP" + std::to_string(i);
    e.guid = "https://tracker.example/details/" + std::to_string(i);
    e.enclosure = "https://tracker.example/download/" + std::to_string(i) + ".torrent?passkey=abcdef0123456789";
    e.size = std::to_string(1000000000 + i);
    e.seeders = std::to_string(i % 50);
    e.peers = std::to_string(i % 80);
    e.infohash = "0123456789abcdef0123456789abcdef" + fmt::format("{:08x}", i);
    e.extra = "<pubDate>Mon, 02 Jan 2023 15:04:05 +0000</pubDate><torznab:attr name=\"category\" value=\"2040\"/>"
              "<torznab:attr name=\"imdb\" value=\"0133093\"/><torznab:attr name=\"downloadvolumefactor\" value=\"1\"/>";
    bytes += testsupport::torznabItemXML(e).size();
    if (bytes > (16u << 20)) break;
    list.push_back(std::move(e));
  }
  *items = list.size();
  return testsupport::torznabRSS(list);
}

// The three readings of the same bytes, each timed on the thread's CPU clock.
struct Readings {
  const std::string& body;
  size_t items;

  // pugixml's load, with the options parseTorznab gives it (no DTD read).
  void load() const {
    pugi::xml_document doc;
    doc.load_buffer(body.data(), body.size(), kOptions, pugi::encoding_auto);
  }

  // What any reader that hands out items owning their strings must do besides the load: walk
  // every item's elements and copy out each text and each attribute's value (no number read,
  // no check, no field chosen).
  size_t copyOut() const {
    pugi::xml_document doc;
    doc.load_buffer(body.data(), body.size(), kOptions, pugi::encoding_auto);
    struct Bare {
      std::vector<std::string> texts, values;
    };
    std::vector<Bare> out;
    out.reserve(items);
    for (auto channel : doc.document_element().children())
      for (auto item : channel.children("item")) {
        Bare& b = out.emplace_back();
        for (auto c : item.children()) {
          if (const char* t = c.child_value(); *t) b.texts.emplace_back(t);
          for (auto a : c.attributes()) b.values.emplace_back(a.value());
        }
      }
    return out.size();
  }

  size_t parse() const {
    return server::parseTorznab(body, 1).value_or(std::vector<server::TorznabItem>{}).size();
  }

  static constexpr unsigned kOptions = pugi::parse_default & ~pugi::parse_doctype;
};

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// With "load", "copy" or "parse" as its argument the driver runs only that reading, 100 times
// or as many as the next argument says, for a profiler.
int main(int argc, char** argv) {
  size_t n = 0;
  const std::string body = bigAnswer(&n);
  const Readings r{body, n};
  if (argc > 1) {
    const std::string_view only = argv[1];
    std::vector<double> t;
    const int times = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
    for (int i = 0; i < times; ++i) {
      const double t0 = benchkit::threadCPUMillis();
      if (only == "load") r.load();
      else if (only == "copy") (void)r.copyOut();
      else if (only == "parse") (void)r.parse();
      else return 2;
      t.push_back(benchkit::threadCPUMillis() - t0);
    }
    std::printf("%s: median %.1f ms CPU\n", argv[1], median(t));
    return 0;
  }
  // Each round times the three one after another, in an order that turns from round to round,
  // so that each meets the allocator as the others leave it; the first round only warms up.
  constexpr int kRounds = 15;
  std::vector<double> ms[3], faults[3];
  size_t copied = 0, got = 0;
  for (int round = 0; round <= kRounds; ++round)
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      const long f0 = minorFaults();
      const double t0 = benchkit::threadCPUMillis();
      if (which == 0) r.load();
      else if (which == 1) copied = r.copyOut();
      else got = r.parse();
      const double t = benchkit::threadCPUMillis() - t0;
      if (round == 0) continue;
      ms[which].push_back(t);
      faults[which].push_back(double(minorFaults() - f0));
    }
  const double plain = median(ms[0]), bare = median(ms[1]), parsed = median(ms[2]);
  std::printf("parseTorznab: %.1f MiB, %zu items (%zu read): %.1f ms CPU; pugixml load: %.1f ms CPU; ratio %.2f (aim <= 2)\n",
              body.size() / 1048576.0, n, got, parsed, plain, parsed / plain);
  std::printf("  against the load with every item's texts and values copied out (%zu items): %.1f ms CPU; ratio %.2f\n",
              copied, bare, parsed / bare);
  std::printf("  medians of %d alternated rounds; page faults a run: load %.0f, copy-out %.0f, parse %.0f\n", kRounds,
              median(faults[0]), median(faults[1]), median(faults[2]));

  // 16 endpoints answering in 300 ms, one query each, asked by text only.
  benchkit::NewApp a("torznab-bench");
  server::App& app = *a.app;
  std::vector<std::unique_ptr<testsupport::FakeTorznab>> fakes;
  for (int i = 0; i < 16; ++i) {
    auto f = std::make_unique<testsupport::FakeTorznab>();
    f->setItems({{.title = "Film." + std::to_string(i), .guid = "g" + std::to_string(i), .link = f->svc.base() + "/f"}});
    f->svc.delay("GET /api", std::chrono::milliseconds(300));
    (void)app.db->exec("INSERT INTO indexers(kind, name, url, caps, created_at) VALUES ('torznab', ?, ?, ?, 1)",
                       "I" + std::to_string(i), f->api(), "{\"search\":true,\"movie\":[\"q\"]}");
    fakes.push_back(std::move(f));
  }
  const std::vector<server::TorznabQuery> q = {{.kind = "movie", .title = "Film", .year = 2000}};
  server::Indexer one;
  one.id = 1;
  one.name = "I0";
  one.url = fakes[0]->api();
  one.caps.search = true;
  one.caps.movie = std::vector<std::string>{"q"};
  // Each run's requests go to addresses last asked more than a second before.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  double alone = 1e100, all = 1e100;
  size_t items = 0;
  for (int r = 0; r < 3; ++r) {
    pause();
    alone = std::min(alone, bestOf(1, [&] { (void)server::indexerSearch(app, app.ctx, one, q[0]); }));
    pause();
    all = std::min(all, bestOf(1, [&] { items = server::askIndexers(app, app.ctx, q).items.size(); }));
  }
  std::printf("askIndexers: 16 endpoints at 300 ms, %zu items: %.1f ms; the slowest alone: %.1f ms; ratio %.2f (aim <= 1.2)\n",
              items, all, alone, all / alone);
  return 0;
}
