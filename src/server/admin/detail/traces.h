// Playback traces: the parts a player uploads while profiling is on, stored as received in
// profiling.db with running figures per trace, listed for administrators and given back as one
// file with the server's own records of the playback's requests. docs/profiling.md describes
// the store; the record format is the player's (web/src/player/trace.ts).
//
// Threads: any request thread. Every write runs on profiling.db's single connection, one
// transaction per part, so two parts of one trace are never summed from the same stale row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"

namespace brindel::http {
class Request;
}

namespace brindel::server {

class App;

// The length of each record (its tag and time included), by tag.
inline constexpr std::pair<char, int> traceRecordSizes[] = {
    {'H', 21}, {'L', 17}, {'A', 11}, {'F', 42}, {'R', 15}, {'P', 19}, {'E', 11}, {'V', 12}, {'N', 13},
    {'S', 15}, {'G', 34}, {'Q', 7},  {'W', 15}, {'Z', 17}, {'B', 24}, {'D', 6},  {'M', 10}};
// The record length of a tag; 0 for a tag that is not one.
int traceRecordSize(char tag);

// The most a trace may hold, and a part.
constexpr int64_t kTraceMax = 8388608;
constexpr size_t kTracePartMax = 65536;

// The running figures of one trace, as its row of `traces` keeps them.
struct TraceSum {
  std::vector<int64_t> ladder;  // height by rung index
  std::vector<int64_t> played;  // picture ms by rung index
  int64_t frags = 0, linkBytes = 0, linkMs = 0, lowKbps = 0, firstMs = 0, stalls = 0, stallMs = 0, stallsVideo = 0,
          stallsAudio = 0, freezes = 0, freezeMs = 0, watchedMs = 0, errors = 0;
  std::string drive;  // "cautious", "aggressive" or ""

  // Adds the whole records of one part, from its start; stops at a tag that is no record's,
  // at a record cut short and when fewer than 5 bytes remain. start is the position watched_ms
  // counts from: an H record sets it.
  void add(std::string_view part, int64_t& start);
};

// The comma lists of ladder and played: every piece that reads as a base-10 64-bit integer.
std::vector<int64_t> splitInts(std::string_view s);
std::string joinInts(const std::vector<int64_t>& v);

// A file-name piece: space, / \ : " and control characters as "-", at most 60 bytes.
std::string fileSafe(std::string_view s);

// One trace as the list answers it.
struct TraceRow {
  std::string id;
  int64_t userID = 0;
  std::string user;
  int64_t mediaID = 0;
  std::string title, device;
  bool remote = false;
  int64_t started = 0, updated = 0, bytes = 0;  // Unix ms
  TraceSum sum;
  base::Json version;  // the media's version label; null when it has none
};
void to_json(base::Json& j, const TraceRow& t);

// Stores one part of the trace id sent by the request's user and sums it. Refusals are API
// errors (404 another user's trace, 413 a full trace); a part already stored changes nothing.
base::Result<void> addTracePart(App& app, const http::Request& r, std::string_view id, int64_t seq,
                                std::string_view part);
// The traces of a user (0: every user), newest start first, at most 500.
base::Result<std::vector<TraceRow>> listTraces(App& app, int64_t user);

// A trace as one file: "BRTR", version 1, its parts in order, the served requests' G records.
struct TraceDownload {
  std::string bytes;
  std::string name;  // "YYYY-MM-DD-hhmm-<user>-<title>.brtr", the start in local time
};
// 404 "not found" for a trace that does not exist or cannot be read.
base::Result<TraceDownload> traceFile(App& app, std::string_view id);

}  // namespace brindel::server
