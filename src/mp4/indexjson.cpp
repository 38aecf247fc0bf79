/*
 * Converts an index to JSON and back. Writing goes through the to_json overloads, which the JSON
 * library finds by argument type; reading picks each field by the same key and lets a missing one
 * fall back to zero or empty. Failures while reading, exceptions included, come back as errors of
 * kind Invalid. An index read back has an empty codecConfig.
 */
#include "mp4/indexjson.h"
#include "base/jsonfields.h"

namespace brindel::mp4 {

using base::ErrorKind;

namespace {
// indexFromJSON spells these keys out again, so both places must change together. A lead of 0 is
// left out and read back as 0.
constexpr base::Fields kSegment{
    base::field("o", &Segment::offset),
    base::field("s", &Segment::size),
    base::field("t", &Segment::start),
    base::field("d", &Segment::duration),
    base::omitEmpty("l", &Segment::lead)};
}  // namespace

void to_json(base::Json& j, const Segment& s) { kSegment.write(j, s); }

void to_json(base::Json& j, const Index& idx) {
  j = base::Json::object();
  j["init"] = idx.initSize;
  j["timescale"] = idx.timescale;
  j["duration"] = idx.duration;
  j["kind"] = idx.kind;
  j["codec"] = idx.codec;
  base::putOmitEmpty(j, "width", idx.width);
  base::putOmitEmpty(j, "height", idx.height);
  base::putOmitEmpty(j, "channels", idx.channels);
  // Starts as an array so that an index without fragments stores an empty list and not null.
  base::Json segs = base::Json::array();
  for (const Segment& s : idx.segments) segs.push_back(s);
  j["segments"] = std::move(segs);
}

std::string indexJSON(const Index& idx) { return base::dumpJSON(base::Json(idx)); }

namespace {

template <class T>
T member(const base::Json& j, const char* key) {
  auto it = j.find(key);
  // Absent and null both give the zero value. A value of the wrong type throws in get, which
  // indexFromJSON catches and turns into an error.
  if (it == j.end() || it->is_null()) return T{};
  return it->get<T>();
}

}  // namespace

base::Result<Index> indexFromJSON(const base::Json& j) {
  try {
    if (!j.is_object()) return base::fail(ErrorKind::Invalid, "mp4: stored index is not an object");
    Index idx;
    idx.initSize = member<int64_t>(j, "init");
    idx.timescale = member<uint32_t>(j, "timescale");
    idx.duration = member<uint64_t>(j, "duration");
    idx.kind = member<std::string>(j, "kind");
    idx.codec = member<std::string>(j, "codec");
    idx.width = member<int>(j, "width");
    idx.height = member<int>(j, "height");
    idx.channels = member<int>(j, "channels");
    if (auto it = j.find("segments"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return base::fail(ErrorKind::Invalid, "mp4: stored segments are not a list");
      idx.segments.reserve(it->size());
      for (const auto& s : *it) {
        if (!s.is_object()) return base::fail(ErrorKind::Invalid, "mp4: stored segment is not an object");
        // The initialiser is positional: the order must follow the member order of Segment.
        idx.segments.push_back(Segment{member<int64_t>(s, "o"), member<int64_t>(s, "s"), member<uint64_t>(s, "t"),
                                       member<uint64_t>(s, "d"), member<int64_t>(s, "l")});
      }
    }
    return idx;
  } catch (const std::exception& e) {
    return base::failf(ErrorKind::Invalid, "mp4: stored index: {}", e.what());
  }
}

base::Result<Index> parseIndexJSON(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return indexFromJSON(*j);
}

}  // namespace brindel::mp4
