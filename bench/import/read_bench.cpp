// jfFetch of a generated library (20 users, 100,000 films, 5,000 viewing entries per user) from
// the fake media server on loopback, beside the same page requests fetched by curl one after
// the other over one connection (the transfer floor); prints the times, their ratio and the
// read model's memory per item.
#include <curl/curl.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/jsonvalue.h"
#include "server/core/app.h"
#include "server/import/detail/import.h"
#include "support/benchkit.h"
#include "support/fakemediaserver.h"

using namespace brindel;

namespace {

size_t sink(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  testsupport::FakeMediaServer jf(false);
  jf.generate(20, 100'000, 5'000);
  // The App New makes: the import's state stands on the identification's, which a bare App lacks.
  benchkit::NewApp made("jfread");
  if (!made.app) return 1;
  server::App& app = *made.app;

  jf.svc.clearLog();
  const size_t before = mallinfo2().uordblks;
  auto t0 = std::chrono::steady_clock::now();
  auto raw = server::jfFetch({}, app, jf.base(), jf.key);
  const double ours = seconds(t0);
  if (!raw) {
    std::fprintf(stderr, "jfFetch: %s\n", raw.error().message().c_str());
    return 1;
  }
  const size_t after = mallinfo2().uordblks;
  const auto log = jf.svc.log();

  CURL* c = curl_easy_init();
  size_t bytes = 0;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &bytes);
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Accept: application/json");
  h = curl_slist_append(h, ("Authorization: MediaBrowser Token=\"" + jf.key + "\"").c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  t0 = std::chrono::steady_clock::now();
  for (const auto& s : log) {
    std::string url = jf.base() + s.path + (s.rawQuery.empty() ? "" : "?" + s.rawQuery);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_perform(c);
  }
  const double floor = seconds(t0);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);

  const size_t items = (*raw)->items.size();
  size_t entries = 0;
  for (const auto& [u, d] : (*raw)->data) entries += d.size();
  std::printf("requests %zu, answer bytes %zu, items %zu, viewing entries %zu\n", log.size(), bytes, items, entries);
  std::printf("jfFetch %.3f s, curl %.3f s, ratio %.2f\n", ours, floor, ours / floor);
  std::printf("read model %.1f MiB, %.0f bytes per item (viewing entries included)\n",
              static_cast<double>(after - before) / (1 << 20), static_cast<double>(after - before) / items);
  return 0;
}
