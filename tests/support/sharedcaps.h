// This machine's encoders detected once for many servers of a test run: the first detection
// that proves everything is written to a file, and the servers after it, in this process or
// another, take the file's record as their detection (forced ones too). scripts/ctest.sh names
// one file for a whole run in BRINDEL_TEST_CAPS; a detection runs a dozen test encodes.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/atomicfile.h"
#include "norm/caps.h"
#include "norm/report.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"

namespace brindel::testsupport {

// The record in `file`, when it holds one.
inline std::optional<norm::Capabilities> sharedRecord(const std::string& file) {
  auto text = base::readFile(file);
  if (!text) return std::nullopt;
  auto c = norm::parseCapabilities(*text);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// The App's detection shares its record through `file`. One detection at a time among the
// processes that share it (an flock on "<file>.lock", waited for by looks every 50 ms that a
// stop of the App ends), so that servers started together wait for the first one's record.
inline void shareDetection(server::App& app, const std::string& file) {
  app.capsDetector = [file](server::App& a, const std::string& workDir, const norm::Capabilities* prev) {
    if (auto c = sharedRecord(file)) {
      norm::reportCached(*c);
      return std::move(*c);
    }
    const int lock = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    while (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
      if (a.ctx.waitFor(std::chrono::milliseconds(50))) {
        ::close(lock);
        return norm::Capabilities{};  // a stop: a detection cut short proves nothing
      }
    }
    norm::Capabilities c;
    if (auto held = sharedRecord(file)) {
      c = std::move(*held);
      norm::reportCached(c);
    } else {
      norm::DetectOptions opt;
      opt.clock = a.clock;
      c = norm::detectAndReport(a.ctx, workDir, prev, opt);
      if (!a.ctx.done() && c.unsure.empty()) {
        if (auto r = base::writeFileAtomic(file, norm::capabilitiesJSON(c)); !r)
          std::fprintf(stderr, "shared encoder detection %s: %s\n", file.c_str(), r.error().message().c_str());
      }
    }
    if (lock >= 0) ::close(lock);  // and with it the flock
    return c;
  };
}

// The App detects this machine's encoders at start, as a server does, through the run's
// shared record when BRINDEL_TEST_CAPS names one.
inline void detectEncoders(server::App& app) {
  app.detectCaps = [](server::App& a) { server::detectCaps(a, false); };
  if (const char* file = std::getenv("BRINDEL_TEST_CAPS"); file && *file) shareDetection(app, file);
}

}  // namespace brindel::testsupport
