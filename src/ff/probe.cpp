/*
 * Turns ffprobe's JSON into Probe records and back, answers questions about streams, and runs
 * ffprobe itself. parseProbe() tries the one-pass Scanner first and falls back on a JSON tree read
 * by Decoder; probeFacts() is a third reader that keeps only a few facts as views into the text.
 * probeFile() runs ffprobe, parses its answer, may add tags from the first frame through
 * fillFromFrame(), and hands the result to the colour-fix cache. A stream member added to the
 * records has to be made known to the three readers and to streamJSON() alike.
 */
#include "ff/probe.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/jsonscan.h"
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
  // Does not depend on the locale, unlike the C function of this name, and is strict: the text
  // must be a number to its last character. "+2.5" gives 2.5; "N/A", "12x", an empty text and a
  // number out of range give 0, so a caller cannot tell these from a true zero.
  s = base::trimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// "24000/1001" gives about 23.976. Without a slash the text is read as a plain number; "0/0",
// which ffprobe writes for an unknown rate, gives 0 instead of a division by zero.
double rational(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return atof(s);
  double a = atof(s.substr(0, slash));
  double b = atof(s.substr(slash + 1));
  if (b == 0) return 0;
  return a / b;
}

// Needs exactly three parts: "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5, while "02:03" gives 0.
// A part that is no number counts as 0.
double parseClock(std::string_view s) {
  auto parts = base::split(s, ":");
  if (parts.size() != 3) return 0;
  return 3600 * atof(parts[0]) + 60 * atof(parts[1]) + atof(parts[2]);
}

// The colour repairs and the frame look-up both rest on this one test of a missing tag.
bool unknown(std::string_view tag) { return tag.empty() || tag == "unknown" || tag == "unspecified"; }

// ---- side data ----

std::string SideData::type() const {
  // A type that is missing or not text reads as empty, so it matches none of the named types.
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

// Replaces the value in its place, so a key stays unique and the members keep their order; a new
// key goes to the end.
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
  // ffprobe writes luminances and chromaticities as ratio texts, so "34000/50000" gives 0.68, the
  // same as the plain number 0.68.
  if (!v) return 0;
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* s = std::get_if<std::string>(v)) return rational(*s);
  return 0;
}

// A member as "%v" prints it.
std::string printAny(const AnyValue* v) {
  // Unlike in ratAny(), a text is kept word for word: "1/2" stays "1/2". Absent and null members
  // print as "0".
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
  // The first type error met. Decoding may go on to later members, but parseProbe() and
  // applyFrame() use nothing that was decoded once this is set.
  std::optional<Error> err;

  void typeError(std::string_view where, std::string_view want, const Json& got) {
    if (!err) err = Error(ErrorKind::Invalid, fmt::format("probe: {}: want {}, got {}", where, want, got.type_name()));
  }

  // An absent or null member leaves out as it was, which is how the records keep their defaults;
  // any other value that is not text is an error named by its place, such as "streams[0].profile".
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
      // Unlike a null map, a null value inside the map is an error.
      if (!v.is_string()) return typeError(fmt::format("{}.{}.{}", where, key, k), "text", v);
      out[k] = v.get<std::string>();
    }
  }
  void intMap(const Json& obj, const char* key, FlagMap& out, std::string_view where) {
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
        // Numbers are all held as double; lists and objects are kept as their JSON text, which
        // anyJSON() parses again on output. A null leaves the value as it is made here.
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

  // Members not named here are ignored, so probeJSON() cannot give them back. where is the path
  // put into error texts.
  Stream stream(const Json& j, std::string_view where) {
    Stream s;
    if (!j.is_object()) {
      typeError(where, "an object", j);
      return s;
    }
    integer(j, "index", s.index, where);
    text(j, "codec_type", s.codecType, where);
    text(j, "codec_name", s.codecName, where);
    text(j, "codec_tag_string", s.codecTag, where);
    text(j, "profile", s.profile, where);
    integer(j, "width", s.width, where);
    integer(j, "height", s.height, where);
    text(j, "pix_fmt", s.pixFmt, where);
    text(j, "color_range", s.colorRange, where);
    text(j, "color_space", s.colorSpace, where);
    text(j, "color_transfer", s.colorTransfer, where);
    text(j, "color_primaries", s.colorPrimaries, where);
    text(j, "field_order", s.fieldOrder, where);
    text(j, "r_frame_rate", s.rFrameRate, where);
    text(j, "avg_frame_rate", s.avgFrameRate, where);
    text(j, "sample_aspect_ratio", s.sampleAspectRatio, where);
    text(j, "display_aspect_ratio", s.displayAspectRatio, where);
    integer(j, "channels", s.channels, where);
    text(j, "channel_layout", s.channelLayout, where);
    text(j, "sample_rate", s.sampleRate, where);
    text(j, "start_time", s.startTime, where);
    text(j, "duration", s.duration, where);
    text(j, "bit_rate", s.bitRate, where);
    text(j, "bits_per_raw_sample", s.bitsPerRawSample, where);
    intMap(j, "disposition", s.disposition, where);
    textMap(j, "tags", s.tags, where);
    sideData(j, "side_data_list", s.sideDataList, where);
    text(j, "extradata", s.extraData, where);
    if (auto it = j.find("hdr10plus"); it != j.end() && !it->is_null()) {
      if (it->is_boolean()) s.hdr10Plus = it->get<bool>();
      else typeError(fmt::format("{}.hdr10plus", where), "a boolean", *it);
    }
    // Not a member of ffprobe's own: streamJSON() writes it to carry the administrator's tags,
    // which colorFixOf() puts before its own repairs.
    if (auto it = j.find("brindel_fix"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) {
        typeError(fmt::format("{}.brindel_fix", where), "an object", *it);
      } else {
        ColorTags t;
        std::string w = fmt::format("{}.brindel_fix", where);
        text(*it, "transfer", t.transfer, w);
        text(*it, "primaries", t.primaries, w);
        text(*it, "matrix", t.matrix, w);
        text(*it, "range", t.range, w);
        s.fix = std::move(t);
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
        text(f, "filename", p.format.filename, "format");
        text(f, "format_name", p.format.formatName, "format");
        text(f, "duration", p.format.duration, "format");
        text(f, "start_time", p.format.startTime, "format");
        text(f, "size", p.format.size, "format");
        text(f, "bit_rate", p.format.bitRate, "format");
        textMap(f, "tags", p.format.tags, "format");
      }
    }
    if (auto it = j.find("streams"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) {
        typeError("streams", "a list", *it);
      } else {
        p.streams.reserve(it->size());
        // The test of err ends the loop after the first bad stream, as the rest would be decoded
        // for nothing.
        for (size_t i = 0; i < it->size() && !err; ++i) p.streams.push_back(stream((*it)[i], fmt::format("streams[{}]", i)));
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
          integer(c, "id", ch.id, w);
          text(c, "start_time", ch.startTime, w);
          text(c, "end_time", ch.endTime, w);
          textMap(c, "tags", ch.tags, w);
          p.chapters.push_back(std::move(ch));
        }
      }
    }
    return p;
  }
};

// ---- the one-pass reading ----

// Reads a probe in one pass over its text, straight into the records. It takes only what the
// tree decoder above reads the same way: anything it does not (a member of another type, a
// repeated member, a nested value inside side data, text parseJSON refuses) makes it give up,
// and parseProbe reads the text through the tree decoder, whose result and reasons stand.
struct Scanner {
  // The reading position shared by the helpers. member() and element() also end a loop on bad
  // text, which is why ok() is asked after it; a helper's false means that the whole pass is given
  // up.
  base::JSONScan s;

  explicit Scanner(std::string_view json) : s(json) {}

  // A member seen twice gives up: the tree keeps the last value in the first one's place.
  static bool once(uint64_t& seen, int bit) {
    // seen holds one bit for each known member of the object being read, so bit must stay below
    // 64; a stream uses bits 0 to 29.
    const uint64_t m = uint64_t{1} << bit;
    if (seen & m) return false;
    seen |= m;
    return true;
  }
  bool isNull() { return s.peek() == base::JSONScan::Kind::Null; }
  // Null is accepted because the tree decoder accepts it too: the record keeps its default.
  bool text(std::string& out) { return isNull() ? s.null() : s.string(out); }
  bool integer(int64_t& out) { return isNull() ? s.null() : s.integer(out); }
  bool textMap(TextMap& out) {
    if (isNull()) return s.null();
    if (!s.object()) return false;
    std::string_view k;
    while (s.member(k)) {
      // try_emplace tells whether the key is new; a repeated tag is refused, since in the tree the
      // last value would win.
      auto [it, fresh] = out.try_emplace(std::string(k));
      if (!fresh || !s.string(it->second)) return false;
    }
    return s.ok();
  }
  bool intMap(FlagMap& out) {
    if (isNull()) return s.null();
    if (!s.object()) return false;
    out.reserve(16);  // ffprobe lists 12 to 18 dispositions: one allocation
    std::string_view k;
    while (s.member(k)) {
      auto [it, fresh] = out.try_emplace(std::string(k), 0);
      if (!fresh || !s.integer(it->second)) return false;
    }
    return s.ok();
  }
  bool sideData(std::vector<SideData>& out) {
    using Kind = base::JSONScan::Kind;
    if (isNull()) return s.null();
    if (!s.array()) return false;
    while (s.element()) {
      SideData sd;
      if (!s.object()) return false;
      std::string_view k;
      while (s.member(k)) {
        if (sd.find(k)) return false;
        auto& [key, v] = sd.members.emplace_back(std::string(k), AnyValue{});
        bool ok = false;
        switch (s.peek()) {
          case Kind::Null: ok = s.null(); break;
          // emplace makes the alternative first and hands the reader a reference to it, so the
          // value is read in place.
          case Kind::Bool: ok = s.boolean(v.emplace<bool>()); break;
          case Kind::Number: ok = s.number(v.emplace<double>()); break;
          case Kind::String: ok = s.string(v.emplace<std::string>()); break;
          default: break;  // lists and objects are kept as the tree prints them
        }
        if (!ok) return false;
      }
      if (!s.ok()) return false;
      out.push_back(std::move(sd));
    }
    return s.ok();
  }
  // The tags are set in out only when the object closes well; an empty object still gives a fix,
  // with four empty tags, as it does in the tree decoder.
  bool colorTags(std::optional<ColorTags>& out) {
    if (isNull()) return s.null();
    if (!s.object()) return false;
    ColorTags t;
    uint64_t seen = 0;
    std::string_view k;
    while (s.member(k)) {
      bool ok;
      if (k == "transfer") ok = once(seen, 0) && text(t.transfer);
      else if (k == "primaries") ok = once(seen, 1) && text(t.primaries);
      else if (k == "matrix") ok = once(seen, 2) && text(t.matrix);
      else if (k == "range") ok = once(seen, 3) && text(t.range);
      else ok = s.skip();
      if (!ok) return false;
    }
    if (!s.ok()) return false;
    out = std::move(t);
    return true;
  }

  // Reads the value of one member of a stream, whose key has just been read. The plain members
  // come from the table; those after it use the bits from kOwn up, 25 for disposition to 29 for
  // brindel_fix. An unknown member is skipped, even when repeated, since the tree decoder ignores
  // it as well.
  bool streamMember(std::string_view k, Stream& st, uint64_t& seen) {
    // Each member's bit is its place in this table.
    struct Field {
      // Just one of txt and num is set in each entry, and it decides whether the member is read as
      // text or as an integer.
      std::string_view key;
      std::string Stream::*txt;
      int64_t Stream::*num;
    };
    static constexpr Field kFields[] = {
        {"index", nullptr, &Stream::index},
        {"codec_type", &Stream::codecType, nullptr},
        {"codec_name", &Stream::codecName, nullptr},
        {"codec_tag_string", &Stream::codecTag, nullptr},
        {"profile", &Stream::profile, nullptr},
        {"width", nullptr, &Stream::width},
        {"height", nullptr, &Stream::height},
        {"pix_fmt", &Stream::pixFmt, nullptr},
        {"color_range", &Stream::colorRange, nullptr},
        {"color_space", &Stream::colorSpace, nullptr},
        {"color_transfer", &Stream::colorTransfer, nullptr},
        {"color_primaries", &Stream::colorPrimaries, nullptr},
        {"field_order", &Stream::fieldOrder, nullptr},
        {"r_frame_rate", &Stream::rFrameRate, nullptr},
        {"avg_frame_rate", &Stream::avgFrameRate, nullptr},
        {"sample_aspect_ratio", &Stream::sampleAspectRatio, nullptr},
        {"display_aspect_ratio", &Stream::displayAspectRatio, nullptr},
        {"channels", nullptr, &Stream::channels},
        {"channel_layout", &Stream::channelLayout, nullptr},
        {"sample_rate", &Stream::sampleRate, nullptr},
        {"start_time", &Stream::startTime, nullptr},
        {"duration", &Stream::duration, nullptr},
        {"bit_rate", &Stream::bitRate, nullptr},
        {"bits_per_raw_sample", &Stream::bitsPerRawSample, nullptr},
        {"extradata", &Stream::extraData, nullptr},
    };
    constexpr int kOwn = static_cast<int>(std::size(kFields));
    // The size is compared first, which also keeps an empty key away from k[0].
    for (int i = 0; i < kOwn; ++i) {
      // The size and first letter settle most comparisons without a call to memcmp.
      if (kFields[i].key.size() != k.size() || kFields[i].key[0] != k[0] || kFields[i].key != k) continue;
      if (!once(seen, i)) return false;
      return kFields[i].txt ? text(st.*kFields[i].txt) : integer(st.*kFields[i].num);
    }
    if (k == "disposition") return once(seen, kOwn) && intMap(st.disposition);
    if (k == "tags") return once(seen, kOwn + 1) && textMap(st.tags);
    if (k == "side_data_list") return once(seen, kOwn + 2) && sideData(st.sideDataList);
    if (k == "hdr10plus") return once(seen, kOwn + 3) && (isNull() ? s.null() : s.boolean(st.hdr10Plus));
    if (k == "brindel_fix") return once(seen, kOwn + 4) && colorTags(st.fix);
    return s.skip();
  }

  bool streams(std::vector<Stream>& out) {
    if (isNull()) return s.null();
    if (!s.array()) return false;
    // Most files have a handful of streams; growing the list one by one moves every stream's
    // maps each time.
    out.reserve(8);
    while (s.element()) {
      if (!s.object()) return false;
      // The reference holds until the next emplace_back, which comes only after this stream is
      // done.
      Stream& st = out.emplace_back();
      uint64_t seen = 0;
      std::string_view k;
      while (s.member(k))
        if (!streamMember(k, st, seen)) return false;
      if (!s.ok()) return false;
    }
    return s.ok();
  }

  bool format(Format& f) {
    if (isNull()) return s.null();
    if (!s.object()) return false;
    uint64_t seen = 0;
    std::string_view k;
    while (s.member(k)) {
      bool ok;
      if (k == "filename") ok = once(seen, 0) && text(f.filename);
      else if (k == "format_name") ok = once(seen, 1) && text(f.formatName);
      else if (k == "duration") ok = once(seen, 2) && text(f.duration);
      else if (k == "start_time") ok = once(seen, 3) && text(f.startTime);
      else if (k == "size") ok = once(seen, 4) && text(f.size);
      else if (k == "bit_rate") ok = once(seen, 5) && text(f.bitRate);
      else if (k == "tags") ok = once(seen, 6) && textMap(f.tags);
      else ok = s.skip();
      if (!ok) return false;
    }
    return s.ok();
  }

  bool chapters(std::vector<Chapter>& out) {
    if (isNull()) return s.null();
    if (!s.array()) return false;
    while (s.element()) {
      if (!s.object()) return false;
      Chapter& c = out.emplace_back();
      uint64_t seen = 0;
      std::string_view k;
      while (s.member(k)) {
        bool ok;
        if (k == "id") ok = once(seen, 0) && integer(c.id);
        else if (k == "start_time") ok = once(seen, 1) && text(c.startTime);
        else if (k == "end_time") ok = once(seen, 2) && text(c.endTime);
        else if (k == "tags") ok = once(seen, 3) && textMap(c.tags);
        else ok = s.skip();
        if (!ok) return false;
      }
      if (!s.ok()) return false;
    }
    return s.ok();
  }

  // A Probe filled halfway is dropped on giving up, so parseProbe() lets the tree decoder start on
  // a fresh one.
  std::optional<Probe> probe() {
    Probe p;
    if (!s.object()) return std::nullopt;
    uint64_t seen = 0;
    std::string_view k;
    while (s.member(k)) {
      bool ok;
      if (k == "format") ok = once(seen, 0) && format(p.format);
      else if (k == "streams") ok = once(seen, 1) && streams(p.streams);
      else if (k == "chapters") ok = once(seen, 2) && chapters(p.chapters);
      else ok = s.skip();
      if (!ok) return std::nullopt;
    }
    if (!s.end()) return std::nullopt;
    return p;
  }
};

// ---- the facts a measure reads, in one pass ----

// Reads a probe's measure facts in one pass: it checks every member as Scanner reads it (so it
// takes only texts that Scanner takes, and that parseProbe so reads into the same records) but
// keeps only the facts, as views into the text. It gives up, besides where Scanner does, on an
// escaped text among the facts (a view into the reader's scratch would not last), on an
// escaped key in a map (its uniqueness could not be checked) and on a map of more keys than it
// holds.
struct FactsScanner {
  base::JSONScan s;
  // The text itself, kept beside the reader to tell by address whether a view points into it. It
  // must outlive the facts returned.
  std::string_view text;

  explicit FactsScanner(std::string_view json) : s(json), text(json) {}

  // Compares addresses, not contents. An empty view passes wherever it points, as there is nothing
  // in it to lose.
  bool inText(std::string_view v) const { return v.empty() || (v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size()); }
  bool isNull() { return s.peek() == base::JSONScan::Kind::Null; }
  // A text member: kept (a view into the text) or only checked.
  bool keep(std::string_view& out) {
    if (isNull()) return s.null();
    return s.string(out) && inText(out);
  }
  // Only checks that the member is a text or null: one with escapes passes here, though keep()
  // would refuse it.
  bool check() {
    std::string_view v;
    return isNull() ? s.null() : s.string(v);
  }
  bool integer(int64_t& out) { return isNull() ? s.null() : s.integer(out); }
  bool checkInteger() {
    int64_t v = 0;
    return integer(v);
  }

  // The keys of one map met so far, to refuse a repeated one as Scanner does.
  struct Keys {
    // An array inside the object, so a map costs no allocation for its keys; the forty-first key
    // makes add() fail and the pass give up.
    std::string_view seen[40];
    size_t n = 0;
    bool add(std::string_view k, std::string_view text) {
      // The test of inText() written out again, as a nested struct has no FactsScanner to ask.
      if (n == std::size(seen) || !(k.empty() || (k.data() >= text.data() && k.data() + k.size() <= text.data() + text.size())))
        return false;
      for (size_t i = 0; i < n; ++i)
        if (seen[i].size() == k.size() && seen[i] == k) return false;
      seen[n++] = k;
      return true;
    }
  };
  // A map of texts; `each(key, value)` sees every member.
  template <class Each>
  bool textMap(Each&& each) {
    if (isNull()) return s.null();
    if (!s.object()) return false;
    Keys keys;
    std::string_view k, v;
    while (s.member(k)) {
      if (!keys.add(k, text)) return false;
      if (!s.string(v)) return false;
      // each() can end the pass by returning false, as the one for a stream's tags does when a
      // kept text has escapes.
      if (!each(k, v)) return false;
    }
    return s.ok();
  }
  bool checkTextMap() {
    return textMap([](std::string_view, std::string_view) { return true; });
  }
  bool flags(StreamFacts& f) {
    if (isNull()) return s.null();
    if (!s.object()) return false;
    Keys keys;
    std::string_view k;
    int64_t v = 0;
    while (s.member(k)) {
      if (!keys.add(k, text) || !s.integer(v)) return false;
      // Only the value 1 sets a flag, the same rule as flag() and attachedPic() use on a full
      // record.
      if (k == "attached_pic") f.attachedPic = v == 1;
      else if (k == "forced") f.forced = v == 1;
    }
    return s.ok();
  }
  bool sideData(StreamFacts& f) {
    using Kind = base::JSONScan::Kind;
    if (isNull()) return s.null();
    if (!s.array()) return false;
    while (s.element()) {
      if (!s.object()) return false;
      Keys keys;
      std::string_view type;  // a side_data_type that is not text reads as ""
      std::string_view k;
      while (s.member(k)) {
        if (!keys.add(k, text)) return false;
        bool ok = false;
        // Values other than the type are read only to be checked; lists and objects fall to
        // default and give up, as in Scanner.
        switch (s.peek()) {
          case Kind::Null: ok = s.null(); break;
          case Kind::Bool: {
            bool b = false;
            ok = s.boolean(b);
            break;
          }
          case Kind::Number: {
            double d = 0;
            ok = s.number(d);
            break;
          }
          case Kind::String: {
            std::string_view v;
            ok = s.string(v);
            if (ok && k == "side_data_type") {
              if (!inText(v)) return false;
              type = v;
            }
            break;
          }
          default: break;
        }
        if (!ok) return false;
      }
      if (!s.ok()) return false;
      // One entry for each side-data object, with or without a type, which is what factsOf() gives
      // too.
      f.sideDataTypes.push_back(type);
    }
    return s.ok();
  }
  // These tags are not among the facts, but a member of the wrong type must still end the pass, as
  // it would end Scanner's.
  bool colorTags() {
    if (isNull()) return s.null();
    if (!s.object()) return false;
    uint64_t seen = 0;
    std::string_view k;
    while (s.member(k)) {
      bool ok;
      if (k == "transfer") ok = Scanner::once(seen, 0) && check();
      else if (k == "primaries") ok = Scanner::once(seen, 1) && check();
      else if (k == "matrix") ok = Scanner::once(seen, 2) && check();
      else if (k == "range") ok = Scanner::once(seen, 3) && check();
      else ok = s.skip();
      if (!ok) return false;
    }
    return s.ok();
  }

  // A member of the table is treated in one of three ways: its text is kept, its number is kept,
  // or, with both pointers null, it is checked and forgotten. kInteger serves the last case: index
  // keeps nothing but must still be an integer.
  bool streamMember(std::string_view k, StreamFacts& f, uint64_t& seen) {
    // The members in Scanner's order (each one's bit is its place), with the fact each keeps.
    struct Field {
      std::string_view key;
      std::string_view StreamFacts::*txt;
      int64_t StreamFacts::*num;
    };
    static constexpr Field kFields[] = {
        {"index", nullptr, nullptr},
        {"codec_type", &StreamFacts::codecType, nullptr},
        {"codec_name", &StreamFacts::codecName, nullptr},
        {"codec_tag_string", nullptr, nullptr},
        {"profile", &StreamFacts::profile, nullptr},
        {"width", nullptr, &StreamFacts::width},
        {"height", nullptr, &StreamFacts::height},
        {"pix_fmt", &StreamFacts::pixFmt, nullptr},
        {"color_range", nullptr, nullptr},
        {"color_space", nullptr, nullptr},
        {"color_transfer", &StreamFacts::colorTransfer, nullptr},
        {"color_primaries", &StreamFacts::colorPrimaries, nullptr},
        {"field_order", nullptr, nullptr},
        {"r_frame_rate", nullptr, nullptr},
        {"avg_frame_rate", nullptr, nullptr},
        {"sample_aspect_ratio", nullptr, nullptr},
        {"display_aspect_ratio", nullptr, nullptr},
        {"channels", nullptr, &StreamFacts::channels},
        {"channel_layout", nullptr, nullptr},
        {"sample_rate", nullptr, nullptr},
        {"start_time", nullptr, nullptr},
        {"duration", &StreamFacts::duration, nullptr},
        {"bit_rate", nullptr, nullptr},
        {"bits_per_raw_sample", &StreamFacts::bitsPerRawSample, nullptr},
        {"extradata", nullptr, nullptr},
    };
    // The members read as integers; every other one of the table as text.
    static constexpr bool kInteger[] = {true,  false, false, false, false, true,  true,  false, false,
                                        false, false, false, false, false, false, false, false, true,
                                        false, false, false, false, false, false, false};
    // This compares the lengths only; a member put into kFields needs its entry in kInteger too,
    // at the same index.
    static_assert(std::size(kInteger) == std::size(kFields));
    constexpr int kOwn = static_cast<int>(std::size(kFields));
    for (int i = 0; i < kOwn; ++i) {
      if (kFields[i].key.size() != k.size() || kFields[i].key[0] != k[0] || kFields[i].key != k) continue;
      if (!Scanner::once(seen, i)) return false;
      if (kFields[i].txt) return keep(f.*kFields[i].txt);
      if (kFields[i].num) return integer(f.*kFields[i].num);
      return kInteger[i] ? checkInteger() : check();
    }
    if (k == "disposition") return Scanner::once(seen, kOwn) && flags(f);
    if (k == "tags")
      return Scanner::once(seen, kOwn + 1) && textMap([&](std::string_view key, std::string_view v) {
               // Three tags are kept; the values of the others are only checked as text and may
               // hold escapes.
               std::string_view* to = key == "language" ? &f.language
                                      : key == "title"  ? &f.title
                                      : key == "DURATION" ? &f.clock
                                                          : nullptr;
               if (!to) return true;
               *to = v;
               return inText(v);
             });
    if (k == "side_data_list") return Scanner::once(seen, kOwn + 2) && sideData(f);
    if (k == "hdr10plus") return Scanner::once(seen, kOwn + 3) && (isNull() ? s.null() : s.boolean(f.hdr10Plus));
    if (k == "brindel_fix") return Scanner::once(seen, kOwn + 4) && colorTags();
    return s.skip();
  }

  bool streams(ProbeFacts& p) {
    if (isNull()) return s.null();
    if (!s.array()) return false;
    while (s.element()) {
      if (!s.object()) return false;
      StreamFacts& f = p.streams.emplace_back();
      uint64_t seen = 0;
      std::string_view k;
      while (s.member(k))
        if (!streamMember(k, f, seen)) return false;
      if (!s.ok()) return false;
    }
    return s.ok();
  }

  bool format(ProbeFacts& p) {
    if (isNull()) return s.null();
    if (!s.object()) return false;
    uint64_t seen = 0;
    std::string_view k;
    while (s.member(k)) {
      bool ok;
      if (k == "filename") ok = Scanner::once(seen, 0) && check();
      else if (k == "format_name") ok = Scanner::once(seen, 1) && check();
      else if (k == "duration") ok = Scanner::once(seen, 2) && keep(p.duration);
      else if (k == "start_time") ok = Scanner::once(seen, 3) && check();
      else if (k == "size") ok = Scanner::once(seen, 4) && check();
      else if (k == "bit_rate") ok = Scanner::once(seen, 5) && keep(p.bitRate);
      else if (k == "tags") ok = Scanner::once(seen, 6) && checkTextMap();
      else ok = s.skip();
      if (!ok) return false;
    }
    return s.ok();
  }

  bool chapters() {
    if (isNull()) return s.null();
    if (!s.array()) return false;
    while (s.element()) {
      if (!s.object()) return false;
      uint64_t seen = 0;
      std::string_view k;
      while (s.member(k)) {
        bool ok;
        if (k == "id") ok = Scanner::once(seen, 0) && checkInteger();
        else if (k == "start_time") ok = Scanner::once(seen, 1) && check();
        else if (k == "end_time") ok = Scanner::once(seen, 2) && check();
        else if (k == "tags") ok = Scanner::once(seen, 3) && checkTextMap();
        else ok = s.skip();
        if (!ok) return false;
      }
      if (!s.ok()) return false;
    }
    return s.ok();
  }

  // None means only that this fast pass gave up, not that the text is bad: parseProbe() and
  // factsOf() may still give the facts.
  std::optional<ProbeFacts> facts() {
    ProbeFacts p;
    if (!s.object()) return std::nullopt;
    uint64_t seen = 0;
    std::string_view k;
    while (s.member(k)) {
      bool ok;
      if (k == "format") ok = Scanner::once(seen, 0) && format(p);
      else if (k == "streams") ok = Scanner::once(seen, 1) && streams(p);
      else if (k == "chapters") ok = Scanner::once(seen, 2) && chapters();
      else ok = s.skip();
      if (!ok) return std::nullopt;
    }
    if (!s.end()) return std::nullopt;
    return p;
  }
};

// ---- JSON encoding ----

Json textMapJSON(const TextMap& m) {
  // An empty map is written as null, which the readers above take for an empty map again.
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
    // Text that does not parse becomes null rather than spoiling the whole document.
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

// Empty texts and zeros are written out, and read back as the same values. hdr10plus and
// brindel_fix appear only when set: they are additions to what ffprobe itself prints.
Json streamJSON(const Stream& s) {
  Json o = Json::object();
  o["index"] = s.index;
  o["codec_type"] = s.codecType;
  o["codec_name"] = s.codecName;
  o["codec_tag_string"] = s.codecTag;
  o["profile"] = s.profile;
  o["width"] = s.width;
  o["height"] = s.height;
  o["pix_fmt"] = s.pixFmt;
  o["color_range"] = s.colorRange;
  o["color_space"] = s.colorSpace;
  o["color_transfer"] = s.colorTransfer;
  o["color_primaries"] = s.colorPrimaries;
  o["field_order"] = s.fieldOrder;
  o["r_frame_rate"] = s.rFrameRate;
  o["avg_frame_rate"] = s.avgFrameRate;
  o["sample_aspect_ratio"] = s.sampleAspectRatio;
  o["display_aspect_ratio"] = s.displayAspectRatio;
  o["channels"] = s.channels;
  o["channel_layout"] = s.channelLayout;
  o["sample_rate"] = s.sampleRate;
  o["start_time"] = s.startTime;
  o["duration"] = s.duration;
  o["bit_rate"] = s.bitRate;
  o["bits_per_raw_sample"] = s.bitsPerRawSample;
  if (s.disposition.empty()) {
    o["disposition"] = nullptr;
  } else {
    Json d = Json::object();
    for (auto& [k, v] : s.disposition) d[k] = v;
    o["disposition"] = std::move(d);
  }
  o["tags"] = textMapJSON(s.tags);
  o["side_data_list"] = sideDataJSON(s.sideDataList);
  o["extradata"] = s.extraData;
  if (s.hdr10Plus) o["hdr10plus"] = true;
  if (s.fix) {
    o["brindel_fix"] = Json{{"transfer", s.fix->transfer},
                            {"primaries", s.fix->primaries},
                            {"matrix", s.fix->matrix},
                            {"range", s.fix->range}};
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

Result<Probe> parseProbe(std::string_view json) {
  // The one-pass result is taken as it is; when the Scanner gives up, the same text is read again
  // from the start, and the errors the caller sees come from parseJSON() or from the Decoder.
  if (auto p = probe_impl::Scanner(json).probe()) return std::move(*p);
  auto j = base::parseJSON(json);
  if (!j) return std::unexpected(j.error());
  probe_impl::Decoder d;
  Probe p = d.probe(*j);
  if (d.err) return std::unexpected(*d.err);
  return p;
}

namespace probe_impl {
// Declared here because factsOf() uses it ahead of its definition.
bool attachedPic(const Stream& s);
}  // namespace probe_impl

// The views in the result point into json, which must stay alive and unchanged while they are
// used.
std::optional<ProbeFacts> probeFacts(std::string_view json) { return probe_impl::FactsScanner(json).facts(); }

// Takes the same facts from a parsed Probe without copying a text: the views point into p, so p
// must outlive them and its streams must not change meanwhile.
ProbeFacts factsOf(const Probe& p) {
  ProbeFacts out;
  out.bitRate = p.format.bitRate;
  out.duration = p.format.duration;
  for (const Stream& s : p.streams) {
    StreamFacts& f = out.streams.emplace_back();
    f.codecType = s.codecType;
    f.codecName = s.codecName;
    f.profile = s.profile;
    f.width = s.width;
    f.height = s.height;
    f.channels = s.channels;
    f.pixFmt = s.pixFmt;
    f.colorTransfer = s.colorTransfer;
    f.colorPrimaries = s.colorPrimaries;
    f.bitsPerRawSample = s.bitsPerRawSample;
    f.duration = s.duration;
    // Returns a view of the tag's own text in the map, not of a copy; an absent tag gives an empty
    // view.
    auto tag = [&](std::string_view key) {
      auto it = s.tags.find(key);
      return it == s.tags.end() ? std::string_view() : std::string_view(it->second);
    };
    f.language = tag("language");
    f.title = tag("title");
    f.clock = tag("DURATION");
    f.attachedPic = probe_impl::attachedPic(s);
    f.forced = s.forced();
    f.hdr10Plus = s.hdr10Plus;
    for (const SideData& sd : s.sideDataList) {
      const AnyValue* t = sd.find("side_data_type");
      // An entry without a readable type is still listed, as an empty text, so the list is as long
      // as sideDataList.
      const std::string* text = t ? std::get_if<std::string>(t) : nullptr;
      f.sideDataTypes.push_back(text ? std::string_view(*text) : std::string_view());
    }
  }
  return out;
}

std::string_view StreamFacts::dynamic() const {
  return dynamicRange(colorTransfer, colorPrimaries, bitsPerRawSample, pixFmt);
}

double StreamFacts::seconds() const { return streamSeconds(duration, clock); }

// Skips attached pictures: a cover image is a video stream too and may come before the real one.
const StreamFacts* ProbeFacts::mainVideo() const {
  for (const StreamFacts& s : streams)
    if (s.codecType == "video" && !s.attachedPic) return &s;
  return nullptr;
}

// The longest video or audio stream counts, so a subtitle track running on does not stretch the
// result. Streams of 40 and 42.5 s give 42.5; when none has a length, the container's duration is
// used.
double ProbeFacts::seconds() const {
  double best = 0;
  for (const StreamFacts& s : streams)
    if (s.codecType == "video" || s.codecType == "audio") best = std::max(best, s.seconds());
  return best == 0 ? atof(duration) : best;
}

// Writes what parseProbe() reads, so a Probe changed by fillFromFrame() or withColors() can be
// kept as text and read again. Members of ffprobe's output that have no field in the records are
// lost here.
std::string probeJSON(const Probe& p) {
  Json o = Json::object();
  Json f = Json::object();
  f["filename"] = p.format.filename;
  f["format_name"] = p.format.formatName;
  f["duration"] = p.format.duration;
  f["start_time"] = p.format.startTime;
  f["size"] = p.format.size;
  f["bit_rate"] = p.format.bitRate;
  f["tags"] = probe_impl::textMapJSON(p.format.tags);
  o["format"] = std::move(f);
  if (p.streams.empty()) {
    o["streams"] = nullptr;
  } else {
    Json a = Json::array();
    for (auto& s : p.streams) a.push_back(probe_impl::streamJSON(s));
    o["streams"] = std::move(a);
  }
  if (p.chapters.empty()) {
    o["chapters"] = nullptr;
  } else {
    Json a = Json::array();
    for (auto& c : p.chapters) {
      Json co = Json::object();
      co["id"] = c.id;
      co["start_time"] = c.startTime;
      co["end_time"] = c.endTime;
      co["tags"] = probe_impl::textMapJSON(c.tags);
      a.push_back(std::move(co));
    }
    o["chapters"] = std::move(a);
  }
  return base::dumpJSON(o);
}

// ---- Probe ----

double Probe::duration() const {
  // The same rule as ProbeFacts::seconds(), so that both readings of a file give one length.
  double best = 0;
  for (auto& s : streams) {
    if (s.codecType == "video" || s.codecType == "audio") best = std::max(best, s.seconds());
  }
  if (best == 0) return atof(format.duration);
  return best;
}

double Probe::startTime() const { return atof(format.startTime); }

namespace probe_impl {
// ffprobe writes dispositions as 0 or 1, so the key being there says nothing by itself.
bool attachedPic(const Stream& s) {
  auto it = s.disposition.find("attached_pic");
  return it != s.disposition.end() && it->second == 1;
}
bool flag(const Stream& s, const char* name) {
  auto it = s.disposition.find(name);
  return it != s.disposition.end() && it->second == 1;
}
std::string tag(const Stream& s, const char* name) {
  auto it = s.tags.find(name);
  return it == s.tags.end() ? std::string() : it->second;
}
}  // namespace probe_impl

// Gives copies, so changes to them do not reach the Probe. Attached pictures are left out when
// "video" is asked for.
std::vector<Stream> Probe::of(std::string_view codecType) const {
  std::vector<Stream> out;
  for (auto& s : streams) {
    if (s.codecType != codecType) continue;
    if (codecType == "video" && probe_impl::attachedPic(s)) continue;
    out.push_back(s);
  }
  return out;
}

const Stream* Probe::mainVideo() const {
  for (auto& s : streams) {
    if (s.codecType == "video" && !probe_impl::attachedPic(s)) return &s;
  }
  return nullptr;
}

// The const version does the search; the cast only gives back the write access this non-const
// Probe already has.
Stream* Probe::mainVideo() { return const_cast<Stream*>(std::as_const(*this).mainVideo()); }

// Sets the plain fields as well as fix: the fields make dynamic() and the other questions answer
// by the new tags, while fix makes colorFixOf() ask for a filter that writes them. Without a main
// video nothing happens.
void Probe::withColors(const ColorTags& tags) {
  Stream* v = mainVideo();
  if (!v) return;
  v->colorTransfer = tags.transfer;
  v->colorPrimaries = tags.primaries;
  v->colorSpace = tags.matrix;
  v->colorRange = tags.range;
  v->fix = tags;
}

// ---- Stream ----

double streamSeconds(std::string_view duration, std::string_view clock) {
  // Matroska streams often have no duration of their own and carry their length in a DURATION tag:
  // with an empty duration, a clock of "00:01:30.5" gives 90.5. A duration that is 0 or no number
  // also leads to the clock.
  double d = atof(duration);
  if (d > 0) return d;
  return parseClock(clock);
}

double Stream::seconds() const {
  auto it = tags.find("DURATION");
  return streamSeconds(duration, it == tags.end() ? std::string_view() : std::string_view(it->second));
}

double Stream::start() const { return atof(startTime); }
std::string Stream::lang() const { return probe_impl::tag(*this, "language"); }
std::string Stream::title() const { return probe_impl::tag(*this, "title"); }
bool Stream::forced() const { return probe_impl::flag(*this, "forced"); }
bool Stream::hearingImp() const { return probe_impl::flag(*this, "hearing_impaired"); }
bool Stream::isDefault() const { return probe_impl::flag(*this, "default"); }
// Uses the average rate; a stream with "0/0" gives 0, so a caller has to test the result before
// dividing by it.
double Stream::frameRate() const { return rational(avgFrameRate); }

double Stream::sar() const {
  // "4:3" is turned into "4/3" for rational() and gives about 1.333. An empty text, "0:1" and
  // "N/A" come to 0, which is no usable ratio, so square pixels are assumed: 1.
  std::string r = sampleAspectRatio;
  for (char& c : r) {
    if (c == ':') c = '/';
  }
  double v = rational(r);
  return v <= 0 ? 1 : v;
}

// ffprobe's four codes for interlaced field orders; "progressive", "unknown" and an empty text all
// count as not interlaced.
bool Stream::interlaced() const {
  return fieldOrder == "tt" || fieldOrder == "bb" || fieldOrder == "tb" || fieldOrder == "bt";
}

int Stream::bits() const { return bitDepth(bitsPerRawSample, pixFmt); }

// A positive raw depth such as "10" wins. Otherwise the pixel format's name is read: "yuv420p10le"
// loses its "le" and ends in "10", so 10; "yuv420p12le" gives 12; "yuv420p" gives 8.
int bitDepth(std::string_view raw, std::string_view f) {
  if (!raw.empty() && raw.front() == '+') raw.remove_prefix(1);
  int n = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (!raw.empty() && ec == std::errc() && p == raw.data() + raw.size() && n > 0) return n;
  if (f.ends_with("le")) f.remove_suffix(2);
  else if (f.ends_with("be")) f.remove_suffix(2);
  if (f.ends_with("10")) return 10;
  // In "nv12" the 12 is part of the layout's name, not a depth; that format holds 8 bits.
  if (f.ends_with("12") && !f.starts_with("nv")) return 12;
  return 8;
}

// dynamicRange() makes the same guess, so the two must be changed together: if only one of them
// did, a stream could be called "pq" and get no repair, or the reverse.
bool Stream::untaggedPQ() const { return unknown(colorTransfer) && colorPrimaries == "bt2020" && bits() > 9; }

// A known transfer decides alone. bt2020 without a transfer gives "pq" at 10 bits and "sdr" at 8.
// The texts returned are literals, so a view of them does not depend on the arguments.
std::string_view dynamicRange(std::string_view transfer, std::string_view primaries, std::string_view bitsPerRawSample,
                              std::string_view pixFmt) {
  if (transfer == "smpte2084") return "pq";
  if (transfer == "arib-std-b67") return "hlg";
  if (unknown(transfer) && primaries == "bt2020" && bitDepth(bitsPerRawSample, pixFmt) > 9) return "pq";
  return "sdr";
}

std::string Stream::dynamic() const {
  return std::string(dynamicRange(colorTransfer, colorPrimaries, bitsPerRawSample, pixFmt));
}

bool Stream::hasSideData(std::string_view type) const {
  for (auto& sd : sideDataList) {
    if (sd.type() == type) return true;
  }
  return false;
}

// Both kinds are needed; probeFile() reads a frame when either is missing.
bool Stream::hasHDRMetadata() const {
  return hasSideData("Mastering display metadata") && hasSideData("Content light level metadata");
}

std::pair<std::string, std::string> Stream::masteringDisplay() const {
  using probe_impl::ratAny;
  using probe_impl::roundHalfAway;
  std::string md, cll;
  // Of several records of one type the last counts; a missing type leaves its text empty.
  for (auto& sd : sideDataList) {
    auto t = sd.type();
    if (t == "Mastering display metadata") {
      // Chromaticities are counted in steps of 0.00002 and luminances in steps of 0.0001: 0.265
      // gives 13250, 1000 nits give 10000000 and 0.005 gives 50. Green, blue, red is the order of
      // x265's master-display option.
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

double Stream::peakNits() const {
  using probe_impl::ratAny;
  // The content's own peak is asked before that of the mastering display. Values below 100, such
  // as the 0 of an absent member, are passed over: max_content 0 and max_luminance
  // "40000000/10000" give 4000, and without a usable value the answer is 1000.
  for (auto& sd : sideDataList) {
    if (sd.type() == "Content light level metadata") {
      double v = ratAny(sd.find("max_content"));
      if (v >= 100) return v;
    }
  }
  for (auto& sd : sideDataList) {
    if (sd.type() == "Mastering display metadata") {
      double v = ratAny(sd.find("max_luminance"));
      if (v >= 100) return v;
    }
  }
  return 1000;
}

// ---- running ffprobe ----

bool fillFromFrame(const base::Context& ctx, const std::string& path, int64_t index, Probe& p) {
  // "%+#1" makes ffprobe stop after one packet, so a long file is not read through.
  Cmd cmd = command(ctx, ffprobePath(ctx),
                    {"-v", "error", "-select_streams", std::to_string(index), "-read_intervals", "%+#1",
                     "-show_frames", "-show_entries",
                     "frame=color_transfer,color_primaries,color_space,color_range:frame_side_data", "-of", "json",
                     probe_impl::inputArg(path)});
  std::string out;
  bool tooBig = false;
  // Called on the command's copying thread; run() joins that thread before it returns, so out and
  // tooBig need no lock. A piece that would pass the limit is dropped, but the pipe is still
  // emptied, so ffprobe is not held up.
  cmd.standardOut = [&](std::string_view b) {
    if (out.size() + b.size() > probe_impl::kMaxProbeOutput) tooBig = true;
    else out.append(b);
  };
  // Output over the limit has pieces missing, so it is not parsed.
  if (!cmd.run() || tooBig) return false;
  return applyFrame(out, index, p);
}

// Everything is read and checked before p is touched, so false means that p is unchanged. True
// means that a frame was read, even if it held nothing new or no stream has this index.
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
  for (auto& s : p.streams) {
    if (s.index != index) continue;
    // Tags the stream already states are kept, and the frame fills only the gaps. The range alone
    // is taken from the frame whenever the frame knows it.
    if (unknown(s.colorTransfer) && !unknown(transfer)) s.colorTransfer = transfer;
    if (unknown(s.colorPrimaries) && !unknown(primaries)) s.colorPrimaries = primaries;
    if (unknown(s.colorSpace) && !unknown(space)) s.colorSpace = space;
    if (!unknown(range)) s.colorRange = range;
    for (auto& sd : side) {
      auto t = sd.type();
      if (t == "Mastering display metadata" || t == "Content light level metadata") {
        // The stream's own record stays when it has one, so the frame does not add a second.
        if (!s.hasSideData(t)) s.sideDataList.push_back(sd);
      } else if (t == "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)") {
        // HDR10+ values change along the video, so only their presence is noted.
        s.hdr10Plus = true;
      }
    }
  }
  return true;
}

Result<Probed> probeFile(const base::Context& ctx, const std::string& path) {
  // One limit of 120 s covers the probe, the frame and the check of a colour fix. When time runs
  // out after the probe itself, the later steps are given up and the probe is still returned.
  auto [tctx, cancel] = base::withTimeout(ctx, std::chrono::seconds(120));
  // Only the file's name goes into the error texts made here, not its folder.
  std::string name = std::filesystem::path(path).filename().string();
  Tail tail;
  std::string out;
  bool tooBig = false;
  Cmd cmd = command(tctx, ffprobePath(ctx),
                    {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-show_chapters",
                     probe_impl::inputArg(path)});
  cmd.standardErr = tail.writer();
  cmd.standardOut = [&](std::string_view b) {
    if (out.size() + b.size() > probe_impl::kMaxProbeOutput) tooBig = true;
    else out.append(b);
  };
  auto r = cmd.run();
  if (!r) {
    return std::unexpected(Error(r.error().kind(), fmt::format("ffprobe {}: {}: {}", name, r.error().message(),
                                                               base::trimSpace(tail.string()))));
  }
  if (tooBig) return base::failf(ErrorKind::Invalid, "ffprobe {}: its answer is larger than 64 MiB", name);
  auto parsed = parseProbe(out);
  if (!parsed) return std::unexpected(Error::wrap("ffprobe " + name, parsed.error(), ErrorKind::Invalid));
  // json stays ffprobe's own text unless a frame is read; then it is written anew below, so that
  // text and records tell the same.
  Probed res{std::move(*parsed), std::move(out)};
  if (const Stream* v = res.probe.mainVideo()) {
    // A stream lacking tags or HDR metadata needs the frame. A pq stream is read even when
    // complete, since its frames show whether it is HDR10+.
    bool read = unknown(v->colorTransfer) || unknown(v->colorPrimaries) || !v->hasHDRMetadata() ||
                v->dynamic() == "pq";
    if (read && fillFromFrame(tctx, path, v->index, res.probe)) res.json = probeJSON(res.probe);
  }
  // With the time used up the check could not come to a final answer, so it is not begun.
  if (!tctx.done()) noteColorFix(tctx, path, res.probe);
  cancel();
  return res;
}

}  // namespace brindel::ff
