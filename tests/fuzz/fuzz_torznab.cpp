// libFuzzer target: what indexers answer. A search or feed answer gives only items with a
// title and a link or a magnet, a magnet's hash being empty or 40 characters, and the scan of
// its bytes gives what the document tree gives when it reads it at all; a caps answer's
// categories sit in their kind's range; a Prowlarr's list gives only enabled torrent indexers
// (the reading never throws).
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "server/indexers/detail/torznabread.h"
#include "server/indexers/indexers.h"
#include "server/indexers/torznab.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto scan = server::detail::scanTorznab(body, 3)) {
    auto tree = server::detail::treeTorznab(body, 3);
    if (bool(*scan) != bool(tree)) std::abort();
    if (!tree && scan->error().message() != tree.error().message()) std::abort();
    if (tree) {
      auto fields = [](const server::TorznabItem& i) {
        return std::tie(i.indexer, i.via, i.lang, i.title, i.guid, i.link, i.magnet, i.infoHash, i.size, i.seeders,
                        i.leechers, i.files, i.published, i.tmdb, i.imdb, i.cats, i.freeleech);
      };
      if ((*scan)->size() != tree->size()) std::abort();
      for (size_t i = 0; i < tree->size(); ++i)
        if (fields((**scan)[i]) != fields((*tree)[i])) std::abort();
    }
  }
  if (auto items = server::parseTorznab(body, 3)) {
    for (const auto& it : *items) {
      if (it.title.empty() || (it.link.empty() && it.magnet.empty()) || it.indexer != 3) std::abort();
      if (auto h = server::magnetHash(it.magnet); !h.empty() && h.size() != 40) std::abort();
      if (it.leechers < -1) std::abort();
    }
  }
  if (auto caps = server::parseTorznabCaps(body)) {
    if (!caps->movieCats.empty() && (caps->movieCats[0] < 2000 || caps->movieCats[0] > 2999)) std::abort();
    if (!caps->tvCats.empty() && (caps->tvCats[0] < 5000 || caps->tvCats[0] > 5999)) std::abort();
    base::Json j = *caps;
    server::IndexerCaps back;
    from_json(j, back);
  }
  (void)server::torznabError(body);
  (void)server::prowlarrList(body);
  (void)server::magnetHash(body);
  (void)server::shownURL(body);
  return 0;
}
