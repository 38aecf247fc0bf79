// Two small stages of an encode pass: the source's chapters on the video's time line, and the
// copies of its original video, audio and subtitle tracks, one file per track (fragmented MP4,
// or Matroska for subtitles and for tracks MP4 cannot hold).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "ff/probe.h"

namespace brindel::norm {

// JSON {"start","end","title"}; seconds from the video's start.
struct Chapter {
  double start = 0;
  double end = 0;
  std::string title;
  bool operator==(const Chapter&) const = default;
};
void to_json(base::Json& j, const Chapter& c);
void from_json(const base::Json& j, Chapter& c);

// One copied track. JSON {"stream","kind","codec","lang","title","container","file"}.
struct OriginalTarget {
  int64_t stream = 0;
  std::string kind;  // "video", "audio" or "subtitle"
  std::string codec;
  std::string lang;
  std::string title;
  std::string container;  // "mp4" or "mkv"
  std::string file;
  bool operator==(const OriginalTarget&) const = default;
};
void to_json(base::Json& j, const OriginalTarget& t);
void from_json(const base::Json& j, OriginalTarget& t);

// The probe's chapters moved to the start of its video; chapters that end before it are left
// out. Never fails: unreadable times read as 0.
std::vector<Chapter> chapters(const ff::Probe& p);

struct Originals {
  std::vector<OriginalTarget> targets;  // in source order
  std::vector<std::string> warnings;    // "track %d cannot be copied: %v"
};
// Copies every track in one read of the source; when that fails, track by track, switching a
// track MP4 refuses to Matroska. A track that cannot be copied becomes a warning and leaves no
// file. Fails only when the context ends.
base::Result<Originals> runOriginal(const base::Context& ctx, const std::string& source, const ff::Probe& p,
                                    const std::string& dir);
// The warning of a track that cannot be copied, and whether a warning of a pass is one.
std::string copyFailure(int64_t stream, std::string_view why);
bool isCopyFailure(std::string_view warning);
// The ffmpeg output arguments of one copy.
std::vector<std::string> originalArgs(const OriginalTarget& t);

}  // namespace brindel::norm
