// The records of the remote encode worker protocol: what a worker says when it starts, the
// chunk it is given, its progress, its finished files and its failures, and the signature of
// a pass that says which encoders its chunks need. The server also keeps a chunk's Task and
// its pass's Signature in the chunk's row as this JSON.
//
// Every record travels as a JSON object with its members in the order of the struct; a member
// marked "left out when empty" is not written when false, 0, empty or absent, every other
// member always is (an absent record or an empty list as null). Reading is lenient: a member
// that is absent or of another type leaves the field as it is; a text that is no JSON object
// is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "norm/analysis.h"
#include "norm/caps.h"
#include "norm/encoders.h"
#include "norm/videorun.h"

namespace brindel::wproto {

// What the encodes of a pass need of a machine. JSON {"ffmpeg","mode","encoders"}.
struct Signature {
  std::string ffmpeg;  // the server's ffmpeg version when the pass was planned (shown, never compared)
  std::string mode;    // the profile's encode mode
  // "codec/bits" ("hevc/10", "h264/8") → the ffmpeg encoder every chunk must use.
  std::map<std::string, std::string> encoders;

  // Whether the machine offers every encoder named: a key ending in "/10" needs its encoder
  // among the working 10-bit encoders, any other among the 8-bit ones. No record: false; no
  // encoder named: true. FFmpeg and Mode are not compared.
  bool compatible(const norm::Capabilities* caps) const;
  bool operator==(const Signature&) const = default;
};

// One chunk to encode. JSON {"chunk_id","job_id","media_id","pass","index","count","title",
// "range","source","probe","analysis","rungs","mode","trick","hw_decode" (left out when false),
// "signature"}; the range as {"Start","End"}.
struct Task {
  int64_t chunkID = 0;  // 0 in the stored spec, set when claimed
  int64_t jobID = 0;
  int64_t mediaID = 0;
  int64_t pass = 0;
  int64_t index = 0;  // from 0
  int64_t count = 0;  // chunks of the pass
  std::string title;  // the media's label, for display
  norm::Range range;  // seconds of the source
  // For a remote worker the link "/api/worker/source/<id>?t=<token>" relative to the server,
  // for this machine the source file's path; empty in the stored spec.
  std::string source;
  base::Json probe;  // ffprobe's JSON as stored, placed as it is; null in the stored spec
  std::optional<norm::Analysis> analysis;  // null in the stored spec
  std::vector<norm::Rung> rungs;
  std::string mode;
  int64_t trick = 0;      // seconds between seek thumbnails, 0 for none
  bool hwDecode = false;  // the machine may decode on its graphics chip
  wproto::Signature signature;
  bool operator==(const Task&) const = default;
};

// The answer of a claim that was allowed to wait. JSON {"task" (left out when none), "slots",
// "drain" (left out when false)}.
struct Claim {
  std::optional<wproto::Task> task;
  int64_t slots = 0;
  bool drain = false;
  bool operator==(const Claim&) const = default;
};

// What a worker says when it starts, and again after testing its machine anew. JSON {"name",
// "version","slots","caps","refresh" (left out when false)}.
struct Hello {
  std::string name;     // the worker machine's name
  std::string version;  // the worker program's version
  int64_t slots = 0;    // chunks it offers to run at once
  std::optional<norm::Capabilities> caps;
  // Only the capabilities were tested again; without it the worker started afresh and the
  // chunks it held go back to the queue.
  bool refresh = false;
  bool operator==(const Hello&) const = default;
};

// JSON {"progress","speed"}.
struct Progress {
  double fraction = 0;  // 0 to 1 of the chunk encoded
  double speed = 0;     // multiple of real time
  bool operator==(const Progress&) const = default;
};

// JSON {"files"}: the uploaded output files, relative to the chunk's folder.
struct Done {
  std::vector<std::string> files;
  bool operator==(const Done&) const = default;
};

// JSON {"error"}.
struct Fail {
  std::string error;
  bool operator==(const Fail&) const = default;
};

void to_json(base::Json& j, const Signature& v);
void from_json(const base::Json& j, Signature& v);
void to_json(base::Json& j, const Task& v);
void from_json(const base::Json& j, Task& v);
void to_json(base::Json& j, const Claim& v);
void from_json(const base::Json& j, Claim& v);
void to_json(base::Json& j, const Hello& v);
void from_json(const base::Json& j, Hello& v);
void to_json(base::Json& j, const Progress& v);
void from_json(const base::Json& j, Progress& v);
void to_json(base::Json& j, const Done& v);
void from_json(const base::Json& j, Done& v);
void to_json(base::Json& j, const Fail& v);
void from_json(const base::Json& j, Fail& v);

// A record as compact JSON text in the stored form (base::dumpJSON).
template <class T>
std::string marshal(const T& v) {
  return base::dumpJSON(base::Json(v));
}

// A record from JSON text; an error for text that is no JSON or no object of the record.
template <class T>
base::Result<T> unmarshal(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return std::unexpected(j.error());
  try {
    T v;
    from_json(*j, v);
    return v;
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::Invalid, e.what());
  }
}

}  // namespace brindel::wproto
