/*
 * Turns an artwork's source, a web address or a local file, into a folder of scaled pictures and a
 * row describing them. jobImages reads the row, gets and decodes the bytes, draws every size into
 * "<dir>.new", swaps that folder in and only then updates the row. Until the swap the old pictures
 * stay untouched, so failing to get or read a source goes through giveUp, which decides from the
 * row's state whether they go on being shown. The row's source is compared again on writing, since
 * it may change while the job runs.
 */
#include "server/images/job.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/atomicfile.h"
#include "base/base64.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/events.h"
#include "norm/caps.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/images/detail/cache.h"
#include "server/images/detail/color.h"
#include "server/images/detail/job.h"
#include "server/images/fetch.h"
#include "server/images/detail/make.h"
#include "server/images/detail/thumbhash.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace fs = std::filesystem;

ImagesState& imagesOf(App& app) { return *app.images; }

// The statuses that may pass with time; jobImages takes others, such as 404, as permanent.
bool transientStatus(long status) { return status == 408 || status == 425 || status == 429 || status >= 500; }

base::Result<void> swapIn(const std::string& dir,
                          const std::function<base::Result<void>(const std::string&, const std::string&)>& rename) {
  const std::string fresh = dir + ".new", old = dir + ".old";
  std::error_code ec;
  // A leftover ".old" would make the next rename fail, as a folder cannot replace one that is not
  // empty.
  fs::remove_all(old, ec);
  // Failing here is normal for a first picture, when there is no folder to set aside; it only
  // means that there is nothing to put back below.
  const bool aside = rename(dir, old).has_value();
  if (auto r = rename(fresh, dir); !r) {
    if (aside) (void)rename(old, dir);
    return r;
  }
  fs::remove_all(old, ec);
  return {};
}

namespace images_detail {

base::Result<void> renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return base::failf(base::ErrorKind::IO, "rename {} {}: {}", from, to, ec.message());
  return {};
}

// What the job read first; every later write compares with it.
struct Row {
  int64_t id = 0;
  std::string src, kind, state;
};

// The give-up step: what a failure to get or read the source does to the row and the job.
base::Result<void> giveUp(App& app, const base::Context& ctx, const Row& r, const base::Error& err, bool permanent) {
  // A job cut short says nothing about the source, so the row is left as it is.
  if (ctx.done()) return base::fail(err);
  if (r.state == "ready") {
    console::warnf("Image {} not fetched again, the one shown stays: {}", r.id, err.message());
    return {};
  }
  // A passing failure keeps the row pending or stale and returns the error, so the job ends as
  // failed with the row still open to another run.
  if (!permanent) return base::fail(err);
  if (r.state == "stale") {
    console::warnf("Image {}: its new source cannot be made, the one shown stays: {}", r.id, err.message());
    // The conditions on state and src leave the row alone when another source was set meanwhile.
    auto u = app.db->exec("UPDATE artwork SET state = 'ready' WHERE id = ? AND state = 'stale' AND src = ?", r.id, r.src);
    if (!u) return base::fail(u.error());
    return {};
  }
  auto u = app.db->exec("UPDATE artwork SET state = 'failed' WHERE id = ? AND state = 'pending' AND src = ?", r.id, r.src);
  if (!u) return base::fail(u.error());
  return base::fail(err);
}

// Removes a folder when it goes out of scope.
struct RemoveAtEnd {
  std::string path;
  ~RemoveAtEnd() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace images_detail

base::Result<void> jobImages(App& app, const base::Context& ctx, Job& job) {
  using namespace images_detail;
  Row r;
  r.id = job.ref;
  auto read = app.db->queryRow("SELECT src, kind, state FROM artwork WHERE id = ?", r.id).scan(r.src, r.kind, r.state);
  if (!read) {
    if (db::isNoRows(read.error())) return {};  // deleted meanwhile
    return base::fail(read.error());
  }

  // The source's bytes.
  std::string bytes;
  if (r.src.starts_with("http://") || r.src.starts_with("https://")) {
    auto resp = imageGet(app, ctx, tmdbRaster(r.src));
    // A refused address is permanent; other transport errors count as passing.
    if (!resp) return giveUp(app, ctx, r, resp.error(), resp.error().is(errNotInternet()));
    if (resp->status != 200)
      return giveUp(app, ctx, r, base::Error(fmt::format("image HTTP {}", resp->status)),
                    !transientStatus(resp->status));
    bytes = std::move(resp->body);
  } else {
    auto file = base::readFile(r.src);
    // An unreadable local file never counts as permanent, so a pending row is not marked failed
    // for it.
    if (!file) return giveUp(app, ctx, r, file.error(), false);
    bytes = std::move(*file);
  }

  // The size from the header, before any pixel is decoded.
  if (auto size = norm::imageSize(bytes); size && size->first * size->second > norm::kMaxImagePixels)
    return giveUp(app, ctx, r, base::Error(fmt::format("image too large ({}x{})", size->first, size->second)), true);
  // The pixels (PNG, JPEG and WebP only).
  auto decoded = norm::decodeImage(bytes);
  if (!decoded) return giveUp(app, ctx, r, base::Error("unreadable image: " + decoded.error().message()), true);
  const norm::Image& pic = decoded->image;

  // The new folder, gone when the job ends whatever happens.
  const std::string dir = imageDir(app, r.id);
  // After a successful swap this path has been renamed away, and the removal finds nothing.
  RemoveAtEnd fresh{dir + ".new"};
  std::error_code ec;
  fs::remove_all(fresh.path, ec);
  if (fs::create_directories(fresh.path, ec); ec)
    return base::failf(base::ErrorKind::IO, "mkdir {}: {}", fresh.path, ec.message());

  // The sizes of the area, each drawn from the source itself.
  const bool logo = r.kind == "logo";
  ImageRect area{0, 0, pic.W, pic.H};
  if (r.kind == "photo") area = portraitSquare(area);
  const auto sizes = sizesOf(r.kind, area.w, area.h);
  const auto caps = server::caps(app);
  const bool avif = caps && caps->encoders.contains("libsvtav1");
  // Logos are written as PNG alone, so neither this nor avif matters to them.
  const bool webp = !logo && imagesOf(app).hasEncoder("libwebp");
  auto source = prepareSource(pic, area, logo);
  if (!source) return base::fail(source.error());
  std::optional<Canvas> smallest;
  base::Json variants = base::Json::array();
  for (const auto& s : sizes) {
    auto canvas = drawCanvas(*source, s.w, s.h);
    if (!canvas) return base::fail(canvas.error());
    const std::string base = (fs::path(fresh.path) / std::to_string(s.w)).string();
    auto made = logo ? writePNG(*canvas, base + ".png", 6) : makeSizes(ctx, base, *canvas, s.w, avif, webp);
    if (!made) return made;
    variants.push_back(s.w);
    // Keeps the first canvas for the placeholder, which is the smallest as long as sizesOf lists
    // its sizes in rising order.
    if (!smallest) smallest = std::move(*canvas);
  }

  // The new folder takes the place of the old one.
  if (auto s = swapIn(dir, imagesOf(app).rename); !s) return s;

  // The row: colour, placeholder and sizes; 'ready' only while the source is the one read.
  const std::string color = dominantColor(pic);
  std::string hash;
  if (!logo && smallest) {
    const norm::Image px = smallest->rgba();
    const auto h = thumbHash(px.W, px.H, px.pix.data());
    hash = base::base64Padded(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
  }
  // If the source changed during the job, the state stays as it is, so the new source still counts
  // as not made, while the other columns describe the files now in the folder. COALESCE keeps a
  // source size already recorded.
  auto u = app.db->exec(
      "UPDATE artwork SET state = CASE WHEN src = ? THEN 'ready' ELSE state END, width = ?, height = ?, color = ?, "
      "variants = ?, bytes = ?, hash = ?, src_w = COALESCE(src_w, ?), src_h = COALESCE(src_h, ?), made_at = ? "
      "WHERE id = ?",
      r.src, area.w, area.h, color, variants.dump(), int64_t(bytes.size()), hash, pic.W, pic.H, db::now(), r.id);
  // Published before the update's result is checked, because the files have changed even if the
  // row could not be written.
  if (app.events) app.events->publish("artwork", base::Json{{"id", r.id}});
  if (!u) return base::fail(u.error());
  return {};
}

}  // namespace brindel::server
