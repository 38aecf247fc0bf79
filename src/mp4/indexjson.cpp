#include "mp4/indexjson.h"
#include "base/jsonvalue.h"

namespace brindel::mp4 {

using base::ErrorKind;

void to_json(base::Json& j, const Segment& s) {
  j = base::Json::object();
  j["o"] = s.Offset;
  j["s"] = s.Size;
  j["t"] = s.Start;
  j["d"] = s.Duration;
  base::putOmitEmpty(j, "l", s.Lead);
}

void to_json(base::Json& j, const Index& idx) {
  j = base::Json::object();
  j["init"] = idx.InitSize;
  j["timescale"] = idx.Timescale;
  j["duration"] = idx.Duration;
  j["kind"] = idx.Kind;
  j["codec"] = idx.Codec;
  base::putOmitEmpty(j, "width", idx.Width);
  base::putOmitEmpty(j, "height", idx.Height);
  base::putOmitEmpty(j, "channels", idx.Channels);
  base::Json segs = base::Json::array();
  for (const Segment& s : idx.Segments) segs.push_back(s);
  j["segments"] = std::move(segs);
}

std::string indexJSON(const Index& idx) { return base::dumpJSON(base::Json(idx)); }

namespace {

template <class T>
T member(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  return it->get<T>();
}

}  // namespace

base::Result<Index> indexFromJSON(const base::Json& j) {
  try {
    if (!j.is_object()) return base::fail(ErrorKind::Invalid, "mp4: stored index is not an object");
    Index idx;
    idx.InitSize = member<int64_t>(j, "init");
    idx.Timescale = member<uint32_t>(j, "timescale");
    idx.Duration = member<uint64_t>(j, "duration");
    idx.Kind = member<std::string>(j, "kind");
    idx.Codec = member<std::string>(j, "codec");
    idx.Width = member<int>(j, "width");
    idx.Height = member<int>(j, "height");
    idx.Channels = member<int>(j, "channels");
    if (auto it = j.find("segments"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return base::fail(ErrorKind::Invalid, "mp4: stored segments are not a list");
      idx.Segments.reserve(it->size());
      for (const auto& s : *it) {
        if (!s.is_object()) return base::fail(ErrorKind::Invalid, "mp4: stored segment is not an object");
        idx.Segments.push_back(Segment{member<int64_t>(s, "o"), member<int64_t>(s, "s"), member<uint64_t>(s, "t"),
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
