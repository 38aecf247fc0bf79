#include "norm/chapters.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "ff/tools.h"
#include "lang/lang.h"

namespace brindel::norm {

void to_json(base::Json& j, const Chapter& c) {
  j = base::Json::object();
  j["start"] = c.Start;
  j["end"] = c.End;
  j["title"] = c.Title;
}

void from_json(const base::Json& j, Chapter& c) {
  if (!j.is_object()) throw std::invalid_argument("chapter: not an object");
  base::readMember(j, "start", c.Start);
  base::readMember(j, "end", c.End);
  base::readMember(j, "title", c.Title);
}

void to_json(base::Json& j, const OriginalTarget& t) {
  j = base::Json::object();
  j["stream"] = t.Stream;
  j["kind"] = t.Kind;
  j["codec"] = t.Codec;
  j["lang"] = t.Lang;
  j["title"] = t.Title;
  j["container"] = t.Container;
  j["file"] = t.File;
}

void from_json(const base::Json& j, OriginalTarget& t) {
  if (!j.is_object()) throw std::invalid_argument("original target: not an object");
  base::readMember(j, "stream", t.Stream);
  base::readMember(j, "kind", t.Kind);
  base::readMember(j, "codec", t.Codec);
  base::readMember(j, "lang", t.Lang);
  base::readMember(j, "title", t.Title);
  base::readMember(j, "container", t.Container);
  base::readMember(j, "file", t.File);
}

std::vector<Chapter> Chapters(const ff::Probe& p) {
  const ff::Stream* v = p.MainVideo();
  const double base = v ? ff::atof(v->StartTime) : 0;
  std::vector<Chapter> out;
  for (const ff::Chapter& c : p.Chapters) {
    const double start = ff::Rational(c.StartTime), end = ff::Rational(c.EndTime);
    if (!(end - base > 0)) continue;
    auto t = c.Tags.find("title");
    out.push_back({std::max(start - base, 0.0), end - base, t == c.Tags.end() ? "" : t->second});
  }
  return out;
}

std::vector<std::string> originalArgs(const OriginalTarget& t) {
  const std::string map = fmt::format("0:{}", t.Stream);
  if (t.Container == "mkv") return {"-map", map, "-c", "copy", "-map_chapters", "-1", "-f", "matroska", t.File};
  std::vector<std::string> a{"-map", map, "-c", "copy", "-strict", "-2", "-map_metadata", "-1", "-map_chapters",
                             "-1", "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof"};
  if (t.Kind == "audio") {
    a.insert(a.end(), {"-frag_duration", "3000000"});
  } else {
    a.insert(a.end(), {"-min_frag_duration", "2900000"});
  }
  a.push_back(t.File);
  return a;
}

namespace chapters_impl {

void toMatroska(OriginalTarget& t) {
  t.Container = "mkv";
  if (t.File.ends_with(".mp4")) t.File.replace(t.File.size() - 4, 4, ".mkv");
}

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace chapters_impl

base::Result<Originals> RunOriginal(const base::Context& ctx, const std::string& source, const ff::Probe& p,
                                    const std::string& dir) {
  std::vector<OriginalTarget> targets;
  for (const ff::Stream& s : p.Streams) {
    const bool cover = s.Disposition.contains("attached_pic") && s.Disposition.at("attached_pic") == 1;
    if (!(s.CodecType == "video" && !cover) && s.CodecType != "audio" && s.CodecType != "subtitle") continue;
    OriginalTarget t;
    t.Stream = s.Index;
    t.Kind = s.CodecType;
    t.Codec = s.CodecName;
    t.Lang = lang::Normalize(s.Lang(), s.Title());
    t.Title = s.Title();
    t.Container = "mp4";
    t.File = (std::filesystem::path(dir) / fmt::format("orig_{}.mp4", s.Index)).string();
    if (s.CodecType == "subtitle") chapters_impl::toMatroska(t);
    targets.push_back(std::move(t));
  }
  Originals out;
  if (targets.empty()) return out;

  std::vector<std::string> all{"-i", source};
  for (const auto& t : targets) {
    auto a = originalArgs(t);
    all.insert(all.end(), a.begin(), a.end());
  }
  if (ff::Run(ctx, all)) {
    out.Targets = std::move(targets);
    return out;
  }
  if (ctx.done()) return std::unexpected(*ctx.err());

  for (OriginalTarget& t : targets) {
    auto one = [&] {
      std::vector<std::string> a{"-i", source};
      auto o = originalArgs(t);
      a.insert(a.end(), o.begin(), o.end());
      return ff::Run(ctx, a);
    };
    auto r = one();
    if (!r && t.Container == "mp4" && !ctx.done()) {
      chapters_impl::removeFile(t.File);
      chapters_impl::toMatroska(t);
      r = one();
    }
    if (ctx.done()) return std::unexpected(*ctx.err());
    if (!r) {
      out.Warnings.push_back(copyFailure(t.Stream, r.error().message()));
      chapters_impl::removeFile(t.File);
      continue;
    }
    out.Targets.push_back(std::move(t));
  }
  return out;
}

std::string copyFailure(int64_t stream, std::string_view why) {
  return fmt::format("track {} cannot be copied: {}", stream, why);
}

bool isCopyFailure(std::string_view warning) {
  if (!warning.starts_with("track ")) return false;
  warning.remove_prefix(6);
  size_t digits = 0;
  while (digits < warning.size() && warning[digits] >= '0' && warning[digits] <= '9') ++digits;
  return digits > 0 && warning.substr(digits).starts_with(" cannot be copied: ");
}

}  // namespace brindel::norm
