// A stand-in ffmpeg for the detection tests: a shell script whose listings and test runs
// are set per test, recording every call.
#pragma once

#include <atomic>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "ff/tools.h"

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
  // The tools install locates the scripts in, and a context that carries them: runs made
  // under it use the stand-in.
  std::shared_ptr<brindel::ff::Tools> tools = std::make_shared<brindel::ff::Tools>();
  brindel::base::Context ctx = brindel::ff::withTools(brindel::base::background(), tools);

  // Writes the scripts and makes them the located programs of tools.
  void install();
  // Every call's arguments, one line each, in order.
  std::vector<std::string> calls() const;
  // The calls that were test runs with that key.
  int runs(const std::string& key) const;
  std::string path() const { return dir.path + "/ffmpeg"; }
};

// Ends the stand-in's hanging runs on the detection's fake clock: each time a run of one of
// the keys starts, the clock moves an hour on, past the deadline of that run (the
// detection runs one test at a time). Stops watching when destroyed.
class HangEnder {
 public:
  HangEnder(const FakeFFmpeg& fake, brindel::base::FakeClock& clock, std::vector<std::string> keys);
  ~HangEnder();
  HangEnder(const HangEnder&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread watch_;
};

}  // namespace normtest
