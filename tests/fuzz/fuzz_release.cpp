// libFuzzer target: any bytes as a release name. Parsing must never crash or
// hang, lists come out sorted and unique, the JSON reads back to the record, and the quick
// reading of the source and the group, where it gives them, gives the parse's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/jsonvalue.h"
#include "release/match.h"
#include "release/parse.h"
#include "release/vocab.h"

using namespace brindel;

namespace {
bool sortedUnique(const std::vector<int64_t>& v) {
  return std::adjacent_find(v.begin(), v.end(), [](int64_t a, int64_t b) { return a >= b; }) == v.end();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  release::Release r = release::parse(in);
  if (r.name != in) std::abort();
  if (!sortedUnique(r.seasons) || !sortedUnique(r.episodes) || !sortedUnique(r.absolute)) std::abort();
  if (r.year != 0 && (r.year < 1895 || r.year > 2035)) std::abort();
  if (r.fullSeason != (!r.seasons.empty() && r.episodes.empty())) std::abort();

  nlohmann::ordered_json j = r;
  auto text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  release::Release back = nlohmann::ordered_json::parse(text).get<release::Release>();
  back.name = r.name;  // invalid bytes of the name are replaced in JSON
  if (back != r) std::abort();

  if (auto q = release::quickSourceAndGroup(in); q && (q->source != r.source || q->group != r.group)) std::abort();

  (void)release::matches({std::string(in)}, 2000, r);
  (void)release::isTagWord(in);
  (void)release::yearOf(in);
  return 0;
}
