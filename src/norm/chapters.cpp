/*
 * Shifts a source's chapters onto the video's own time line and copies its video, audio and
 * subtitle streams, unencoded, into one file each. The copy first tries all streams in a single
 * ffmpeg run; if that fails, each stream is run alone, with Matroska as the second choice after
 * MP4. A stream that still fails becomes a warning, not an error, and the warning's wording is
 * what isCopyFailure later recognises.
 */
#include "norm/chapters.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "ff/tools.h"
#include "lang/lang.h"

namespace brindel::norm {

namespace {
constexpr base::Fields kChapter{
    base::field("start", &Chapter::start),
    base::field("end", &Chapter::end),
    base::field("title", &Chapter::title)};
}  // namespace

void to_json(base::Json& j, const Chapter& c) { kChapter.write(j, c); }

void from_json(const base::Json& j, Chapter& c) {
  if (!j.is_object()) throw std::invalid_argument("chapter: not an object");
  kChapter.read(j, c);
}

namespace {
constexpr base::Fields kOriginalTarget{
    base::field("stream", &OriginalTarget::stream),
    base::field("kind", &OriginalTarget::kind),
    base::field("codec", &OriginalTarget::codec),
    base::field("lang", &OriginalTarget::lang),
    base::field("title", &OriginalTarget::title),
    base::field("container", &OriginalTarget::container),
    base::field("file", &OriginalTarget::file)};
}  // namespace

void to_json(base::Json& j, const OriginalTarget& t) { kOriginalTarget.write(j, t); }

void from_json(const base::Json& j, OriginalTarget& t) {
  if (!j.is_object()) throw std::invalid_argument("original target: not an object");
  kOriginalTarget.read(j, t);
}

std::vector<Chapter> chapters(const ff::Probe& p) {
  const ff::Stream* v = p.mainVideo();
  // Times are counted from the main video's start, or from 0 without a video.
  const double base = v ? ff::atof(v->startTime) : 0;
  std::vector<Chapter> out;
  for (const ff::Chapter& c : p.chapters) {
    const double start = ff::rational(c.startTime), end = ff::rational(c.endTime);
    // Drops chapters that are over before the video starts; written as a negation, it also drops
    // an end that is not a number. With a start of 1.4, a chapter from 0 to 1.2 goes, and one from
    // 1.0 to 61.4 becomes 0 to 60.
    if (!(end - base > 0)) continue;
    auto t = c.tags.find("title");
    out.push_back({std::max(start - base, 0.0), end - base, t == c.tags.end() ? "" : t->second});
  }
  return out;
}

// ffmpeg applies output options to the next file named, so the file comes last and the lists of
// several targets can follow one another after a single input.
std::vector<std::string> originalArgs(const OriginalTarget& t) {
  const std::string map = fmt::format("0:{}", t.stream);
  if (t.container == "mkv") return {"-map", map, "-c", "copy", "-map_chapters", "-1", "-f", "matroska", t.file};
  // The MP4 is fragmented, with its header written up front; -strict -2 admits codecs whose MP4
  // support ffmpeg calls experimental.
  std::vector<std::string> a{"-map", map, "-c", "copy", "-strict", "-2", "-map_metadata", "-1", "-map_chapters",
                             "-1", "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof"};
  // Durations are in microseconds. Audio has no video keyframes to cut at, so it is cut by time,
  // every 3 s. Video is cut at a keyframe once 2.9 s have passed: with one each second, at every
  // third.
  if (t.kind == "audio") {
    a.insert(a.end(), {"-frag_duration", "3000000"});
  } else {
    a.insert(a.end(), {"-min_frag_duration", "2900000"});
  }
  a.push_back(t.file);
  return a;
}

namespace chapters_impl {

// Container and file name change together, since originalArgs picks its options by the container.
// The old name is lost, so a partial MP4 must be removed before this call.
void toMatroska(OriginalTarget& t) {
  t.container = "mkv";
  if (t.file.ends_with(".mp4")) t.file.replace(t.file.size() - 4, 4, ".mkv");
}

// The error code overload does not throw, and a failed removal is ignored.
void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace chapters_impl

base::Result<Originals> runOriginal(const base::Context& ctx, const std::string& source, const ff::Probe& p,
                                    const std::string& dir) {
  std::vector<OriginalTarget> targets;
  for (const ff::Stream& s : p.streams) {
    // A cover picture is listed as a video stream and is told apart by this flag.
    const bool cover = s.disposition.contains("attached_pic") && s.disposition.at("attached_pic") == 1;
    if (!(s.codecType == "video" && !cover) && s.codecType != "audio" && s.codecType != "subtitle") continue;
    OriginalTarget t;
    t.stream = s.index;
    t.kind = s.codecType;
    t.codec = s.codecName;
    t.lang = lang::normalize(s.lang(), s.title());
    t.title = s.title();
    t.container = "mp4";
    t.file = (std::filesystem::path(dir) / fmt::format("orig_{}.mp4", s.index)).string();
    if (s.codecType == "subtitle") chapters_impl::toMatroska(t);
    targets.push_back(std::move(t));
  }
  Originals out;
  if (targets.empty()) return out;

  std::vector<std::string> all{"-i", source};
  for (const auto& t : targets) {
    auto a = originalArgs(t);
    all.insert(all.end(), a.begin(), a.end());
  }
  // One run reads the source once, but a single stream that cannot be copied fails it for all.
  if (ff::run(ctx, all)) {
    out.targets = std::move(targets);
    return out;
  }
  // After a cancellation the single runs would be pointless, so the context's error is returned.
  if (ctx.done()) return std::unexpected(*ctx.err());

  for (OriginalTarget& t : targets) {
    auto one = [&] {
      std::vector<std::string> a{"-i", source};
      auto o = originalArgs(t);
      a.insert(a.end(), o.begin(), o.end());
      return ff::run(ctx, a);
    };
    // The lambda holds t by reference, so the second call uses the new container and name.
    auto r = one();
    if (!r && t.container == "mp4" && !ctx.done()) {
      chapters_impl::removeFile(t.file);
      chapters_impl::toMatroska(t);
      r = one();
    }
    // Checked before the result, so that a cancelled run is not reported as a stream that cannot
    // be copied.
    if (ctx.done()) return std::unexpected(*ctx.err());
    if (!r) {
      out.warnings.push_back(copyFailure(t.stream, r.error().message()));
      chapters_impl::removeFile(t.file);
      continue;
    }
    out.targets.push_back(std::move(t));
  }
  return out;
}

std::string copyFailure(int64_t stream, std::string_view why) {
  return fmt::format("track {} cannot be copied: {}", stream, why);
}

// Must match the text of copyFailure: for "track 3 cannot be copied: ..." it strips "track ",
// passes over the 3 and compares the rest. At least one digit is required.
bool isCopyFailure(std::string_view warning) {
  if (!warning.starts_with("track ")) return false;
  warning.remove_prefix(6);
  size_t digits = 0;
  while (digits < warning.size() && warning[digits] >= '0' && warning[digits] <= '9') ++digits;
  return digits > 0 && warning.substr(digits).starts_with(" cannot be copied: ");
}

}  // namespace brindel::norm
