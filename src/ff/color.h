// Repairs of missing colour tags on the way into ffmpeg: for each input file a bitstream
// filter that writes the right tags into the compressed video, worked out once per
// version of the file, checked against ffmpeg, and put ahead of the input's "-i". What is
// worked out is kept in the Tools the context carries (toolsOf).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "ff/probe.h"
#include "ff/tools.h"

namespace brindel::ff {

// Empty (no repair) or two words: "-bsf:<stream index>" and the filter text.
using Fix = std::vector<std::string>;

// The fix for one file; nothing for anything but a regular file.
Fix colorFix(const base::Context& ctx, const std::string& path);
// The argument list with the fix of each input inserted ahead of its "-i", unless a
// "-bsf" option already stands between the previous "-i" and that one.
std::vector<std::string> withColorFix(const base::Context& ctx, std::vector<std::string> args);
// Primes the cache from a fresh probe of the file.
void noteColorFix(const base::Context& ctx, const std::string& path, const Probe& fresh);
// The fix that writes the given tags (empty for codecs other than H.264, HEVC and AV1).
Fix tagsBSF(const Stream& s, const ColorTags& tags);
// The fix a stream calls for: the administrator's tags, else the SDR or PQ repair.
Fix colorFixOf(const Stream* s);
void forgetColorFixes(Tools& tools);

// The stored probe of a source file known by path and size, with the administrator's tags
// applied; installed once at start on the App's tools.
using StoredProbe = std::function<std::optional<Probe>(const std::string& path, int64_t size)>;
void setStoredProbe(Tools& tools, StoredProbe hook);

// The colour state a Tools is made with (color.cpp knows its inside).
std::shared_ptr<ColorState> makeColorState();

// Whether this ffmpeg takes bitstream filters as input options. Older builds (Debian 12's
// FFmpeg 5.1 among them) refuse "-bsf" ahead of an input: there no repair is offered and
// runs go ahead without one. Found once per ffmpeg path by a short test run; none when
// that run was cut short by the context.
std::optional<bool> inputFiltersWork(const base::Context& ctx);

}  // namespace brindel::ff
