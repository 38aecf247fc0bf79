// libFuzzer target: names and small files that other programs and people made: subtitle
// files beside a video (their names, languages and flags, their text's character set),
// chapter titles, and what the stores hold on a disk that is adopted again (stem file
// names, source.json, stem JSON, the store's mark file), and the MP4 boxes a conversion
// run pipes to the server. Byte 0 picks the reader; the rest is its input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "norm/chaptitles.h"
#include "server/library/sidecars.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"
#include "server/live/detail/output.h"
#include "subs/text.h"

namespace fs = std::filesystem;
using namespace brindel;

namespace {

const fs::path& scratch() {
  static const fs::path d = [] {
    auto p = fs::temp_directory_path() / ("brindel-fuzz-files-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

void sidecarName(std::string_view in) {
  (void)server::isSubtitleName(in);
  auto f = server::sidecarFlags(in);
  if (f.lang.empty()) std::abort();
  for (const auto& token : base::split(in, "."))
    (void)server::isRegion(base::toLower(token));
}

void charset(std::string_view in) {
  size_t nl = in.find('\n');
  std::string lang(in.substr(0, std::min<size_t>(nl, 16)));
  fs::path p = scratch() / "sub.srt";
  write(p, nl == std::string_view::npos ? "" : in.substr(nl + 1));
  (void)subs::charset(p.string(), lang);
}

void chapters(std::string_view in) {
  std::vector<std::string> titles;
  for (const auto& t : base::split(in, "\n")) titles.push_back(t);
  for (const auto& t : titles) (void)norm::chapterSkeleton(t);
  auto generic = norm::genericChapters(titles);
  for (size_t i = 0; i < generic.size(); ++i)
    if (generic[i] >= titles.size() || (i > 0 && generic[i] <= generic[i - 1])) std::abort();
}

void stemName(std::string_view in) {
  (void)server::isFingerprint(in);
  if (auto d = server::parseStemName(in); d && d->kind.empty()) std::abort();
  std::string back = server::unesc(server::esc(in));
  if (back != in) std::abort();
  (void)server::unesc(in);
  (void)server::atoi("a", ".m4s", in);
}

void sourceJSON(std::string_view in) {
  auto s = server::readSourceInfo(in);
  if (!s) return;
  auto text = server::sourceInfoJSON(*s);
  if (!text) return;
  auto again = server::readSourceInfo(*text);
  if (!again || server::sourceInfoJSON(*again).value_or("") != *text) std::abort();
}

void stemJSON(std::string_view in) {
  auto j = nlohmann::ordered_json::parse(in, nullptr, false);
  if (j.is_discarded()) return;
  server::StemInfo s;
  from_json(j, s);
  nlohmann::ordered_json out;
  to_json(out, s);
  server::StemInfo back;
  from_json(out, back);
  if (!(back == s)) std::abort();
}

void mark(std::string_view in) {
  fs::path dir = scratch() / "store";
  fs::create_directories(dir);
  write(dir / ".brindel-store", in);
  (void)server::readMark(dir.string());
}

void boxes(std::string_view in) {
  size_t at = 0;
  server::BoxReader r([&](char* p, size_t n) -> base::Result<size_t> {
    // A pipe gives a few bytes at a time.
    size_t k = std::min({n, in.size() - at, size_t(1) + (at % 7) * 1000});
    std::copy_n(in.data() + at, k, p);
    at += k;
    return k;
  });
  size_t total = 0;
  for (int i = 0; i < 10000; ++i) {
    auto b = server::readTopBox(r);
    if (!b) break;
    if (b->second.size() < 8 || b->first.size() != 4) std::abort();
    total += b->second.size();
  }
  if (total > in.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: sidecarName(in); break;
    case 1: charset(in); break;
    case 2: chapters(in); break;
    case 3: stemName(in); break;
    case 4: sourceJSON(in); break;
    case 5: stemJSON(in); break;
    case 6: mark(in); break;
    default: boxes(in); break;
  }
  return 0;
}
