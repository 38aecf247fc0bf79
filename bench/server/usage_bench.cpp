// The usage reports' costs, each beside what it stands on: the gzip stream of a full batch
// (50,000 events, 4,032 texts, 5,000 plays) against Debian's `gzip -9` of the same body (the
// same level, so the sizes match within a few bytes); and POST /api/usage with 200 events
// through the real HTTP stack on loopback against GET /api/ping through the same chain, p50 of
// the round trip on one kept-alive connection. A small driver printing its figures.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "http/testkit.h"
#include "run_tool.h"
#include "server/admin/detail/usage.h"
#include "server/core/app.h"
#include "support/benchkit.h"
#include "usage/usage.h"

using namespace brindel;

namespace {

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sessions of ten events each over a table of interface words, and finished plays.
usage::Batch fullBatch() {
  usage::Batch b;
  b.version = "0.1.0";
  const char* pages[] = {"/", "/title/:", "/admin/settings?tab=general", "/watch/:", "/browse", "/search"};
  // The first six strings are the bare pages; after that the index is appended, as in "/ 6" for i
  // = 6, so all 4,032 differ. Events draw page from 1 to 4,032 and ctl from 0 to 4,031, so the
  // table's size and those two bounds must change together.
  for (size_t i = 0; b.strings.size() < 4032; ++i)
    b.strings.push_back(std::string(pages[i % 6]) + (i < 6 ? "" : " " + std::to_string(i)));
  // A fixed seed gives the same batch on every run, so sizes can be compared between runs. The
  // arithmetic wraps at 32 bits, and braced initialisers are evaluated left to right, so each
  // field gets the same draw every time.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (uint32_t s = 0; s < 5000; ++s) {
    usage::Session session{.user = next(), .tab = next(), .start = 1800000000 + s, .device = 1, .app = 1, .role = 2,
                           .where = 1, .lang = 1};
    // 5,000 sessions of ten events make the 50,000 of a full batch.
    for (int e = 0; e < 10; ++e)
      session.events.push_back(usage::Event{.dt = next() % 600,
                                            .kind = static_cast<uint8_t>(1 + next() % 8),
                                            .page = 1 + next() % 4032,
                                            .ctl = next() % 4032,
                                            .ctx = next() % 64,
                                            .val = next() % 8});
    b.sessions.push_back(std::move(session));
  }
  for (uint32_t p = 0; p < 5000; ++p)
    b.plays.push_back(usage::Play{.user = next(), .start = 1800000000 + p, .device = 1, .app = 1, .role = 2,
                                  .where = 1, .drive = 1, .watched = next() % 7200, .kbps = next() % 20000,
                                  .link = next() % 50000, .first = next() % 3000, .rtt = next() % 100,
                                  .height = 1080, .share = 90, .best = 2160, .can = 0x1FF, .codec = 1});
  return b;
}

void encodeFigures() {
  const usage::Batch b = fullBatch();
  // The body is written out once, as gzip's input and for the raw size. The timed runs call encode
  // on the batch itself, so their figure covers all that encode does from the structs to the
  // finished stream.
  const std::string body = usage::raw(b);
  std::string z;
  std::vector<double> ours;
  for (int i = 0; i < 7; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    z = usage::encode(b);
    ours.push_back(ms(std::chrono::steady_clock::now() - t0));
  }
  const std::filesystem::path file = benchkit::freshDir("usage-bench") / "body";
  // The temporary stream closes at the end of this statement, so the whole body is in the file
  // before gzip opens it.
  std::ofstream(file, std::ios::binary) << body;
  std::vector<double> theirs;
  // -n leaves the file name and time out of the gzip header; -c writes to standard output and so
  // keeps the input for the next run.
  for (int i = 0; i < 7; ++i) theirs.push_back(ms(benchkit::timeTool({"gzip", "-9", "-n", "-c", file.string()})));
  // gzip's own stream, for its size.
  const std::string out = file.string() + ".gz";
  const std::string cmd = "gzip -9 -n -c '" + file.string() + "' > '" + out + "'";
  size_t theirSize = 0;
  // If the command fails, the size stays 0 and is printed as such; the timings are still reported.
  if (std::system(cmd.c_str()) == 0) theirSize = std::filesystem::file_size(out);
  std::filesystem::remove_all(file.parent_path());
  const double a = benchkit::median(ours), g = benchkit::median(theirs);
  std::printf("encode of a full batch (%zu bytes raw): %.1f ms, %zu bytes; gzip -9 of the same body: %.1f ms, %zu "
              "bytes; ratio %.2f (aim <= 1.1)\n",
              body.size(), a, z.size(), g, theirSize, g > 0 ? a / g : 0);
}

void postFigures() {
  const std::filesystem::path dir = benchkit::freshDir("usage-post-bench");
  auto app = benchkit::benchApp(dir);
  benchkit::admitTestViewer(*app);
  if (!server::switchUsage(*app, true)) throw std::runtime_error("usage reports could not be switched on");
  benchkit::Served served;
  served.start(*app);
  base::Json e = base::Json::array(), s = base::Json::array();
  for (int i = 0; i < 40; ++i) s.push_back("/admin/page-" + std::to_string(i));
  // Six numbers an event in one flat array, 1,200 in all: event 45 becomes 45, 6, 6, 5, 0, 0. The
  // third runs from 1 to 40 and the fourth from 0 to 39, in step with the 40 strings in s.
  for (int i = 0; i < 200; ++i)
    for (int v : {i % 50, 1 + i % 8, 1 + i % 40, i % 40, 0, 0}) e.push_back(v);
  const std::string post =
      base::Json{{"t", 7}, {"a", 60000}, {"d", 1}, {"p", 1}, {"l", "en"}, {"s", s}, {"e", e}}.dump();
  http::testkit::Client client;
  auto ask = [&](const std::string& method, const std::string& path, const std::string& body, int want) {
    http::testkit::Call c;
    c.method = method;
    c.path = path;
    c.headers = {"X-Test-User: a", "X-Brindel: 1", "Content-Type: application/json"};
    if (!body.empty()) c.body = body;
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.call(served.base, c);
    // An unexpected status ends the bench, so a refused request never enters the medians.
    if (r.status != want) throw std::runtime_error(path + ": status " + std::to_string(r.status) + " " + r.error);
    return ms(std::chrono::steady_clock::now() - t0);
  };
  std::vector<double> posts, pings;
  // Ping and post take turns, so a slow spell of the machine weighs on both medians. 100 posts of
  // 200 events make 20,000 between two takes.
  for (int i = 0; i < 600; ++i) {
    // A new batch every 100 posts keeps them under the limit of 50,000 events.
    if (i % 100 == 0) (void)server::usageOf(*app).take(true, app->clock->now(), "0");
    pings.push_back(ask("GET", "/api/ping", "", 200));
    posts.push_back(ask("POST", "/api/usage", post, 204));
  }
  // The last take comes at i = 500, so the 100 posts since then account for up to 20,000 events
  // here.
  const size_t gathered = server::usageOf(*app).count().events;
  served.stop();
  std::filesystem::remove_all(dir);
  const double p = benchkit::median(posts), g = benchkit::median(pings);
  std::printf("POST /api/usage with 200 events (%zu bytes): p50 %.3f ms; GET /api/ping: p50 %.3f ms; ratio %.2f "
              "(aim <= 3); %zu events gathered since the last batch\n",
              post.size(), p, g, g > 0 ? p / g : 0, gathered);
}

}  // namespace

int main() {
  // A failure while posting still leaves the encode figures printed, and the exit status becomes
  // 1.
  try {
    encodeFigures();
    postFigures();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "usage_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
