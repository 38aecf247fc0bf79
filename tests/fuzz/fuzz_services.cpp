// libFuzzer target: the answers of the outside services, as their clients read them over
// HTTP from a stand-in on 127.0.0.1 that answers every request with the input: The Movie
// Database's searches, details, seasons, collections, episode groups, discoveries, genres
// and people; OpenSubtitles' quota and searches; the media database's title sheets.
// Byte 0 picks the call, byte 1 the answer's status (200 mostly; 401, 403, 404, 400); the
// rest is the answer's body. Reading an answer never crashes, whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "http/server.h"
#include "http/writer.h"
#include "meta/opensubtitles.h"
#include "meta/tmdb.h"
#include "server/ident/mediadbsync.h"

using namespace brindel;

namespace {

// Real wall time; a monotonic time a second later at every reading, so that the clients'
// request spacing never has to wait.
class Hurried final : public base::Clock {
 public:
  base::SysTime now() const override { return base::realClock().now(); }
  base::MonoTime mono() const override {
    std::lock_guard lk(mu_);
    return at_ += std::chrono::seconds(1);
  }
  std::shared_ptr<base::Timer> afterFunc(base::Duration d, std::function<void()> fn) override {
    return base::realClock().afterFunc(d, std::move(fn));
  }

 private:
  mutable std::mutex mu_;
  mutable base::MonoTime at_{};
};

struct Stand {
  std::mutex mu;
  std::string body;
  int status = 200;
  http::IoRuntime io{1};
  http::Server srv{io, [this](http::ResponseWriter& w, http::Request&) {
                     std::string b;
                     int s;
                     {
                       std::lock_guard lk(mu);
                       b = body;
                       s = status;
                     }
                     w.header().set("Content-Type", "application/json");
                     w.writeHeader(s);
                     (void)w.write(b);
                   }};
  Hurried clock;
  meta::TMDB tmdb;
  meta::OpenSubtitles subs;
  std::string base;

  Stand() {
    if (!srv.listen("127.0.0.1:0")) std::abort();
    base = "http://" + srv.addr();
    tmdb.base = base + "/3";
    tmdb.imageURL = base + "/t/p/";
    tmdb.key = "fuzz-key";
    tmdb.clock = &clock;
    tmdb.timeout = std::chrono::seconds(20);
    subs.key = "fuzz-key";
    subs.agent = "fuzz";
    subs.api = base + "/api/v1";
    subs.clock = &clock;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stand* st = new Stand;  // lives for the whole run
  if (size < 2) return 0;
  static constexpr int kStatus[] = {200, 200, 200, 200, 401, 403, 404, 400};
  {
    std::lock_guard lk(st->mu);
    st->body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    st->status = kStatus[data[1] % 8];
  }
  base::Context ctx;
  const std::vector<std::string> langs{"fr-FR", "en-US"};
  auto& t = st->tmdb;
  switch (data[0] % 17) {
    case 0: (void)t.searchPage(ctx, false, "silent harbor", 1999, "fr-FR", 1); break;
    case 1: (void)t.searchPage(ctx, true, "harbor", 0, "en-US", 2); break;
    case 2: (void)t.find(ctx, "tt0123456", "imdb_id"); break;
    case 3: (void)t.movie(ctx, 603, "fr-FR", langs); break;
    case 4: (void)t.tv(ctx, 1399, "en-US", langs); break;
    case 5: (void)t.season(ctx, 1399, 2, "en-US"); break;
    case 6: (void)t.collection(ctx, 10, "en-US"); break;
    case 7: (void)t.episodeGroups(ctx, 1399); break;
    case 8: (void)t.episodeGroupDetail(ctx, "5b11ba820e0a265847002c6e"); break;
    case 9: (void)t.movieFacts(ctx, 603, "en-US"); break;
    case 10: (void)t.tvFacts(ctx, 1399, "en-US"); break;
    case 11: (void)t.discoverTV(ctx, {{"with_genres", "16"}}, 1, "en-US"); break;
    case 12: (void)t.movieGenres(ctx, "en-US"); break;
    case 13: (void)t.searchPerson(ctx, "someone", "en-US"); break;
    case 14: (void)t.personTV(ctx, 287, "en-US"); break;
    case 15: {
      meta::SubQuery q;
      q.movieHash = "8e245d9679d31e12";
      q.tmdb = 603;
      q.languages = {"fr", "en"};
      (void)st->subs.search(ctx, q);
      (void)st->subs.check(ctx);
      break;
    }
    default: {
      auto a = server::askMediadb(ctx, st->base, {{"Silent Harbor", 1999, 603, false}, {"Harbor", 2010, 1399, true}},
                                  {"en", "fr"});
      (void)a;
      break;
    }
  }
  return 0;
}
