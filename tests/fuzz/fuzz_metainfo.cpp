// libFuzzer target: torrent files and info dictionaries as peers, magnet downloads and the
// resume store hand them in. Reading never crashes; an info that is accepted keeps its
// promises (pieces cover exactly the files, paths stay inside the torrent, none twice, the
// hash is over the bytes as given) and reads the same once written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/digest.h"
#include "kelvo/metainfo.h"

using namespace kelvo::detail;

namespace {

void check(const Info& info, std::string_view bytes) {
  if (info.bytes != bytes || info.pieceLength == 0 || info.numPieces == 0) std::abort();
  if (info.pieceHashes().size() != size_t(info.numPieces) * 20) std::abort();
  auto sum = brindel::base::sha1(bytes);
  if (!std::equal(sum.begin(), sum.end(), info.hash.begin())) std::abort();
  int64_t total = 0;
  std::set<std::string> seen;
  if (info.files.empty()) std::abort();
  for (auto& f : info.files) {
    if (f.length < 0) std::abort();
    total += f.length;
    if (f.path.empty() || f.path[0] == '/' || !seen.insert(f.path).second) std::abort();
    for (size_t at = 0; at <= f.path.size();) {
      size_t end = f.path.find('/', at);
      if (end == std::string::npos) end = f.path.size();
      if (f.path.compare(at, end - at, "..") == 0 && end - at == 2) std::abort();
      at = end + 1;
    }
  }
  if (total != info.length) std::abort();
  int64_t delta = int64_t(info.pieceLength) * info.numPieces - info.length;
  if (delta < 0 || delta >= int64_t(info.pieceLength)) std::abort();
  if (info.name.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto mi = parseMetaInfo(in)) {
    check(mi->info, mi->info.bytes);
    for (auto& tier : mi->announceList) {
      if (tier.empty()) std::abort();
    }
    auto back = makeTorrentFile(mi->info.bytes, mi->announceList, mi->urlList, "");
    if (!back) std::abort();
    auto again = parseMetaInfo(*back);
    if (!again || again->info.hash != mi->info.hash || again->announceList != mi->announceList ||
        again->urlList != mi->urlList || again->info.files.size() != mi->info.files.size()) {
      std::abort();
    }
  }
  for (bool flags : {false, true}) {
    if (auto info = parseInfoDict(in, flags, flags)) check(*info, in);
  }
  return 0;
}
