// libFuzzer target: what a Jellyfin server answers to the import, from a stand-in on 127.0.0.1:
// the one read of everything (system information, libraries, configuration, users, item pages,
// each user's items, collections) into the import's model, then the matching of every item
// to an empty library of a real App (made once per run), and the item, time and rule readers
// over the same bytes. The input is
//   byte 0  the answers' status
//   rest    the answers' JSON bodies in the order asked, cut at 0xff bytes (the last repeats)
// Nothing crashes; every item read is matched or said missing, never placed on a work of an
// empty library.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/import/detail/import.h"
#include "standin.h"


namespace jellyfin_fz {

using namespace brindel;

struct World {
  standin::Stand st;
  standin::Sequence seq;
  std::filesystem::path dir;
  std::unique_ptr<server::App> app;
  World() {
    seq.serveFrom(st);
    for (const char* k : {"BRINDEL_TMDB_BASE", "BRINDEL_OPENSUBTITLES_BASE", "BRINDEL_MEDIADB_URL"})
      ::setenv(k, "http://127.0.0.1:9", 1);
    dir = std::filesystem::temp_directory_path() / ("brindel-fuzz-jellyfin-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    server::Config cfg;
    cfg.dataDir = dir.string();
    cfg.listen = "127.0.0.1:0";
    auto a = server::makeNew(cfg);
    if (!a) std::abort();
    app = std::move(*a);
  }
};

}  // namespace jellyfin_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jellyfin_fz;
  static jellyfin_fz::World* w = new jellyfin_fz::World;  // lives for the whole run
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto j = base::parseJSON(in.substr(0, in.find('\xff')))) {
    (void)server::jfItemOf(*j);
    (void)server::jfRulesOf(*j);
  }
  (void)server::jfTime(in.substr(0, 64));

  w->seq.load(in, standin::pickStatus(data[0]));
  base::Context ctx;
  auto raw = server::jfFetch(ctx, *w->app, w->st.base, "an-api-key");
  if (!raw) return 0;
  auto matched = server::matchAll(*w->app, **raw, std::nullopt);
  for (auto& [id, m] : matched.matches)
    if (m.work != 0 || m.media != 0) std::abort();
  for (auto& [id, item] : (*raw)->items) (void)server::jfTitle(item);
  return 0;
}
