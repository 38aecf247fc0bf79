// Drawing a collection fan: the geometry by number of posters, a poster's face (cropped,
// scaled, dimmed, with rounded corners), the affine drawing with bilinear sampling
// composited over, the soft shadow made at a quarter of the size and its blur (three box
// blurs). Pictures here are RGBA with premultiplied alpha unless a name says otherwise.
//
// Threads: any; nothing here is shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "norm/colors.h"

namespace brindel::server {

// The spread of n posters: the poster width in percent of the canvas width, the step
// between neighbours in percent of the poster width, the turn between neighbours in
// degrees and the bottom margin in percent of the canvas height.
struct FanGeo {
  double width = 44, step = 0, turn = 0, bottom = 6;
};
FanGeo fanGeometry(size_t n);

// x' = a·x + b·y + c, y' = d·x + e·y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
};

// A poster's face: a transparent (w + 2m) × (h + 2m) picture holding the poster (or the
// missing-poster colour) in the rectangle (m, m)–(m + w, m + h), cropped to its shape about
// its centre, dimmed by dim (0 to 1) and with corners of radius r. pic is straight RGBA.
norm::Image posterFace(const norm::Image* pic, int64_t w, int64_t h, int64_t m, double r, double dim);

// Draws src onto dst through the transform (src to dst coordinates), sampling src bilinearly
// at each destination pixel's centre that falls inside src, composited over.
void drawAffine(norm::Image& dst, const norm::Image& src, const Affine& t);

// The radii of the three box blurs that approximate a Gaussian of sigma ({0, 0, 0} below 0.5).
std::array<int, 3> blurRadii(double sigma);
// Blurs a w × h plane of alpha samples in place; samples outside the plane count as 0.
void blurAlpha(std::vector<float>& plane, int64_t w, int64_t h, double sigma);

// The face's shadow on the canvas: made at a quarter of the canvas, offset downwards by o,
// blurred at sigma b / 4, scaled back and composited as black of alpha 140.
void fanShadow(norm::Image& canvas, const norm::Image& face, double o, double b, const Affine& t);

// Where poster i of n lies on a canvas W wide: its face's transform (the face turned about a
// pivot half a poster below its bottom edge), its draw rank (outermost highest) and its dim.
struct FanPlace {
  Affine t;
  int rank = 0;
  double dim = 0;
  int64_t w = 0, h = 0;  // the poster's size in the face, without the margin
};
FanPlace fanPlacement(size_t n, size_t i, int64_t W);
// The drawing order of n posters: highest rank first, equal ranks in their given order.
std::vector<size_t> fanOrder(size_t n);

// The whole fan on a transparent W × round(0.75 W) canvas; a poster absent is drawn as the
// missing-poster rectangle. Posters are straight RGBA.
norm::Image drawFan(const std::vector<std::optional<norm::Image>>& posters, int64_t W);

// The canvas with straight alpha (what PNG and the placeholder take).
norm::Image straightened(const norm::Image& premultiplied);
// A straight RGBA picture as PNG at zlib level 1.
base::Result<std::string> fanPNG(const norm::Image& straight);

}  // namespace brindel::server
