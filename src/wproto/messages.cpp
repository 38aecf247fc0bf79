#include "wproto/messages.h"
#include "base/jsonvalue.h"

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

bool Signature::Compatible(const norm::Capabilities* caps) const {
  if (!caps) return false;
  for (const auto& [key, encoder] : Encoders) {
    int bits = key.ends_with("/10") ? 10 : 8;
    if (!norm::Can(caps, encoder, bits)) return false;
  }
  return true;
}

void to_json(Json& j, const Signature& v) {
  j = Json::object();
  j["ffmpeg"] = v.FFmpeg;
  j["mode"] = v.Mode;
  Json enc = Json::object();
  for (const auto& [k, e] : v.Encoders) enc[k] = e;
  j["encoders"] = std::move(enc);
}

void from_json(const Json& j, Signature& v) {
  needObject(j, "signature");
  base::readMember(j, "ffmpeg", v.FFmpeg);
  base::readMember(j, "mode", v.Mode);
  if (const Json* m = base::findMember(j, "encoders"); m && m->is_object()) {
    v.Encoders.clear();
    for (const auto& [k, e] : m->items())
      if (e.is_string()) v.Encoders[k] = e.get<std::string>();
  }
}

void to_json(Json& j, const Task& v) {
  j = Json::object();
  j["chunk_id"] = v.ChunkID;
  j["job_id"] = v.JobID;
  j["media_id"] = v.MediaID;
  j["pass"] = v.Pass;
  j["index"] = v.Index;
  j["count"] = v.Count;
  j["title"] = v.Title;
  j["range"] = Json{{"Start", v.Range.Start}, {"End", v.Range.End}};
  j["source"] = v.Source;
  j["probe"] = v.Probe;
  j["analysis"] = v.Analysis ? Json(*v.Analysis) : Json(nullptr);
  j["rungs"] = listOrNull(v.Rungs);
  j["mode"] = v.Mode;
  j["trick"] = v.Trick;
  if (v.HWDecode) j["hw_decode"] = true;
  j["signature"] = v.Signature;
}

void from_json(const Json& j, Task& v) {
  needObject(j, "task");
  base::readMember(j, "chunk_id", v.ChunkID);
  base::readMember(j, "job_id", v.JobID);
  base::readMember(j, "media_id", v.MediaID);
  base::readMember(j, "pass", v.Pass);
  base::readMember(j, "index", v.Index);
  base::readMember(j, "count", v.Count);
  base::readMember(j, "title", v.Title);
  if (const Json* r = base::findMember(j, "range"); r && r->is_object()) {
    base::readMember(*r, "Start", v.Range.Start);
    base::readMember(*r, "End", v.Range.End);
  }
  base::readMember(j, "source", v.Source);
  if (const Json* p = base::findMember(j, "probe")) v.Probe = *p;
  if (const Json* a = base::findMember(j, "analysis"); a && a->is_object()) {
    norm::Analysis an;
    from_json(*a, an);
    v.Analysis = std::move(an);
  }
  readRecords(j, "rungs", v.Rungs);
  base::readMember(j, "mode", v.Mode);
  base::readMember(j, "trick", v.Trick);
  base::readMember(j, "hw_decode", v.HWDecode);
  if (const Json* s = base::findMember(j, "signature"); s && s->is_object()) from_json(*s, v.Signature);
}

void to_json(Json& j, const Claim& v) {
  j = Json::object();
  if (v.Task) j["task"] = *v.Task;
  j["slots"] = v.Slots;
  if (v.Drain) j["drain"] = true;
}

void from_json(const Json& j, Claim& v) {
  needObject(j, "claim");
  if (const Json* t = base::findMember(j, "task"); t && t->is_object()) {
    Task task;
    from_json(*t, task);
    v.Task = std::move(task);
  }
  base::readMember(j, "slots", v.Slots);
  base::readMember(j, "drain", v.Drain);
}

void to_json(Json& j, const Hello& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["version"] = v.Version;
  j["slots"] = v.Slots;
  j["caps"] = v.Caps ? Json(*v.Caps) : Json(nullptr);
  if (v.Refresh) j["refresh"] = true;
}

void from_json(const Json& j, Hello& v) {
  needObject(j, "hello");
  base::readMember(j, "name", v.Name);
  base::readMember(j, "version", v.Version);
  base::readMember(j, "slots", v.Slots);
  if (const Json* c = base::findMember(j, "caps"); c && c->is_object()) {
    norm::Capabilities caps;
    from_json(*c, caps);
    v.Caps = std::move(caps);
  }
  base::readMember(j, "refresh", v.Refresh);
}

void to_json(Json& j, const Progress& v) {
  j = Json::object();
  j["progress"] = v.Fraction;
  j["speed"] = v.Speed;
}

void from_json(const Json& j, Progress& v) {
  needObject(j, "progress");
  base::readMember(j, "progress", v.Fraction);
  base::readMember(j, "speed", v.Speed);
}

void to_json(Json& j, const Done& v) {
  j = Json::object();
  j["files"] = listOrNull(v.Files);
}

void from_json(const Json& j, Done& v) {
  needObject(j, "done");
  base::readEach(j, "files", v.Files);
}

void to_json(Json& j, const Fail& v) {
  j = Json::object();
  j["error"] = v.Error;
}

void from_json(const Json& j, Fail& v) {
  needObject(j, "fail");
  base::readMember(j, "error", v.Error);
}

}  // namespace brindel::wproto
