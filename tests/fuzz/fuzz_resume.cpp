// libFuzzer target: the torrent resume store as a damaged or foreign file may hold it. Each
// run fills one torrent's bucket with values of the fuzzer's own under the record's keys and
// reads the record back; the same bytes go to the record's JSON form and to the value
// parsers. The input is a list of values, each
//   1 byte   the key (an index into the record's keys, or an unknown key)
//   2 bytes  the value's length, big-endian
//   value
// and what is left after the list is JSON. Nothing crashes; what reads writes back to a record
// that reads the same, and the JSON form reads back and then goes round unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvo/kvdb.h"
#include "kelvo/resumer.h"
#include "kelvo_support.h"

using namespace kelvo;

namespace resume_fz {

using detail::ResumeSpec;

constexpr const char* kKeys[] = {
    "info_hash", "port",          "name",           "trackers",      "url_list",
    "fixed_peers", "info",        "bitfield",       "added_at",      "bytes_downloaded",
    "bytes_uploaded", "bytes_wasted", "seeded_for", "started",       "stop_after_download",
    "stop_after_metadata", "complete_cmd_run", "version", "wanted", "unknown",
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

struct World {
  std::filesystem::path path;
  detail::KvDBPtr db;
  std::optional<detail::Resumer> res;
  World() {
    path = std::filesystem::temp_directory_path() / ("brindel-fuzz-resume-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    auto d = detail::openKvDB(path.string());
    if (!d) std::abort();
    db = *d;
    auto r = detail::Resumer::makeNew(db, "torrents");
    if (!r) std::abort();
    res.emplace(std::move(*r));
  }
};

void settles(const detail::ResumeSpec& s) {
  auto back = detail::unmarshalJSON(detail::marshalJSON(s));
  if (!back) std::abort();
  auto again = detail::unmarshalJSON(detail::marshalJSON(*back));
  if (!again || !(*again == *back)) std::abort();
}

}  // namespace resume_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace resume_fz;
  kelvofuzz::silence();
  static World* w = new World;  // lives for the whole run
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string id = "t1";
  size_t at = 0;
  auto filled = w->db->update([&](detail::KvTx& tx) -> Result<void> {
    auto top = tx.bucket("torrents");
    if (!top || !*top) std::abort();
    if (auto d = (*top)->deleteBucket(id); !d) return d;
    auto b = (*top)->createBucketIfNotExists(id);
    if (!b) return fail(b.error());
    while (at + 3 <= in.size()) {
      size_t key = uint8_t(in[at]);
      size_t len = (size_t(uint8_t(in[at + 1])) << 8) | uint8_t(in[at + 2]);
      if (key >= kKeyCount || at + 3 + len > in.size()) break;
      if (auto p = b->put(kKeys[key], in.substr(at + 3, len)); !p) return p;
      at += 3 + len;
    }
    return {};
  });
  if (!filled) std::abort();

  if (auto spec = w->res->read(id)) {
    // What was read is written as a new record and read again unchanged. (A rewrite of an
    // existing record keeps a wanted list the new one lacks, so the copy starts from nothing.)
    auto cleared = w->db->update([&](detail::KvTx& tx) -> Result<void> {
      auto top = tx.bucket("torrents");
      if (!top || !*top) std::abort();
      return (*top)->deleteBucket("t2");
    });
    if (!cleared) std::abort();
    if (!w->res->write("t2", *spec)) std::abort();
    auto again = w->res->read("t2");
    // Version 0 is how a new record is handed to write, which stores it as the current one.
    ResumeSpec want = *spec;
    if (want.version == 0) want.version = 3;
    if (!again || !(*again == want)) std::abort();
    // The JSON form holds text as UTF-8 (other bytes become U+FFFD, written escaped): what it
    // wrote reads back, and from then on goes round unchanged.
    settles(*spec);
    (void)w->res->writeStarted(id, !spec->started);
    (void)w->res->addTrackerTier(id, "http://tracker.example/announce");
  }

  std::string_view rest = in.substr(at);
  if (auto s = detail::unmarshalJSON(rest)) settles(*s);
  if (auto b = detail::parseBool(rest); b && detail::parseBool(detail::formatBool(*b)) != *b) std::abort();
  if (auto n = detail::parseInt(rest); n && detail::parseInt(std::to_string(*n)) != *n) std::abort();
  return 0;
}
