// libFuzzer target: any bytes as a media path. The readers must never crash or
// hang, and their JSON must read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/jsonvalue.h"
#include "meta/edition.h"
#include "meta/parse.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  meta::Parsed p = meta::parse(in, 2026);
  if (p.kind != "movie" && p.kind != "episode" && p.kind != "extra") std::abort();
  nlohmann::ordered_json j = p;
  auto text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  if (nlohmann::ordered_json::parse(text).get<meta::Parsed>() != p) std::abort();

  meta::Parsed e = meta::parseEpisodeName(in, 2026);
  if (e.kind != "episode") std::abort();
  int season = meta::folderSeason(in);
  if (season < -1 || season > 999) std::abort();
  (void)meta::normalize(in);
  (void)meta::editionNames(in);
  (void)meta::findEdition(in);
  return 0;
}
