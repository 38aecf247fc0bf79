/*
 * Reads packs of seek thumbnails, which are sheets of small tiles taken along a video, and uses
 * them to find black bars. trickOf picks a media's usable pack, eachTrickTile walks its tiles, and
 * tileAt and tileTime convert between seconds and tile numbers. frameCrop joins these: it measures
 * the bars over the whole pack once, keeps the result in the app's frame state, and answers with
 * the crop near a given time.
 */
#include "server/frames/detail/trick.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "pack/pack.h"
#include "server/core/app.h"
#include "server/frames/detail/state.h"
#include "server/library/stores.h"
#include "server/pipeline/colors.h"

namespace brindel::server {

Trick trickFrom(const StemRow& s, norm::TrickMeta meta) {
  return Trick{s.id, s.size, s.storeID, s.path, std::move(meta)};
}

// Text that is not a JSON object, or whose members do not convert, gives nullopt, so one bad index
// does not stop the search in trickOf.
std::optional<norm::TrickMeta> trickMeta(std::string_view idx) {
  auto j = base::parseJSON(idx);
  if (!j || !j->is_object()) return std::nullopt;
  try {
    return j->get<norm::TrickMeta>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<TrickStem> trickOf(App& app, int64_t media) {
  for (StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media)) {
    if (s.kind != "trick") continue;
    auto m = trickMeta(s.idx);
    // What trickOf returns has a positive count, columns and tile size. The rows are not checked
    // here; eachTrickTile copes with any value.
    if (!m || m->count <= 0 || m->cols <= 0 || m->W <= 0 || m->H <= 0) continue;
    return TrickStem{std::move(s), std::move(*m)};
  }
  return std::nullopt;
}

namespace {

// Copies the part of the sheet from (x, y) that fits into the tile; the rest of the tile
// keeps what it held.
void copyTile(const norm::Image& sheet, int64_t x, int64_t y, norm::Image& tile) {
  // The caller must have checked that (x, y) lies on the sheet, or these sizes would not be
  // positive. Pixels take four bytes.
  const int64_t cw = std::min(tile.W, sheet.W - x), ch = std::min(tile.H, sheet.H - y);
  for (int64_t row = 0; row < ch; ++row)
    std::memcpy(tile.pix.data() + row * tile.W * 4, sheet.pix.data() + ((y + row) * sheet.W + x) * 4, size_t(cw) * 4);
}

}  // namespace

// Calls use for the wanted tiles in rising order. A sheet that cannot be read or decoded is
// skipped silently; only a bad path, file, header or tile size is an error. want may be asked
// twice about a tile and must answer the same, and use must copy what it wants to keep, since one
// buffer serves all tiles.
base::Result<void> eachTrickTile(App& app, const Trick& t, const TileWant& want, const TileUse& use) {
  const norm::TrickMeta& m = t.meta;
  auto path = stemPath(app, t.store, t.path);
  if (!path) return std::unexpected(path.error());
  auto file = pack::FileReader::open(*path);
  if (!file) return std::unexpected(file.error());
  auto h = pack::readHeader(*file);
  if (!h) return std::unexpected(h.error());
  // Dividing the limit avoids the overflow that multiplying W by H could cause.
  if (m.W <= 0 || m.H <= 0 || m.W > norm::kMaxImagePixels / m.H) return base::fail("seek thumbnails: tiles too large");
  const int64_t cols = std::max<int64_t>(m.cols, 1);
  // Tiles on a sheet; a product below 2 (or one that does not fit) walks a tile per sheet.
  int64_t perSheet = 1;
  if (m.rows > 0 && cols <= norm::kMaxImagePixels / m.rows && cols * m.rows >= 2) perSheet = cols * m.rows;
  norm::Image tile{m.W, m.H, std::vector<uint8_t>(size_t(m.W * m.H * 4))};
  const auto sheets = static_cast<int64_t>(h->items.size());
  // With 20 tiles a sheet and a count of 45, sheets 0 to 2 are walked and the last holds tiles 40
  // to 44.
  for (int64_t i = 0; i < sheets && i <= (m.count - 1) / perSheet; ++i) {
    const int64_t first = i * perSheet, end = std::min(first + perSheet, m.count);
    bool any = false;
    // A sheet without a wanted tile is neither read nor decoded.
    for (int64_t k = first; k < end && !any; ++k) any = want(k);
    if (!any) continue;
    auto bytes = pack::readPart(*file, *h, i);
    if (!bytes) continue;
    auto sheet = norm::decodeImage(*bytes);
    if (!sheet) continue;
    const norm::Image& img = sheet->image;
    for (int64_t k = first; k < end; ++k) {
      if (!want(k)) continue;
      const int64_t j = k - first;
      // Tiles run row by row: with 5 columns, the eighth tile (j = 7) is in column 2 of row 1,
      // counted from 0.
      const int64_t x = m.W * (j % cols), y = m.H * (j / cols);
      if (x >= img.W || y >= img.H) continue;
      copyTile(img, x, y, tile);
      use(k, tile);
    }
  }
  return {};
}

// Gives the last tile at or before t, and tile 0 for a t before the first.
int64_t tileAt(const norm::TrickMeta& m, double t) {
  if (std::isnan(t)) return 0;
  if (!m.times.empty()) {
    // The extra millisecond absorbs rounding: with times 0, 10, 20 a t of 9.9995 finds tile 1. The
    // times must be sorted.
    auto it = std::upper_bound(m.times.begin(), m.times.end(), t + 0.001);
    return it == m.times.begin() ? 0 : int64_t(it - m.times.begin()) - 1;
  }
  const double q = t / m.interval;
  const int64_t last = std::max<int64_t>(m.count - 1, 0);
  // An interval of 0 makes q infinite or not a number, which ends here.
  if (!std::isfinite(q) || q < 0) return 0;
  // Compared as doubles before the cast, since casting a value too large for the integer is
  // undefined.
  if (q >= double(last)) return last;
  return static_cast<int64_t>(q);
}

double tileTime(const norm::TrickMeta& m, int64_t k) {
  if (!m.times.empty()) return m.times[size_t(std::clamp<int64_t>(k, 0, int64_t(m.times.size()) - 1))];
  return double(k) * m.interval;
}

namespace {

// The bars over every tile of the pack, measured once per stem and size.
std::shared_ptr<const norm::Edges> packEdges(App& app, const Trick& t) {
  // The size is part of the key, so a stem whose size has changed is measured anew.
  const std::string key = fmt::format("{}/{}", t.stem, t.size);
  auto& kept = framesOf(app).trickEdges;
  if (auto e = kept.load(key)) return *e;
  auto measured = norm::measureEdges([&](const norm::FrameVisitor& visit) {
    return eachTrickTile(app, t, [](int64_t) { return true; }, [&](int64_t, const norm::Image& tile) { visit(tile.frame()); });
  });
  // A failure is not kept, so the next call tries again.
  if (!measured) return nullptr;
  auto e = std::make_shared<const norm::Edges>(std::move(*measured));
  kept.store(key, e);
  return e;
}

}  // namespace

norm::Crop frameCrop(App& app, int64_t media, double t) {
  auto ts = trickOf(app, media);
  if (!ts) return {};
  const Trick tr = trickFrom(ts->row, ts->meta);
  const norm::Crop& own = tr.meta.crop;
  auto edges = packEdges(app, tr);
  if (!edges) return own;
  const int64_t k = tileAt(tr.meta, t);
  // When t is half a second or more from tile k, the range reaches one tile further, as the
  // picture lies between two thumbnails.
  const int64_t to = std::abs(tileTime(tr.meta, k) - t) < 0.5 ? k + 1 : k + 2;
  // A pack made before packs named their format may show bars that its tiles near t do not.
  const auto near = edges->around(k, to);
  const norm::Crop seen = near ? *near : tr.meta.format.empty() ? edges->film() : norm::Crop{};
  // The tiles already lack the pack's own crop, so bars seen in them are shares of what it left.
  // With own T and B of 0.1 and a seen T of 0.05, the top is 0.05 * 0.8 + 0.1 = 0.14 of the full
  // picture.
  return norm::Crop{seen.T * (1 - own.T - own.B) + own.T, seen.B * (1 - own.T - own.B) + own.B,
                    seen.L * (1 - own.L - own.R) + own.L, seen.R * (1 - own.L - own.R) + own.R};
}

}  // namespace brindel::server
