// Which subtitle tracks of a source a media keeps: at most one per slot (language with its
// region, the forced flag, an audio binding), the track that serves players best, and none
// for a slot that another origin already fills. The marks of a subtitle track (forced, for
// the deaf and hard of hearing) and the codec families the subtitle stage converts.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "ff/probe.h"

namespace brindel::norm {

// JSON {"lang", "forced" (left out when false), "audio" (left out when 0)}.
struct SubSlot {
  std::string lang;  // a normalised tag, or "und"
  bool forced = false;
  int64_t audio = 0;  // 0 for every track taken from a source
  bool operator==(const SubSlot&) const = default;
};
void to_json(base::Json& j, const SubSlot& s);
void from_json(const base::Json& j, SubSlot& s);

enum class SubFamily { ASS = 0, Text = 1, Picture = 2, None = 3 };
// The family of a probe's codec name.
SubFamily subFamily(std::string_view codec);

// Forced: the recorded flag "named_forced" when there is one, else the disposition or a title
// that says so ("forced", "forcé").
bool isForced(const ff::Stream& s);
// For the deaf and hard of hearing: the disposition, or a title with "sdh", "cc",
// "malentendant" or "hearing".
bool isSDH(const ff::Stream& s);

// The part of a tag after the first "-", or "".
std::string region(std::string_view tag);
// Whether two slots are one: same forced flag and audio binding, both languages known (not
// empty or "und"), equal bases, and equal regions or at least one without a region.
bool sameSlot(std::string_view langA, bool forcedA, int64_t audioA, std::string_view langB, bool forcedB,
              int64_t audioB);
bool sameSlot(const SubSlot& a, const SubSlot& b);

// The subtitle streams kept, in source order: ASS before text before pictures, tracks for the
// deaf and hard of hearing after the others, the first in source order among equals; dropped
// streams, streams of no family and slots already taken never win.
std::vector<ff::Stream> chooseSubs(const std::vector<ff::Stream>& streams, const std::set<int64_t>& dropped,
                                   const std::vector<SubSlot>& taken);

}  // namespace brindel::norm
