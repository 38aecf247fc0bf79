#include <chrono>
#include <mutex>

#include "base/taskgroup.h"
#include "server/acquire/acquire.h"
#include "server/core/app.h"

namespace brindel::server {

namespace {

constexpr auto kEndpointTime = std::chrono::seconds(45);

// "name", or "name · via" for an endpoint of a Prowlarr.
std::string labelOf(const Indexer& ep) { return ep.via.empty() ? ep.name : ep.name + " \u00b7 " + ep.via; }

// What one endpoint gave for all the queries: its items, and its last error of a query that
// failed without items.
struct endpointAnswer {
  std::vector<TorznabItem> items;
  std::optional<std::string> lastError;
};

endpointAnswer askEndpoint(App& app, const base::Context& parent, const Indexer& ep,
                           const std::vector<torznabQuery>& queries) {
  auto [ctx, cancel] = base::withTimeout(parent, kEndpointTime);
  endpointAnswer out;
  for (const auto& q : queries) {
    std::vector<TorznabItem> got;
    std::optional<base::Error> err;
    auto first = indexerSearch(app, ctx, ep, q);
    if (first) got = std::move(*first);
    else err = first.error();
    if (byID(ep, q.kind, q.tmdb, q.imdb)) {
      torznabQuery text = q;
      text.tmdb = 0;
      text.imdb.clear();
      auto second = indexerSearch(app, ctx, ep, text);
      if (second) got.insert(got.end(), std::make_move_iterator(second->begin()), std::make_move_iterator(second->end()));
      else if (!err) err = second.error();
    }
    if (!err || !got.empty()) {
      out.items.insert(out.items.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    } else {
      out.lastError = err->message();
    }
  }
  cancel();
  return out;
}

}  // namespace

IndexerAnswers askIndexers(App& app, const base::Context& ctx, const std::vector<torznabQuery>& queries) {
  IndexerAnswers out;
  std::vector<Indexer> eps;
  for (const auto& ix : loadIndexers(app, true)) {
    out.names[ix.id] = ix.name;
    for (auto& ep : endpoints(ix)) eps.push_back(std::move(ep));
  }
  std::mutex mu;  // the common list and the errors
  base::TaskGroup tasks;
  for (const auto& ep : eps)
    tasks.go("indexer search", [&, ep] {
      auto got = askEndpoint(app, ctx, ep, queries);
      std::lock_guard lk(mu);
      if (!got.items.empty() || !got.lastError) {
        out.items.insert(out.items.end(), std::make_move_iterator(got.items.begin()),
                         std::make_move_iterator(got.items.end()));
      } else {
        out.errors[labelOf(ep)] = *got.lastError;
      }
    });
  while (!tasks.waitFor(std::chrono::hours(1))) {
  }
  out.items = oneEach(std::move(out.items));
  return out;
}

std::vector<TorznabItem> oneEach(std::vector<TorznabItem> items) {
  std::vector<TorznabItem> out;
  std::map<std::string, size_t> place;
  for (auto& it : items) {
    const std::string key = !it.infoHash.empty() ? it.infoHash : it.guid;
    auto [at, fresh] = place.try_emplace(key, out.size());
    if (fresh) out.push_back(std::move(it));
    else if (it.seeders > out[at->second].seeders) out[at->second] = std::move(it);
  }
  return out;
}

}  // namespace brindel::server
