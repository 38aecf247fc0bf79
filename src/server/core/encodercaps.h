// The encoder capabilities in force: re-used from the stored setting "caps" across starts
// while they still hold, otherwise found by a detection that runs at start in the background.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "norm/caps.h"

namespace brindel::server {

class App;

using CapsPtr = std::shared_ptr<const norm::Capabilities>;

// The capabilities in force; when none are known yet, runs detectCaps without forcing (so
// the first caller may wait for a detection).
CapsPtr caps(App& app);

// Re-uses the stored capabilities while they have this ffmpeg's version, the current
// revision, no inconclusive test and are less than 7 days old; otherwise detects (in the
// data folder's tmp, under the root context), stores the result and, when some tests were
// inconclusive, detects again, forced, 10 minutes later. One detection at a time.
CapsPtr detectCaps(App& app, bool force);

// Makes Start's "encoder detection" task run detectCaps without forcing. The version word
// of ffmpeg is kept in the setting "ffmpeg_version" with the identity of the file it was
// read from (ff::ffmpegIdentity): installCaps hands it to ff::version when the located file
// is the same one, and detectCaps stores it again when it changed, so that a start with an
// unchanged ffmpeg runs no ffmpeg before it listens.
void installCaps(App& app);

// The detection that detectCaps runs (work folder, previous record) is App::capsDetector
// when set (tests put a stand-in there before Start), else the console report's.

}  // namespace brindel::server
