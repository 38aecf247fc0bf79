// Frame matching: finding a picture taken from one copy of a title in another copy. The
// picture and the frames of the searched media are reduced to colour signatures 64 pixels
// wide (RGB centred on their mean, scaled to unit length) whose dot product is their
// likeness; a coarse pass at 4 frames a second over ±(90 + 0.05 t) s proposes up to three
// times, a fine pass over every frame of 2 s around each settles the frame, and 0.8 is a
// match. The shift of the last match is tried first, over 6 s, for the next picture.
//
// Threads: a matcher belongs to the one task that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "norm/colors.h"
#include "server/frames/detail/take.h"

namespace brindel::server {

class App;

// A signature, or none for a flat picture.
using Signature = std::optional<std::vector<float>>;
// The signature of 3 × n bytes of RGB (or of the RGB of n RGBA pixels when stride is 4).
Signature signatureOf(const uint8_t* px, size_t pixels, int stride = 3);
// The dot product of two signatures; −1 when either is none or their lengths differ.
double likeness(const Signature& a, const Signature& b);
// The height a picture of w × h is compared at, 64 wide: even, at least 8.
int64_t signatureHeight(int64_t w, int64_t h);
// The signature of a decoded picture scaled to 64 × signatureHeight.
Signature pictureSignature(const norm::Image& img);

// Among (time, likeness) pairs: those of at least 0.4 by likeness, highest first, each more
// than 2 s from every one taken before; at most 3.
std::vector<double> pickCandidates(std::vector<std::pair<double, double>> frames);
// The time answered for frame i of a fine read from s at fps frames a second: a quarter of
// a frame before the start of the frame that starts at or after s, i frames on.
double fineTime(double fps, double s, int64_t i);

class FrameMatcher {
 public:
  // The matcher of a media, or none (and no error) when it has no frame source; "its frame
  // rate: …" when neither its analysis nor a probe of the source gives a positive rate.
  static base::Result<std::unique_ptr<FrameMatcher>> make(const base::Context& ctx, App& app, int64_t media);

  // The time in this media of the picture recorded at t; none when it is not found (a flat
  // picture, no likeness reaching 0.8). Moves the shift on a match.
  base::Result<std::optional<double>> find(const std::string& picture, double t);

  struct Best {
    double time = 0;
    double likeness = -1;
  };
  // The best frame of [from, from + span) by likeness to ref, every frame read.
  base::Result<Best> closest(const Signature& ref, int64_t w, int64_t h, double from, double span);
  // Up to three candidate times around t, from frames read at 4 a second.
  base::Result<std::vector<double>> likeliest(const Signature& ref, int64_t w, int64_t h, double t);
  // The signatures of the frames of [s, s + d) at w × h, rate frames a second (0: all).
  base::Result<std::vector<Signature>> strip(int64_t w, int64_t h, double s, double d, double rate);

  double offset = 0;  // seconds from a picture's recorded time to this media's
  bool known = false;
  double fps = 0;
  int64_t media = 0;

 private:
  FrameMatcher(const base::Context& ctx, App& app) : ctx_(ctx), app_(app) {}
  base::Context ctx_;
  App& app_;
  FrameFrom src_;
};

}  // namespace brindel::server
