// The subtitle stage: the subtitle tracks of a source, and subtitle files found beside it,
// turned into the files players receive. Text tracks become WebVTT, ASS and SSA tracks are
// also kept as they are, picture tracks (PGS, DVD) become packs of timed PNG pictures. Every
// file is written into a work folder the caller owns; the caller moves them into the store.
//
// The stage runs in the caller's thread; its ffmpeg children end with the caller's context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "ff/probe.h"
#include "norm/subchoice.h"
#include "subs/bitmap.h"
#include "subs/read.h"

namespace brindel::norm {

struct Analysis;

// One written subtitle file. JSON {"stream","lang","title","forced","sdh","default","kind",
// "codec","file","events" (left out when 0)}.
struct SubTarget {
  int64_t stream = 0;  // source stream index; for an external file its position in the list
  std::string lang;
  std::string title;
  bool forced = false;
  bool sdh = false;
  bool isDefault = false;
  std::string kind;  // "vtt", "ass" or "img"
  std::string codec;
  std::string file;
  int64_t events = 0;  // pictures in an image pack
  bool operator==(const SubTarget&) const = default;
};
void to_json(base::Json& j, const SubTarget& t);
void from_json(const base::Json& j, SubTarget& t);

// A subtitle file found beside a source. JSON {"path","lang","forced","sdh"}.
struct Sidecar {
  std::string path;
  std::string lang;
  bool forced = false;
  bool sdh = false;
};

// What the caller decided before the stage: streams the administrator dropped, and slots that
// subtitle tracks of another origin already fill.
struct SubChoice {
  std::vector<int64_t> dropped;
  std::vector<SubSlot> taken;
};

struct SubResult {
  std::vector<SubTarget> subs;        // picture packs first, then text and ASS files
  std::vector<std::string> warnings;  // tracks left out and why
  bool ran = false;                   // a run carrying the extra outputs ended well
};

// Converts the chosen subtitle tracks of the source (ChooseSubs), all of them in one read of
// the source. extraIn and extraOut are the caller's own ffmpeg arguments added to the same run
// (none from the pass runner). Fails only on a cancelled context, a failed text run
// ("subtitles: …") and a failed write; anything else is a warning.
base::Result<SubResult> runSubtitles(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                                     const Analysis* analysis, const std::string& dir, const SubChoice& choice,
                                     const std::vector<std::string>& extraIn = {},
                                     const std::vector<std::string>& extraOut = {});
// The same with the analysis's crop (none) and video lead given directly.
base::Result<SubResult> subtitlesWith(const base::Context& ctx, const std::string& source, const ff::Probe& probe,
                                      const std::optional<subs::Crop>& crop, double videoLead,
                                      const std::string& dir, const SubChoice& choice,
                                      const std::vector<std::string>& extraIn,
                                      const std::vector<std::string>& extraOut);

struct ExternalResult {
  std::vector<SubTarget> subs;
  std::vector<std::string> warnings;
};
// Converts subtitle files found beside a source; each file's failure is a warning.
ExternalResult externalSubtitles(const base::Context& ctx, const std::vector<Sidecar>& files, int videoWidth,
                                 int videoHeight, const std::string& dir);

// An image pack: meta {"kind":"subimg","count":n}, item n the PNG of picture n, its extra the
// event's JSON.
base::Result<void> writeImagePack(const std::string& path, const std::vector<subs::ImageEvent>& events);

}  // namespace brindel::norm
