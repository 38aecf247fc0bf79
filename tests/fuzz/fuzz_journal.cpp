// libFuzzer target: journal files as a crash, a full disk or another program may have
// left them, searched with any query. The input's first line is the query (level, q,
// sys, before, after, limit, within, separated by tabs); the rest is the file.
// Reading never crashes; a record that reads back encodes to a line that reads back the
// same; the filter that looks at stored lines never rejects a line whose record the
// query matches; every record a search finds matches, newest first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "base/text.h"
#include "journal/filter.h"
#include "journal/journal.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

// One journal for the whole run, in a folder of its own; its older file is rewritten
// for each input.
struct Fixture {
  fs::path dir;
  std::shared_ptr<journal::Journal> j;
  Fixture() {
    dir = fs::temp_directory_path() / ("brindel-fuzz-journal-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto opened = journal::Journal::open(dir, 0);
    if (!opened) std::abort();
    j = *opened;
  }
  ~Fixture() {
    j->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool same(const journal::Record& a, const journal::Record& b) {
  return a.N == b.N && a.T == b.T && a.level == b.level && a.system == b.system && a.msg == b.msg && a.more == b.more;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view head = in.substr(0, nl);
  std::string_view file = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  std::map<std::string, std::string, std::less<>> params;
  static const char* names[] = {"level", "q", "sys", "before", "after", "limit", "within"};
  size_t k = 0;
  for (auto& part : base::split(head, "\t"))
    if (k < std::size(names)) params[names[k++]] = part;
  auto q = journal::queryFrom([&](std::string_view n) {
    auto it = params.find(n);
    return it == params.end() ? std::string() : it->second;
  }, base::fromUnixMillis(1700000000000));
  q.limit = std::min(q.limit, 50);
  auto f = journal::query::newFilter(q);

  // Line by line.
  int64_t lastHead = 0;
  std::string_view rest = file;
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    if (auto h = journal::head(line)) lastHead = h->n;
    (void)journal::query::raw(f, line);
    (void)journal::query::plainJSON(line);
    auto r = journal::decodeRecord(line);
    if (!r) continue;
    std::string canonical = journal::encodeRecord(*r);
    auto back = journal::decodeRecord(canonical);
    if (!back || !same(*back, *r)) std::abort();
    auto h = journal::head(canonical);
    if (!h || h->n != r->N || h->t != r->T) std::abort();
    if (journal::query::match(f, *r) && !journal::query::raw(f, canonical)) std::abort();
  }

  // The same bytes as the journal's older file.
  auto& fx = fixture();
  auto path = fx.dir / "brindel.1.log";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), std::streamsize(file.size()));
  }
  if (journal::lastNumber(path) != lastHead) std::abort();
  auto found = fx.j->find(q);
  if (int(found.records.size()) > q.limit) std::abort();
  for (size_t i = 0; i < found.records.size(); ++i) {
    if (!journal::query::match(f, found.records[i])) std::abort();
    if (i > 0 && found.records[i].N >= found.records[i - 1].N) std::abort();
  }
  std::string text;
  (void)fx.j->exportTo([&](std::string_view b) -> base::Result<void> {
    text.append(b);
    return {};
  }, q);
  return 0;
}
