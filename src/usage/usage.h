// A usage batch: the interface sessions of the web client with their events, the plays that
// ended and the facts of the installation, and its binary form — a gzip stream over a body in
// which every text is stored once, in the string table, and named by its 1-based position.
// The form has no field names: a receiver relies on the exact order and widths of raw.
//
// Pure values: nothing here knows the server, and both functions only read the batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brindel::usage {

// A string reference: 0 no text, n ≥ 1 the nth entry of Batch::strings.
using Ref = uint32_t;

struct Event {
  uint32_t dt = 0;  // tenths of a second since the tab's previous event, at most 864000
  uint8_t kind = 0;
  Ref page = 0, ctl = 0, ctx = 0, val = 0;
};

// One tab of the web client.
struct Session {
  uint32_t user = 0;  // the user's pseudonym
  uint32_t tab = 0;   // the tab's random number
  int64_t start = 0;  // Unix seconds of its first event in this batch
  uint8_t device = 0, app = 0, role = 0, where = 0;
  Ref lang = 0;
  std::vector<Event> events{};
};

// One play session of a viewer.
struct Play {
  uint32_t user = 0;
  int64_t start = 0;
  uint8_t device = 0, app = 0, role = 0, where = 0, drive = 0, direct = 0;
  uint32_t watched = 0, cuts = 0, cutTenths = 0, kbps = 0, link = 0, first = 0, rtt = 0, height = 0, share = 0,
           best = 0, screen = 0, can = 0;
  Ref codec = 0;
};

struct Batch {
  std::string version{};
  std::vector<std::string> strings{};  // no entry is empty
  std::vector<Ref> facts{};
  std::vector<Session> sessions{};
  std::vector<Play> plays{};
};

// The uncompressed body: "BRD1", the version, the string table, the facts, the sessions and
// the plays, counts and numbers as unsigned LEB128, pseudonyms and tab numbers as 4 bytes
// little-endian.
std::string raw(const Batch& b);
// raw as one gzip stream at level 9 with zlib's default header (no name, no time).
std::string encode(const Batch& b);

// Appends v as unsigned LEB128 (at most 10 bytes).
void putUvarint(std::string& out, uint64_t v);

}  // namespace brindel::usage
