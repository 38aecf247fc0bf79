/*
 * Computes tone-mapping tables and keeps them as files, so that a given range, primaries and
 * rounded peak is worked out once per folder. lutPathFor walks the grid and sends each point
 * through toneMapPixel, which decodes to nits, rolls off the luminance with bt2390, converts to
 * BT.709 primaries, pulls stray colours into range and encodes again. The text goes to a temporary
 * file that is renamed when complete, so the final name does not show a half-written table.
 */
#include "norm/lut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>

#include <fmt/format.h>

#include "base/fdio.h"
#include "base/text.h"

namespace brindel::norm {

namespace lut_impl {

// c1 equals c3 − c2 + 1, which makes a signal of exactly 1 decode to 10000 nits.
constexpr double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
constexpr int kSize = 65;

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

}  // namespace lut_impl

double pqEOTF(double e) {
  using namespace lut_impl;
  if (e < 0) e = 0;
  double p = std::pow(e, 1 / m2);
  return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

double pqInv(double nits) {
  using namespace lut_impl;
  double y = std::max(nits, 0.0) / 10000;
  double p = std::pow(y, m1);
  return std::pow((c1 + c2 * p) / (1 + c3 * p), m2);
}

RGB hlgToNits(RGB s) {
  RGB e;
  for (int i = 0; i < 3; ++i) {
    double v = s[i];
    // The two pieces meet at 0.5, where both give 1/12; a signal of 1 gives 1.
    e[i] = v <= 0.5 ? v * v / 3 : (std::exp((v - 0.55991073) / 0.17883277) + 0.28466892) / 12;
  }
  double ys = 0.2627 * e[0] + 0.678 * e[1] + 0.0593 * e[2];
  // One gain for all three channels keeps their ratios. The floor keeps a negative luminance from
  // turning the power into NaN.
  double gain = 1000 * std::pow(std::max(ys, 1e-9), 0.2);
  for (auto& v : e) v *= gain;
  return e;
}

double bt2390(double x, double srcPeak, double dstPeak) {
  if (x <= 0) return 0;
  double ps = pqInv(srcPeak);
  double e = pqInv(x) / ps;
  double m = pqInv(dstPeak) / ps;
  // Signals up to the knee pass unchanged; above it a spline leaves with slope 1 and arrives flat
  // at m. With m = 0.8 the knee is 0.7, and a signal of 1 becomes 0.8. When both peaks are equal
  // the knee is 1, and the test below avoids dividing by zero.
  double ks = 1.5 * m - 0.5;
  double v = e;
  if (e > ks && ks < 1) {
    double t = (e - ks) / (1 - ks);
    double t2 = t * t, t3 = t2 * t;
    v = (t3 - 2 * t2 + t) * (1 - ks) + (2 * t3 - 3 * t2 + 1) * ks + (-2 * t3 + 3 * t2) * m;
  }
  if (e >= 1) v = m;
  return pqEOTF(ps * v);
}

RGB toneMapPixel(std::string_view dynRange, bool bt709, double peak, RGB in) {
  RGB c;
  if (dynRange == "hlg") {
    c = hlgToNits(in);
    // hlgToNits is fixed to a 1000-nit display, so the caller's peak does not apply.
    peak = 1000;
  } else {
    for (int i = 0; i < 3; ++i) c[i] = pqEOTF(in[i]);
  }
  // Brings the HDR reference white of 203 nits to 100 before the roll-off; a 1000-nit peak becomes
  // about 493.
  constexpr double k = 100.0 / 203.0;
  for (auto& v : c) v *= k;
  peak *= k;
  double y = bt709 ? 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2] : 0.2627 * c[0] + 0.678 * c[1] + 0.0593 * c[2];
  double yt = bt2390(std::min(y, peak), peak, 100);
  // The roll-off is applied to luminance and shared by the channels; near black the gain is 0
  // instead of a division by almost nothing.
  double gain = y > 1e-6 ? yt / y : 0;
  for (auto& v : c) v = v * gain / 100;
  if (!bt709) {
    RGB o;
    o[0] = 1.6605 * c[0] - 0.5876 * c[1] - 0.0728 * c[2];
    o[1] = -0.1246 * c[0] + 1.1329 * c[1] - 0.0083 * c[2];
    o[2] = -0.0182 * c[0] - 0.1006 * c[1] + 1.1187 * c[2];
    c = o;
  }
  double yc = std::clamp(0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2], 0.0, 1.0);
  // The smallest share by which all channels must move towards the grey yc to fit 0 to 1. With yc
  // = 0.5 and a channel at 1.25 it is 0.25 / 0.75 = 1/3, which lands that channel on 1.
  double pull = 0;
  for (double v : c) {
    if (v < 0) pull = std::max(pull, -v / (yc - v + 1e-12));
    if (v > 1) pull = std::max(pull, (v - 1) / (v - yc + 1e-12));
  }
  pull = std::min(pull, 1.0);
  for (auto& v : c) {
    v = v + (yc - v) * pull;
    v = std::pow(std::clamp(v, 0.0, 1.0), 0.4166666666666667);
  }
  return c;
}

double lutPeak(double peak) {
  // Nearby peaks share a table: 1049 uses the one for 1000, and a peak of 0 the one for 200.
  double p = std::round(peak / 100) * 100;
  return std::max(200.0, p);
}

std::string lutName(std::string_view dynRange, bool bt709, double roundedPeak) {
  return fmt::format("{}_{:04.0f}{}_sdr.cube", dynRange, roundedPeak, bt709 ? "_p709" : "");
}

base::Result<std::string> lutPathFor(const std::string& folder, std::string_view dynRange, std::string_view primaries,
                                     double peak) {
  namespace fs = std::filesystem;
  using lut_impl::kSize;
  const double P = lutPeak(peak);
  const bool bt709 = primaries == "bt709";
  const std::string path = (fs::path(folder) / lutName(dynRange, bt709, P)).string();
  struct stat st;
  // The name alone decides: an existing entry is returned unread, so a changed curve does not
  // reach folders that already hold the table.
  if (::lstat(path.c_str(), &st) == 0) return path;

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(base::ErrorKind::IO, fmt::format("mkdir {}: {}", folder, ec.message()));
  // In the same folder, so the rename stays on one file system; the random part and O_EXCL keep
  // concurrent writers apart.
  const std::string tmp = path + "." + lut_impl::randomSuffix() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(base::ErrorKind::IO, fmt::format("create {}: {}", tmp, std::strerror(errno)));
  auto failWith = [&](const std::string& what) -> base::Result<std::string> {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(base::ErrorKind::IO, fmt::format("{} {}: {}", what, tmp, std::strerror(err)));
  };
  if (::fchmod(fd, 0644) != 0) return failWith("chmod");  // whatever the umask
  auto writeOut = [&](std::string_view b) -> base::Result<void> {
    auto w = base::writeAll(fd, b, "write " + tmp);
    if (w) return w;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(base::ErrorKind::IO, w.error().message());
  };

  constexpr size_t kBuffer = 1 << 20;
  std::string buf;
  buf.reserve(kBuffer + 64);
  buf += fmt::format("TITLE \"brindel {} {} nits to SDR\"\nLUT_3D_SIZE {}\n", dynRange, base::floatG(P), kSize);
  // Red varies fastest, as the .cube format demands. Indices 0 to 64 divided by 64 reach both ends
  // of the range.
  for (int b = 0; b < kSize; ++b) {
    for (int g = 0; g < kSize; ++g) {
      for (int r = 0; r < kSize; ++r) {
        RGB o = toneMapPixel(dynRange, bt709, P, {r / 64.0, g / 64.0, b / 64.0});
        fmt::format_to(std::back_inserter(buf), "{:.6f} {:.6f} {:.6f}\n", o[0], o[1], o[2]);
        if (buf.size() >= kBuffer) {
          if (auto w = writeOut(buf); !w) return base::fail(w.error());
          buf.clear();
        }
      }
    }
  }
  if (auto w = writeOut(buf); !w) return base::fail(w.error());
  int c = ::close(fd);
  // Keeps failWith from closing the descriptor a second time.
  fd = -1;
  if (c != 0) return failWith("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failWith("rename");
  return path;
}

}  // namespace brindel::norm
