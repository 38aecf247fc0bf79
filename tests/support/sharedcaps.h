// This machine's encoders detected once for many servers of a test run: the first detection
// that proves everything is written to a file, and the servers after it, in this process or
// another, take the file's record as their detection (forced ones too). scripts/ctest.sh names
// one file for a whole run in BRINDEL_TEST_CAPS; a detection runs a dozen test encodes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/atomicfile.h"
#include "norm/caps.h"
#include "norm/report.h"
#include "server/core/app.h"
#include "server/core/caps.h"

namespace brindel::testsupport {

// The App's detection shares its record through `file`.
inline void shareDetection(server::App& app, const std::string& file) {
  app.capsDetector = [file](server::App& a, const std::string& workDir, const norm::Capabilities* prev) {
    if (auto text = base::readFile(file)) {
      if (auto c = norm::parseCapabilities(*text)) {
        norm::reportCached(*c);
        return std::move(*c);
      }
    }
    norm::DetectOptions opt;
    opt.clock = a.clock;
    norm::Capabilities c = norm::detectAndReport(a.ctx, workDir, prev, opt);
    if (!a.ctx.done() && c.unsure.empty()) {
      if (auto r = base::writeFileAtomic(file, norm::capabilitiesJSON(c)); !r)
        std::fprintf(stderr, "shared encoder detection %s: %s\n", file.c_str(), r.error().message().c_str());
    }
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
