/*
 * Converts the worker protocol's records to and from JSON. Records with plain members go through a
 * constexpr field table; Task is handled by hand in both directions, and Signature and Done use
 * their table only for writing. The readers change a record in place, so a member that is absent
 * keeps the value it had. Each reader first insists on an object and throws otherwise, which
 * unmarshal turns into an Invalid error.
 */
#include "wproto/messages.h"
#include "base/jsonfields.h"

#include <stdexcept>

namespace brindel::wproto {

using base::Json;

namespace {

void needObject(const Json& j, const char* what) {
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + ": not an object");
}

// A list as the protocol writes it: null when empty.
template <class T>
Json listOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return Json(v);
}

// A list of records: the elements that are objects, each read over a default record.
template <class T>
void readRecords(const Json& obj, const char* key, std::vector<T>& out) {
  // An array replaces the whole list, while anything else leaves it alone. Elements that are no
  // objects are dropped: two objects with a number between them give two records.
  const Json* m = base::findMember(obj, key);
  if (!m || !m->is_array()) return;
  out.clear();
  for (const auto& e : *m) {
    if (!e.is_object()) continue;
    T v;
    from_json(e, v);
    out.push_back(std::move(v));
  }
}

}  // namespace

bool Signature::compatible(const norm::Capabilities* caps) const {
  if (!caps) return false;
  for (const auto& [key, encoder] : encoders) {
    // "hevc/10" asks for 10 bits; "h264/8", like any key without the "/10" ending, for 8.
    int bits = key.ends_with("/10") ? 10 : 8;
    if (!norm::can(caps, encoder, bits)) return false;
  }
  return true;
}

namespace {
// Used for writing only, so a new member must be added to from_json below as well.
constexpr base::Fields kSignature{
    base::field("ffmpeg", &Signature::ffmpeg),
    base::field("mode", &Signature::mode),
    base::field("encoders", &Signature::encoders)};
}  // namespace

void to_json(Json& j, const Signature& v) { kSignature.write(j, v); }

void from_json(const Json& j, Signature& v) {
  needObject(j, "signature");
  base::readMember(j, "ffmpeg", v.ffmpeg);
  base::readMember(j, "mode", v.mode);
  if (const Json* m = base::findMember(j, "encoders"); m && m->is_object()) {
    // Cleared so that the incoming encoders replace the old ones instead of merging with them.
    // Entries whose value is no string are skipped, so an object without any string leaves the map
    // empty.
    v.encoders.clear();
    for (const auto& [k, e] : m->items())
      if (e.is_string()) v.encoders[k] = e.get<std::string>();
  }
}

// Members are listed by hand here and in from_json, so the two must be changed together, key for
// key.
void to_json(Json& j, const Task& v) {
  j = Json::object();
  j["chunk_id"] = v.chunkID;
  j["job_id"] = v.jobID;
  j["media_id"] = v.mediaID;
  j["pass"] = v.pass;
  j["index"] = v.index;
  j["count"] = v.count;
  j["title"] = v.title;
  // These two keys are capitalised, unlike the others, and from_json looks for exactly this
  // spelling.
  j["range"] = Json{{"Start", v.range.start}, {"End", v.range.end}};
  j["source"] = v.source;
  j["probe"] = v.probe;
  j["analysis"] = v.analysis ? Json(*v.analysis) : Json(nullptr);
  j["rungs"] = listOrNull(v.rungs);
  j["mode"] = v.mode;
  j["trick"] = v.trick;
  // Left out when false; a reader starting from a fresh Task then keeps its default, false.
  if (v.hwDecode) j["hw_decode"] = true;
  j["signature"] = v.signature;
}

void from_json(const Json& j, Task& v) {
  needObject(j, "task");
  base::readMember(j, "chunk_id", v.chunkID);
  base::readMember(j, "job_id", v.jobID);
  base::readMember(j, "media_id", v.mediaID);
  base::readMember(j, "pass", v.pass);
  base::readMember(j, "index", v.index);
  base::readMember(j, "count", v.count);
  base::readMember(j, "title", v.title);
  if (const Json* r = base::findMember(j, "range"); r && r->is_object()) {
    // Each end is read on its own, so a range with only "End" keeps the start it had.
    base::readMember(*r, "Start", v.range.start);
    base::readMember(*r, "End", v.range.end);
  }
  base::readMember(j, "source", v.source);
  // Taken over without a type check, unlike range and analysis; runChunk later refuses a task
  // whose probe is no object.
  if (const Json* p = base::findMember(j, "probe")) v.probe = *p;
  if (const Json* a = base::findMember(j, "analysis"); a && a->is_object()) {
    // Read into a fresh record, so nothing of an earlier analysis is mixed in. A null leaves the
    // field as it was.
    norm::Analysis an;
    from_json(*a, an);
    v.analysis = std::move(an);
  }
  readRecords(j, "rungs", v.rungs);
  base::readMember(j, "mode", v.mode);
  base::readMember(j, "trick", v.trick);
  base::readMember(j, "hw_decode", v.hwDecode);
  // The object test comes first because the nested from_json throws on anything else, which would
  // reject the whole task for a bad signature.
  if (const Json* s = base::findMember(j, "signature"); s && s->is_object()) from_json(*s, v.signature);
}

namespace {
// The task is written only when there is one, so a claim without work carries just its slots and,
// when set, drain.
constexpr base::Fields kClaim{
    base::ifSet("task", &Claim::task),
    base::field("slots", &Claim::slots),
    base::omitEmpty("drain", &Claim::drain)};
}  // namespace

void to_json(Json& j, const Claim& v) { kClaim.write(j, v); }

void from_json(const Json& j, Claim& v) {
  needObject(j, "claim");
  kClaim.read(j, v);
}

namespace {
constexpr base::Fields kHello{
    base::field("name", &Hello::name),
    base::field("version", &Hello::version),
    base::field("slots", &Hello::slots),
    base::field("caps", &Hello::caps),
    base::omitEmpty("refresh", &Hello::refresh)};
}  // namespace

void to_json(Json& j, const Hello& v) { kHello.write(j, v); }

void from_json(const Json& j, Hello& v) {
  needObject(j, "hello");
  kHello.read(j, v);
}

namespace {
// The member called fraction travels under the key "progress".
constexpr base::Fields kProgress{
    base::field("progress", &Progress::fraction),
    base::field("speed", &Progress::speed)};
}  // namespace

void to_json(Json& j, const Progress& v) { kProgress.write(j, v); }

void from_json(const Json& j, Progress& v) {
  needObject(j, "progress");
  kProgress.read(j, v);
}

namespace {
constexpr base::Fields kDone{base::nullIfEmpty("files", &Done::files)};
}  // namespace

void to_json(Json& j, const Done& v) { kDone.write(j, v); }

void from_json(const Json& j, Done& v) {
  needObject(j, "done");
  // Reading does not go through kDone, so a change of the key has to be made in both places.
  base::readEach(j, "files", v.files);
}

namespace {
constexpr base::Fields kFail{base::field("error", &Fail::error)};
}  // namespace

void to_json(Json& j, const Fail& v) { kFail.write(j, v); }

void from_json(const Json& j, Fail& v) {
  needObject(j, "fail");
  kFail.read(j, v);
}

}  // namespace brindel::wproto
