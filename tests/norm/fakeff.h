// A stand-in ffmpeg for the detection tests: a shell script whose listings and test runs
// are set per test, recording every call.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace normtest {

// A fresh folder under /tmp, removed at the end of the scope.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  std::string path;
};

// Runs are told apart by a key: the encoder ("libx265", "libx265/10" for a 10-bit input
// format), "dev:<spec>" for a device test, "sample:<encoder>" for a decode sample,
// "decode:<kind>" for a decode on the chip, "scale_vaapi" and "tonemap_<kind>" for the
// VA-API tests. Outcomes: "ok" (writes 2000 bytes to the output), "small" (writes 10),
// "fail", "hang", "slow <seconds>" (then fails), "slowok <seconds>" (then succeeds).
struct FakeFFmpeg {
  TempDir dir;
  std::string version = "fake-1";
  std::vector<std::string> encoders;
  std::vector<std::string> filters;
  std::vector<std::string> hwaccels;
  std::map<std::string, std::string> outcomes;  // unlisted keys fail
  // When set, the encoder listing first makes the file "listing", sleeps that many seconds,
  // then makes "listed" (a listing that a stop must cut short).
  std::string slowListing;

  // Writes the scripts and makes them the located programs.
  void install();
  // Every call's arguments, one line each, in order.
  std::vector<std::string> calls() const;
  // The calls that were test runs with that key.
  int runs(const std::string& key) const;
  std::string path() const { return dir.path + "/ffmpeg"; }
};

// Locates the real programs again.
void restoreRealFFmpeg();

}  // namespace normtest
