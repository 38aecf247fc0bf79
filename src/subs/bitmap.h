// Picture subtitles (Blu-ray PGS and DVD subpictures) decoded from their raw packets into
// timed pictures, and the drawing helpers the two decoders share. Packets come from media
// files, so every length is checked before it is read, and no picture or canvas is ever
// larger than 8192 pixels in either direction. Pure functions: all state (palette,
// objects, canvas, the open event) lives within one call.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::subs {

// The largest canvas or PGS object, in pixels, in either direction.
inline constexpr int kMaxPicture = 8192;
// The most control sequences read from one DVD packet.
inline constexpr int kMaxDVDSequences = 64;
// How long an event lasts when nothing ends it.
inline constexpr double kOpenEventSeconds = 10;

// One packet of a subtitle stream: presentation time and duration in seconds (duration 0
// when the container gives none) and its bytes.
struct Packet {
  double pts = 0;
  double dur = 0;
  std::string data;
};

// One picture subtitle shown from Start to End (seconds). Out of the decoders X, Y, W, H
// are pixels of the canvas; after placement they are fractions of the video frame. PNG is
// the picture of the box; it never goes into the JSON form.
struct ImageEvent {
  double start = 0;
  double end = 0;
  double X = 0;
  double Y = 0;
  double W = 0;
  double H = 0;
  std::string png;
};
// JSON form: "start", "end", "x", "y", "w", "h".
void to_json(base::Json& j, const ImageEvent& e);
void from_json(const base::Json& j, ImageEvent& e);

struct RGBA {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const RGBA&) const = default;
};

// A rectangle [x0, x1) × [y0, y1) in pixels.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  Rect intersect(const Rect& o) const;
  // The smallest rectangle holding both; an empty one adds nothing.
  Rect unite(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

// An RGBA picture, not premultiplied, transparent when made. Its memory is requested
// zeroed from the system, so the untouched parts of a large canvas cost no memory.
class Picture {
 public:
  Picture() = default;
  // width and height are clamped to 0..kMaxPicture.
  Picture(int width, int height);

  int width() const { return w_; }
  int height() const { return h_; }
  Rect bounds() const { return {0, 0, w_, h_}; }
  RGBA* row(int y) { return px_.get() + size_t(y) * size_t(w_); }
  const RGBA* row(int y) const { return px_.get() + size_t(y) * size_t(w_); }
  RGBA at(int x, int y) const { return row(y)[x]; }
  void set(int x, int y, RGBA c) { row(y)[x] = c; }
  // Sets every pixel of r (clipped to the picture) to c.
  void fill(Rect r, RGBA c);

 private:
  struct Free {
    void operator()(RGBA* p) const { std::free(p); }
  };
  int w_ = 0, h_ = 0;
  std::unique_ptr<RGBA[], Free> px_;
};

// ---- PNG ----

// The box of the picture as PNG, default compression.
base::Result<std::string> encodePNG(const Picture& pic, Rect box);
// A PNG (or any picture the image library reads) as RGBA; pictures over kMaxPicture
// pixels in either direction are refused.
base::Result<Picture> decodePNG(std::string_view bytes);

// ---- drawing ----

// Studio-range BT.709 to RGB, each channel rounded half away from zero and clamped;
// alpha is A unchanged.
RGBA ycbcrToRGBA(uint8_t Y, uint8_t cb, uint8_t cr, uint8_t A);

// Prepares the canvas for width × height: a new transparent one when there is none or its
// size differs, otherwise the same one with the previously painted rectangle cleared.
void blank(std::optional<Picture>& canvas, int width, int height, Rect previous);

// The box of the pixels of alpha above 8 within the painted rectangle, with its PNG;
// nothing when there are none (or the PNG could not be made).
struct Cropped {
  std::string png;
  Rect box;
};
std::optional<Cropped> cropEvent(const Picture& canvas, Rect painted);

// ---- PGS ----

using PGSPalette = std::array<RGBA, 256>;

// A PGS object being assembled: its size and its run-length data, fragments appended.
struct PgsObject {
  int w = 0;
  int h = 0;
  std::string rle;
};

// One object of a composition: where its top-left goes, and the part of it to show.
struct Comp {
  uint16_t obj = 0;
  int x = 0;
  int y = 0;
  std::optional<Rect> crop;  // x0, y0 and x0 + width, y0 + height of the object
};

// The object's picture; entries the palette never defined are transparent.
Picture decodePGSRLE(const PgsObject& object, const PGSPalette& palette);

struct PGSDecoded {
  std::vector<ImageEvent> events;
  int width = 0;   // the frame size of the last composition read, 0 when none
  int height = 0;
};
PGSDecoded decodePGS(std::span<const Packet> packets);

// ---- DVD ----

using DVDPalette = std::array<RGBA, 16>;

// Draws one field of a DVD subpicture: run-length codes read as nibbles from nibble
// (twice the field's byte offset) within data (the unit, cut at its size), over the area
// rows firstRow, firstRow + 2, … of an area width × height placed at (left, top) on the
// canvas; pixels outside the canvas are ignored.
void decodeDVDField(std::string_view data, size_t nibble, Picture& canvas, int left, int top, int width,
                    int height, int firstRow, const std::array<RGBA, 4>& colours);

// The events of a DVD subtitle stream drawn on a width × height frame (1 to kMaxPicture
// each, else no events) with its 16-colour palette.
std::vector<ImageEvent> decodeDVD(std::span<const Packet> packets, int width, int height,
                                  const DVDPalette& palette);

}  // namespace brindel::subs
