#include "ff/probe.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/color.h"
#include "ff/tools.h"

namespace brindel::ff {

using base::Error;
using base::ErrorKind;
using base::Json;
using base::Result;

// ---- numbers and texts ----

double atof(std::string_view s) {
  s = base::trimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

double Rational(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return atof(s);
  double a = atof(s.substr(0, slash));
  double b = atof(s.substr(slash + 1));
  if (b == 0) return 0;
  return a / b;
}

double parseClock(std::string_view s) {
  auto parts = base::split(s, ":");
  if (parts.size() != 3) return 0;
  return 3600 * atof(parts[0]) + 60 * atof(parts[1]) + atof(parts[2]);
}

bool unknown(std::string_view tag) { return tag.empty() || tag == "unknown" || tag == "unspecified"; }

// ---- side data ----

std::string SideData::type() const {
  if (auto* v = find("side_data_type")) {
    if (auto* s = std::get_if<std::string>(v)) return *s;
  }
  return {};
}

const AnyValue* SideData::find(std::string_view key) const {
  for (auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

void SideData::set(std::string key, AnyValue v) {
  for (auto& [k, old] : members) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  members.emplace_back(std::move(key), std::move(v));
}

namespace probe_impl {

// A member read as a number: a number as it is, a ratio text through Rational, else 0.
double ratAny(const AnyValue* v) {
  if (!v) return 0;
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* s = std::get_if<std::string>(v)) return Rational(*s);
  return 0;
}

// A member as "%v" prints it.
std::string printAny(const AnyValue* v) {
  if (!v) return "0";
  if (auto* d = std::get_if<double>(v)) return base::floatV(*d);
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* b = std::get_if<bool>(v)) return *b ? "true" : "false";
  if (auto* r = std::get_if<RawJSON>(v)) return r->text;
  return "0";
}

// Rounds halves away from zero, as the mastering display string wants.
long long roundHalfAway(double v) { return static_cast<long long>(std::round(v)); }

// ---- JSON decoding ----

struct Decoder {
  std::optional<Error> err;

  void typeError(std::string_view where, std::string_view want, const Json& got) {
    if (!err) err = Error(ErrorKind::Invalid, fmt::format("probe: {}: want {}, got {}", where, want, got.type_name()));
  }

  void text(const Json& obj, const char* key, std::string& out, std::string_view where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_string()) return typeError(fmt::format("{}.{}", where, key), "text", *it);
    out = it->get<std::string>();
  }
  void integer(const Json& obj, const char* key, int64_t& out, std::string_view where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_number_integer()) {
      out = it->get<int64_t>();
    } else if (it->is_number_unsigned() && it->get<uint64_t>() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(it->get<uint64_t>());
    } else {
      typeError(fmt::format("{}.{}", where, key), "an integer", *it);
    }
  }
  void textMap(const Json& obj, const char* key, TextMap& out, std::string_view where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_object()) return typeError(fmt::format("{}.{}", where, key), "an object", *it);
    for (auto& [k, v] : it->items()) {
      if (!v.is_string()) return typeError(fmt::format("{}.{}.{}", where, key, k), "text", v);
      out[k] = v.get<std::string>();
    }
  }
  void intMap(const Json& obj, const char* key, std::map<std::string, int64_t>& out, std::string_view where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_object()) return typeError(fmt::format("{}.{}", where, key), "an object", *it);
    for (auto& [k, v] : it->items()) {
      if (!v.is_number_integer() && !v.is_number_unsigned())
        return typeError(fmt::format("{}.{}.{}", where, key, k), "an integer", v);
      out[k] = v.get<int64_t>();
    }
  }
  void sideData(const Json& obj, const char* key, std::vector<SideData>& out, std::string_view where) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (!it->is_array()) return typeError(fmt::format("{}.{}", where, key), "a list", *it);
    for (auto& e : *it) {
      if (!e.is_object()) return typeError(fmt::format("{}.{}[]", where, key), "an object", e);
      SideData sd;
      for (auto& [k, v] : e.items()) {
        AnyValue a;
        if (v.is_number()) a = v.get<double>();
        else if (v.is_string()) a = v.get<std::string>();
        else if (v.is_boolean()) a = v.get<bool>();
        else if (!v.is_null()) a = RawJSON{base::dumpJSON(v)};
        sd.members.emplace_back(k, std::move(a));
      }
      out.push_back(std::move(sd));
    }
  }

  Stream stream(const Json& j, std::string_view where) {
    Stream s;
    if (!j.is_object()) {
      typeError(where, "an object", j);
      return s;
    }
    integer(j, "index", s.Index, where);
    text(j, "codec_type", s.CodecType, where);
    text(j, "codec_name", s.CodecName, where);
    text(j, "codec_tag_string", s.CodecTag, where);
    text(j, "profile", s.Profile, where);
    integer(j, "width", s.Width, where);
    integer(j, "height", s.Height, where);
    text(j, "pix_fmt", s.PixFmt, where);
    text(j, "color_range", s.ColorRange, where);
    text(j, "color_space", s.ColorSpace, where);
    text(j, "color_transfer", s.ColorTransfer, where);
    text(j, "color_primaries", s.ColorPrimaries, where);
    text(j, "field_order", s.FieldOrder, where);
    text(j, "r_frame_rate", s.RFrameRate, where);
    text(j, "avg_frame_rate", s.AvgFrameRate, where);
    text(j, "sample_aspect_ratio", s.SampleAspectRatio, where);
    text(j, "display_aspect_ratio", s.DisplayAspectRatio, where);
    integer(j, "channels", s.Channels, where);
    text(j, "channel_layout", s.ChannelLayout, where);
    text(j, "sample_rate", s.SampleRate, where);
    text(j, "start_time", s.StartTime, where);
    text(j, "duration", s.Duration, where);
    text(j, "bit_rate", s.BitRate, where);
    text(j, "bits_per_raw_sample", s.BitsPerRawSample, where);
    intMap(j, "disposition", s.Disposition, where);
    textMap(j, "tags", s.Tags, where);
    sideData(j, "side_data_list", s.SideDataList, where);
    text(j, "extradata", s.ExtraData, where);
    if (auto it = j.find("hdr10plus"); it != j.end() && !it->is_null()) {
      if (it->is_boolean()) s.HDR10Plus = it->get<bool>();
      else typeError(fmt::format("{}.hdr10plus", where), "a boolean", *it);
    }
    if (auto it = j.find("brindel_fix"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) {
        typeError(fmt::format("{}.brindel_fix", where), "an object", *it);
      } else {
        ColorTags t;
        std::string w = fmt::format("{}.brindel_fix", where);
        text(*it, "transfer", t.Transfer, w);
        text(*it, "primaries", t.Primaries, w);
        text(*it, "matrix", t.Matrix, w);
        text(*it, "range", t.Range, w);
        s.Fix = std::move(t);
      }
    }
    return s;
  }

  Probe probe(const Json& j) {
    Probe p;
    if (!j.is_object()) {
      typeError("probe", "an object", j);
      return p;
    }
    if (auto it = j.find("format"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) {
        typeError("format", "an object", *it);
      } else {
        auto& f = *it;
        text(f, "filename", p.Format.Filename, "format");
        text(f, "format_name", p.Format.FormatName, "format");
        text(f, "duration", p.Format.Duration, "format");
        text(f, "start_time", p.Format.StartTime, "format");
        text(f, "size", p.Format.Size, "format");
        text(f, "bit_rate", p.Format.BitRate, "format");
        textMap(f, "tags", p.Format.Tags, "format");
      }
    }
    if (auto it = j.find("streams"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) {
        typeError("streams", "a list", *it);
      } else {
        p.Streams.reserve(it->size());
        for (size_t i = 0; i < it->size() && !err; ++i) p.Streams.push_back(stream((*it)[i], fmt::format("streams[{}]", i)));
      }
    }
    if (auto it = j.find("chapters"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) {
        typeError("chapters", "a list", *it);
      } else {
        for (size_t i = 0; i < it->size() && !err; ++i) {
          auto& c = (*it)[i];
          std::string w = fmt::format("chapters[{}]", i);
          if (!c.is_object()) {
            typeError(w, "an object", c);
            break;
          }
          Chapter ch;
          integer(c, "id", ch.ID, w);
          text(c, "start_time", ch.StartTime, w);
          text(c, "end_time", ch.EndTime, w);
          textMap(c, "tags", ch.Tags, w);
          p.Chapters.push_back(std::move(ch));
        }
      }
    }
    return p;
  }
};

// ---- JSON encoding ----

Json textMapJSON(const TextMap& m) {
  if (m.empty()) return nullptr;
  Json o = Json::object();
  for (auto& [k, v] : m) o[k] = v;
  return o;
}

Json anyJSON(const AnyValue& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* r = std::get_if<RawJSON>(&v)) {
    auto j = base::parseJSON(r->text);
    return j ? *j : Json(nullptr);
  }
  return nullptr;
}

Json sideDataJSON(const std::vector<SideData>& list) {
  if (list.empty()) return nullptr;
  Json a = Json::array();
  for (auto& sd : list) {
    Json o = Json::object();
    for (auto& [k, v] : sd.members) o[k] = anyJSON(v);
    a.push_back(std::move(o));
  }
  return a;
}

Json streamJSON(const Stream& s) {
  Json o = Json::object();
  o["index"] = s.Index;
  o["codec_type"] = s.CodecType;
  o["codec_name"] = s.CodecName;
  o["codec_tag_string"] = s.CodecTag;
  o["profile"] = s.Profile;
  o["width"] = s.Width;
  o["height"] = s.Height;
  o["pix_fmt"] = s.PixFmt;
  o["color_range"] = s.ColorRange;
  o["color_space"] = s.ColorSpace;
  o["color_transfer"] = s.ColorTransfer;
  o["color_primaries"] = s.ColorPrimaries;
  o["field_order"] = s.FieldOrder;
  o["r_frame_rate"] = s.RFrameRate;
  o["avg_frame_rate"] = s.AvgFrameRate;
  o["sample_aspect_ratio"] = s.SampleAspectRatio;
  o["display_aspect_ratio"] = s.DisplayAspectRatio;
  o["channels"] = s.Channels;
  o["channel_layout"] = s.ChannelLayout;
  o["sample_rate"] = s.SampleRate;
  o["start_time"] = s.StartTime;
  o["duration"] = s.Duration;
  o["bit_rate"] = s.BitRate;
  o["bits_per_raw_sample"] = s.BitsPerRawSample;
  if (s.Disposition.empty()) {
    o["disposition"] = nullptr;
  } else {
    Json d = Json::object();
    for (auto& [k, v] : s.Disposition) d[k] = v;
    o["disposition"] = std::move(d);
  }
  o["tags"] = textMapJSON(s.Tags);
  o["side_data_list"] = sideDataJSON(s.SideDataList);
  o["extradata"] = s.ExtraData;
  if (s.HDR10Plus) o["hdr10plus"] = true;
  if (s.Fix) {
    o["brindel_fix"] = Json{{"transfer", s.Fix->Transfer},
                            {"primaries", s.Fix->Primaries},
                            {"matrix", s.Fix->Matrix},
                            {"range", s.Fix->Range}};
  }
  return o;
}

// ffprobe must never read a path as an option or a protocol ("-x.mkv", "http:x"):
// anything but an absolute path is given relative to the current folder explicitly.
std::string inputArg(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return "./" + path;
}

// Gathers a child's standard output up to a bound: a file with absurd numbers of streams
// or chapters must not grow the server without end.
constexpr size_t kMaxProbeOutput = 64u << 20;

}  // namespace probe_impl

Result<Probe> ParseProbe(std::string_view json) {
  auto j = base::parseJSON(json);
  if (!j) return std::unexpected(j.error());
  probe_impl::Decoder d;
  Probe p = d.probe(*j);
  if (d.err) return std::unexpected(*d.err);
  return p;
}

std::string ProbeJSON(const Probe& p) {
  Json o = Json::object();
  Json f = Json::object();
  f["filename"] = p.Format.Filename;
  f["format_name"] = p.Format.FormatName;
  f["duration"] = p.Format.Duration;
  f["start_time"] = p.Format.StartTime;
  f["size"] = p.Format.Size;
  f["bit_rate"] = p.Format.BitRate;
  f["tags"] = probe_impl::textMapJSON(p.Format.Tags);
  o["format"] = std::move(f);
  if (p.Streams.empty()) {
    o["streams"] = nullptr;
  } else {
    Json a = Json::array();
    for (auto& s : p.Streams) a.push_back(probe_impl::streamJSON(s));
    o["streams"] = std::move(a);
  }
  if (p.Chapters.empty()) {
    o["chapters"] = nullptr;
  } else {
    Json a = Json::array();
    for (auto& c : p.Chapters) {
      Json co = Json::object();
      co["id"] = c.ID;
      co["start_time"] = c.StartTime;
      co["end_time"] = c.EndTime;
      co["tags"] = probe_impl::textMapJSON(c.Tags);
      a.push_back(std::move(co));
    }
    o["chapters"] = std::move(a);
  }
  return base::dumpJSON(o);
}

// ---- Probe ----

double Probe::Duration() const {
  double best = 0;
  for (auto& s : Streams) {
    if (s.CodecType == "video" || s.CodecType == "audio") best = std::max(best, s.Seconds());
  }
  if (best == 0) return atof(Format.Duration);
  return best;
}

double Probe::StartTime() const { return atof(Format.StartTime); }

namespace probe_impl {
bool attachedPic(const Stream& s) {
  auto it = s.Disposition.find("attached_pic");
  return it != s.Disposition.end() && it->second == 1;
}
bool flag(const Stream& s, const char* name) {
  auto it = s.Disposition.find(name);
  return it != s.Disposition.end() && it->second == 1;
}
std::string tag(const Stream& s, const char* name) {
  auto it = s.Tags.find(name);
  return it == s.Tags.end() ? std::string() : it->second;
}
}  // namespace probe_impl

std::vector<Stream> Probe::Of(std::string_view codecType) const {
  std::vector<Stream> out;
  for (auto& s : Streams) {
    if (s.CodecType != codecType) continue;
    if (codecType == "video" && probe_impl::attachedPic(s)) continue;
    out.push_back(s);
  }
  return out;
}

const Stream* Probe::MainVideo() const {
  for (auto& s : Streams) {
    if (s.CodecType == "video" && !probe_impl::attachedPic(s)) return &s;
  }
  return nullptr;
}

Stream* Probe::MainVideo() { return const_cast<Stream*>(std::as_const(*this).MainVideo()); }

void Probe::WithColors(const ColorTags& tags) {
  Stream* v = MainVideo();
  if (!v) return;
  v->ColorTransfer = tags.Transfer;
  v->ColorPrimaries = tags.Primaries;
  v->ColorSpace = tags.Matrix;
  v->ColorRange = tags.Range;
  v->Fix = tags;
}

// ---- Stream ----

double Stream::Seconds() const {
  double d = atof(Duration);
  if (d > 0) return d;
  return parseClock(probe_impl::tag(*this, "DURATION"));
}

double Stream::Start() const { return atof(StartTime); }
std::string Stream::Lang() const { return probe_impl::tag(*this, "language"); }
std::string Stream::Title() const { return probe_impl::tag(*this, "title"); }
bool Stream::Forced() const { return probe_impl::flag(*this, "forced"); }
bool Stream::HearingImp() const { return probe_impl::flag(*this, "hearing_impaired"); }
bool Stream::IsDefault() const { return probe_impl::flag(*this, "default"); }
double Stream::FrameRate() const { return Rational(AvgFrameRate); }

double Stream::SAR() const {
  std::string r = SampleAspectRatio;
  for (char& c : r) {
    if (c == ':') c = '/';
  }
  double v = Rational(r);
  return v <= 0 ? 1 : v;
}

bool Stream::Interlaced() const {
  return FieldOrder == "tt" || FieldOrder == "bb" || FieldOrder == "tb" || FieldOrder == "bt";
}

int Stream::Bits() const {
  std::string_view raw = BitsPerRawSample;
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  int n = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (!raw.empty() && ec == std::errc() && p == raw.data() + raw.size() && n > 0) return n;
  std::string_view f = PixFmt;
  if (f.ends_with("le")) f.remove_suffix(2);
  else if (f.ends_with("be")) f.remove_suffix(2);
  if (f.ends_with("10")) return 10;
  if (f.ends_with("12") && !f.starts_with("nv")) return 12;
  return 8;
}

bool Stream::untaggedPQ() const { return unknown(ColorTransfer) && ColorPrimaries == "bt2020" && Bits() > 9; }

std::string Stream::Dynamic() const {
  if (ColorTransfer == "smpte2084") return "pq";
  if (ColorTransfer == "arib-std-b67") return "hlg";
  if (untaggedPQ()) return "pq";
  return "sdr";
}

bool Stream::hasSideData(std::string_view type) const {
  for (auto& sd : SideDataList) {
    if (sd.type() == type) return true;
  }
  return false;
}

bool Stream::hasHDRMetadata() const {
  return hasSideData("Mastering display metadata") && hasSideData("Content light level metadata");
}

std::pair<std::string, std::string> Stream::MasteringDisplay() const {
  using probe_impl::ratAny;
  using probe_impl::roundHalfAway;
  std::string md, cll;
  for (auto& sd : SideDataList) {
    auto t = sd.type();
    if (t == "Mastering display metadata") {
      auto c = [&](const char* k) { return roundHalfAway(ratAny(sd.find(k)) * 50000); };
      auto l = [&](const char* k) { return roundHalfAway(ratAny(sd.find(k)) * 10000); };
      md = fmt::format("G({},{})B({},{})R({},{})WP({},{})L({},{})", c("green_x"), c("green_y"), c("blue_x"),
                       c("blue_y"), c("red_x"), c("red_y"), c("white_point_x"), c("white_point_y"),
                       l("max_luminance"), l("min_luminance"));
    } else if (t == "Content light level metadata") {
      cll = probe_impl::printAny(sd.find("max_content")) + "," + probe_impl::printAny(sd.find("max_average"));
    }
  }
  return {md, cll};
}

double Stream::PeakNits() const {
  using probe_impl::ratAny;
  for (auto& sd : SideDataList) {
    if (sd.type() == "Content light level metadata") {
      double v = ratAny(sd.find("max_content"));
      if (v >= 100) return v;
    }
  }
  for (auto& sd : SideDataList) {
    if (sd.type() == "Mastering display metadata") {
      double v = ratAny(sd.find("max_luminance"));
      if (v >= 100) return v;
    }
  }
  return 1000;
}

// ---- running ffprobe ----

bool fillFromFrame(const base::Context& ctx, const std::string& path, int64_t index, Probe& p) {
  Cmd cmd = Command(ctx, FFprobePath(ctx),
                    {"-v", "error", "-select_streams", std::to_string(index), "-read_intervals", "%+#1",
                     "-show_frames", "-show_entries",
                     "frame=color_transfer,color_primaries,color_space,color_range:frame_side_data", "-of", "json",
                     probe_impl::inputArg(path)});
  std::string out;
  bool tooBig = false;
  cmd.Stdout = [&](std::string_view b) {
    if (out.size() + b.size() > probe_impl::kMaxProbeOutput) tooBig = true;
    else out.append(b);
  };
  if (!cmd.run() || tooBig) return false;
  return applyFrame(out, index, p);
}

bool applyFrame(std::string_view json, int64_t index, Probe& p) {
  auto j = base::parseJSON(json);
  if (!j || !j->is_object()) return false;
  auto frames = j->find("frames");
  if (frames == j->end() || !frames->is_array() || frames->empty()) return false;
  const Json& fr = (*frames)[0];
  if (!fr.is_object()) return false;
  probe_impl::Decoder d;
  std::string transfer, primaries, space, range;
  std::vector<SideData> side;
  d.text(fr, "color_transfer", transfer, "frame");
  d.text(fr, "color_primaries", primaries, "frame");
  d.text(fr, "color_space", space, "frame");
  d.text(fr, "color_range", range, "frame");
  d.sideData(fr, "side_data_list", side, "frame");
  if (d.err) return false;
  for (auto& s : p.Streams) {
    if (s.Index != index) continue;
    if (unknown(s.ColorTransfer) && !unknown(transfer)) s.ColorTransfer = transfer;
    if (unknown(s.ColorPrimaries) && !unknown(primaries)) s.ColorPrimaries = primaries;
    if (unknown(s.ColorSpace) && !unknown(space)) s.ColorSpace = space;
    if (!unknown(range)) s.ColorRange = range;
    for (auto& sd : side) {
      auto t = sd.type();
      if (t == "Mastering display metadata" || t == "Content light level metadata") {
        if (!s.hasSideData(t)) s.SideDataList.push_back(sd);
      } else if (t == "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)") {
        s.HDR10Plus = true;
      }
    }
  }
  return true;
}

Result<Probed> ProbeFile(const base::Context& ctx, const std::string& path) {
  auto [tctx, cancel] = base::withTimeout(ctx, std::chrono::seconds(120));
  std::string name = std::filesystem::path(path).filename().string();
  Tail tail;
  std::string out;
  bool tooBig = false;
  Cmd cmd = Command(tctx, FFprobePath(ctx),
                    {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-show_chapters",
                     probe_impl::inputArg(path)});
  cmd.Stderr = tail.writer();
  cmd.Stdout = [&](std::string_view b) {
    if (out.size() + b.size() > probe_impl::kMaxProbeOutput) tooBig = true;
    else out.append(b);
  };
  auto r = cmd.run();
  if (!r) {
    return std::unexpected(Error(r.error().kind(), fmt::format("ffprobe {}: {}: {}", name, r.error().message(),
                                                               base::trimSpace(tail.String()))));
  }
  if (tooBig) return base::failf(ErrorKind::Invalid, "ffprobe {}: its answer is larger than 64 MiB", name);
  auto parsed = ParseProbe(out);
  if (!parsed) return std::unexpected(Error::wrap("ffprobe " + name, parsed.error(), ErrorKind::Invalid));
  Probed res{std::move(*parsed), std::move(out)};
  if (const Stream* v = res.probe.MainVideo()) {
    bool read = unknown(v->ColorTransfer) || unknown(v->ColorPrimaries) || !v->hasHDRMetadata() ||
                v->Dynamic() == "pq";
    if (read && fillFromFrame(tctx, path, v->Index, res.probe)) res.json = ProbeJSON(res.probe);
  }
  if (!tctx.done()) noteColorFix(tctx, path, res.probe);
  cancel();
  return res;
}

}  // namespace brindel::ff
