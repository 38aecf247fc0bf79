/*
 * Turns folders of PNG frames into one pack of encoded thumbnails. buildTrickplay links the frames
 * into a work folder under consecutive numbers, and the later steps address pictures by those
 * numbers. Black bars are measured first, because both the colour statistics and the ffmpeg run
 * work inside the resulting crop. The encoded pictures are then read back into memory, the first
 * one supplies the size for the header, and the pack is written last. The JSON functions carry
 * that header in both directions.
 */
#include "norm/trick.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/tools.h"
#include "pack/pack.h"

namespace brindel::norm {

namespace fs = std::filesystem;

namespace {

// Limit in pixels for either side, compared with the PNG header so that an oversized picture is
// refused before it is read and decoded.
constexpr int64_t kMaxTile = 2048;

// Pads to six digits, so 7 gives "000007.png". This has to agree with the "%06d" patterns in
// trickEncodeArgs, or ffmpeg would not find the links and buildTrickplay would not find the
// results.
std::string tileName(int64_t n, std::string_view ext) { return fmt::format("{:06d}.{}", n, ext); }

// An empty file gives an empty string, not an error.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(base::errnoError("open " + path, errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::fail("read " + path + ": input error");
  return data;
}

// Width and height from a PNG's signature and IHDR chunk; none when they are not there.
std::optional<std::pair<int64_t, int64_t>> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char h[24];
  // The 24 bytes are the signature (8), the chunk's length and type (4 each), then width and
  // height (4 each). A shorter or unopenable file fails this read.
  if (!in.read(h, sizeof h)) return std::nullopt;
  if (std::string_view(h, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || std::string_view(h + 12, 4) != "IHDR")
    return std::nullopt;
  // PNG stores numbers with the high byte first: 00 00 03 00 is 768. Going through uint8_t keeps a
  // byte above 127 from being sign-extended into the higher bits.
  auto be32 = [&](int at) {
    return (int64_t(uint8_t(h[at])) << 24) | (int64_t(uint8_t(h[at + 1])) << 16) | (int64_t(uint8_t(h[at + 2])) << 8) |
           int64_t(uint8_t(h[at + 3]));
  };
  return std::pair{be32(16), be32(20)};
}

// The work folder, removed when the build ends.
struct TilesDir {
  std::string path;
  // Takes an error code because a destructor must not throw; a failed removal is ignored.
  ~TilesDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

void to_json(base::Json& j, const TrickMeta& m) {
  j = base::Json::object();
  j["kind"] = m.kind;
  j["interval"] = m.interval;
  j["w"] = m.W;
  j["h"] = m.H;
  j["cols"] = m.cols;
  j["rows"] = m.rows;
  j["count"] = m.count;
  base::putOmitEmpty(j, "times", m.times);
  base::putOmitEmpty(j, "sdr", m.sdr);
  base::putOmitEmpty(j, "format", m.format);
  if (!m.crop.none()) j["crop"] = m.crop;
  if (m.colors) j["colors"] = *m.colors;
}

// A crop or colors entry that is missing or not an object leaves that member as it was.
void from_json(const base::Json& j, TrickMeta& m) {
  base::readMember(j, "kind", m.kind);
  base::readMember(j, "interval", m.interval);
  base::readMember(j, "w", m.W);
  base::readMember(j, "h", m.H);
  base::readMember(j, "cols", m.cols);
  base::readMember(j, "rows", m.rows);
  base::readMember(j, "count", m.count);
  base::readEach(j, "times", m.times);
  base::readMember(j, "sdr", m.sdr);
  base::readMember(j, "format", m.format);
  if (const base::Json* c = base::findMember(j, "crop"); c && c->is_object()) m.crop = c->get<Crop>();
  if (const base::Json* c = base::findMember(j, "colors"); c && c->is_object()) m.colors = c->get<ColorStats>();
}

// Spreads the picks evenly from picture 0: 300 pictures give 0, 2, 4 up to 298, and 150 or fewer
// are all taken. The result stays below n because k is below m, and n = 0 skips the loop, so there
// is no division by zero.
std::vector<int64_t> barSample(int64_t n) {
  const int64_t m = std::min<int64_t>(n, 150);
  std::vector<int64_t> out;
  for (int64_t k = 0; k < m; ++k) out.push_back(k * n / m);
  return out;
}

// The ends are cut off only if more than 60 pictures remain. For n = 1000 the margin is 50 and the
// span 900, giving 50, 65, 80 up to 935. For n = 66 the margin is 3 and exactly 60 would remain,
// so the picks come from the whole range.
std::vector<int64_t> colorSample(int64_t n) {
  int64_t start = 0, span = n;
  const int64_t margin = static_cast<int64_t>(0.05 * double(n));
  if (n - 2 * margin > 60) {
    start = margin;
    span = n - 2 * margin;
  }
  const int64_t c = std::min<int64_t>(span, 60);
  std::vector<int64_t> out;
  for (int64_t i = 0; i < c; ++i) out.push_back(start + span * i / c);
  return out;
}

EachFrame pngTiles(const base::Context& ctx, const std::string& folder, std::vector<int64_t> numbers) {
  // Nothing is read until the returned function is called. It holds its own copies of the
  // arguments, since it outlives this call, and each call starts with a fresh canvas.
  return [ctx, folder, numbers = std::move(numbers)](const FrameVisitor& visit) -> base::Result<void> {
    Image canvas;
    for (int64_t p : numbers) {
      if (auto e = ctx.err()) return base::fail(*e);
      // Numbers count from 0, files from 1.
      const std::string path = base::joinPath(folder, tileName(p + 1, "png"));
      auto size = pngSize(path);
      if (!size || size->first > kMaxTile || size->second > kMaxTile)
        return base::failf(base::ErrorKind::Invalid, "thumbnail {}: not a thumbnail", p + 1);
      auto bytes = readFile(path);
      if (!bytes) return std::unexpected(bytes.error());
      auto pic = decodeImage(*bytes);
      if (!pic) return std::unexpected(pic.error());
      const Image& im = pic->image;
      // The first picture fixes the canvas size for the whole pass, at 4 bytes a pixel.
      if (canvas.pix.empty()) {
        canvas.W = im.W;
        canvas.H = im.H;
        canvas.pix.assign(size_t(im.W * im.H * 4), 0);
      }
      // Replace the canvas's pixels where the picture covers it.
      const int64_t w = std::min(im.W, canvas.W), h = std::min(im.H, canvas.H);
      // Where a picture is smaller than the canvas, the previous picture's pixels stay beyond its
      // edge; a larger one is cut. Source and target rows are stepped by their own widths, which
      // may differ.
      for (int64_t y = 0; y < h; ++y)
        std::copy_n(im.pix.data() + y * im.W * 4, w * 4, canvas.pix.data() + y * canvas.W * 4);
      visit(canvas.frame());
    }
    return {};
  };
}

base::Result<std::optional<ColorStats>> trickColors(const base::Context& ctx, const std::string& folder, int64_t n,
                                                    const Crop& crop) {
  ColorStats st;
  auto ok = colors(pngTiles(ctx, folder, colorSample(n)), crop.T, crop.B, crop.L, crop.R, st);
  if (!ok) return std::unexpected(ok.error());
  // Having no picture that counted is a successful result without statistics, distinct from the
  // error above.
  if (!*ok) return std::optional<ColorStats>{};
  return std::optional<ColorStats>{st};
}

// Input and output share one folder and differ in extension. The caller needs the returned
// extension to find the encoded files.
std::pair<std::vector<std::string>, std::string> trickEncodeArgs(const std::string& tiles, const Crop& crop,
                                                                 bool webp) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error", "-i", base::joinPath(tiles, "%06d.png")};
  if (!crop.none()) args.insert(args.end(), {"-vf", crop.filter()});
  std::string ext;
  if (webp) {
    args.insert(args.end(), {"-c:v", "libwebp", "-quality", "82"});
    ext = "webp";
  } else {
    // The JPEG encoder is given full-range YUV, which is what yuvj420p stands for.
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p"});
    ext = "jpg";
  }
  args.insert(args.end(), {"-f", "image2", base::joinPath(tiles, "%06d." + ext)});
  return {args, ext};
}

// A folder that cannot be listed adds no frames and raises no error; buildTrickplay fails only if
// nothing is found at all.
std::vector<std::string> trickFrames(const std::vector<std::string>& folders) {
  std::vector<std::string> frames;
  for (const auto& folder : folders) {
    std::vector<std::string> here;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".png") here.push_back(it->path().filename().string());
    // Directory order is unspecified, hence the sort. It compares text, so "10.png" comes before
    // "9.png" and frame names need leading zeros to stay in time order.
    std::sort(here.begin(), here.end());
    for (auto& name : here) frames.push_back(base::joinPath(folder, name));
  }
  return frames;
}

base::Result<TrickMeta> buildTrickplay(const base::Context& ctx, const std::vector<std::string>& folders,
                                       int64_t step, const std::vector<double>& times, double scale,
                                       const std::string& out) {
  const std::vector<std::string> frames = trickFrames(folders);
  if (frames.empty()) return base::fail("no thumbnails");

  // Declared before the folder is made, so each later return also removes it.
  TilesDir tiles{out + ".tiles"};
  std::error_code ec;
  // Links left from an earlier run would make create_hard_link fail, as it does not replace an
  // existing name.
  fs::remove_all(tiles.path, ec);
  if (fs::create_directories(tiles.path, ec); ec) return base::fail(base::Error(ec.message()));
  const int64_t n = static_cast<int64_t>(frames.size());
  for (int64_t i = 0; i < n; ++i) {
    // Joins all folders into one sequence without gaps: after a folder of 3 frames, the next
    // folder's first frame becomes 000004.png. Hard links require the frames and the output to be
    // on the same file system.
    fs::create_hard_link(frames[i], base::joinPath(tiles.path, tileName(i + 1, "png")), ec);
    if (ec) return base::failf("link {}: {}", frames[i], ec.message());
  }

  TrickMeta meta;
  // A step of 5000 at scale 1000 gives 5 seconds.
  meta.interval = double(step) / scale;
  meta.count = n;
  meta.format = "webp";
  // Times are kept only if there is one for each picture; with any other count they stay empty and
  // the header omits them.
  if (static_cast<int64_t>(times.size()) == n) meta.times = times;

  auto crop = bars(pngTiles(ctx, tiles.path, barSample(n)));
  if (!crop) return std::unexpected(crop.error());
  meta.crop = *crop;
  auto colors = trickColors(ctx, tiles.path, n, meta.crop);
  if (!colors) return std::unexpected(colors.error());
  meta.colors = *colors;

  // This answer picks the codec, the file extension and the format named in the header, which must
  // agree.
  const bool webp = ff::hasEncoder(ctx, "libwebp");
  auto [args, ext] = trickEncodeArgs(tiles.path, meta.crop, webp);
  if (!webp) meta.format = "jpeg";
  auto run = ff::command(ctx, ff::ffmpegPath(ctx), std::move(args)).combinedOutput();
  if (!run.status) return base::failf("{}: {}", run.status.error().message(), base::trimSpace(run.text));

  std::vector<std::string> parts;
  parts.reserve(size_t(n));
  // Reading by number keeps the pack's items in frame order. A missing output ends the build, so
  // the number of parts equals meta.count.
  for (int64_t i = 1; i <= n; ++i) {
    auto data = readFile(base::joinPath(tiles.path, tileName(i, ext)));
    if (!data) return std::unexpected(data.error());
    parts.push_back(std::move(*data));
  }
  // There is at least one part, since an empty frame list was refused at the start. The size comes
  // from an encoded picture and therefore already reflects the crop.
  auto size = imageSize(parts.front());
  if (!size) return std::unexpected(size.error());
  meta.W = size->first;
  meta.H = size->second;

  base::Json j = meta;
  if (auto w = pack::write(out, j, parts); !w) return std::unexpected(w.error());
  return meta;
}

}  // namespace brindel::norm
