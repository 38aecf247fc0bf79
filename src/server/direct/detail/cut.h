// Cutting one segment of a file that plays without encoding: one ffmpeg run copies one stream over a
// stretch of the file into fragmented MP4 held in memory, with a frame-checksum list beside
// it that tells the time of the first packet; the fragments are then kept or dropped by
// their times and retimed onto the file's timeline, so that consecutive pieces join into
// one continuous track.
//
// Threads: every function may be called from any task at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/direct/info.h"

namespace brindel::server {

struct CutLimits;  // direct/serve.h

// The sentinel of a cut that produced no packet at all.
const base::Error& errNoPacket();

// What a cut gives: the init segment (ftyp and an empty moov), the retimed fragments
// (moof and mdat pairs) and the time of the piece's first packet on the file's timeline.
struct DirectCut {
  std::string init;
  std::string media;
  double first = 0;
};


// The arguments placed before each output: the stream, copied, without chapters or
// metadata, and the stretch (an output seek only for audio after 0; times plus the offset).
std::vector<std::string> pieceSelection(const DirectTrack& t, double from, double to, double offset);
// The whole ffmpeg argument list of a cut (after the program), its checksum list written
// to crcPath.
std::vector<std::string> pieceArgs(const std::string& src, const DirectInfo& d, double from, double to,
                                   const DirectTrack& t, const std::string& crcPath);

// The decode time in seconds of the first packet in a framecrc file; errNoPacket when it
// holds none or its first packet line does not read.
base::Result<double> firstPacket(const std::string& path);

// The fragments of a video cut kept for the stretch [a, b] from their times: [first, end).
std::pair<size_t, size_t> keptFragments(const std::vector<double>& times, double a, double b);

// A fragment's base media decode time: round(timescale × max(0, start / timescale + l + delay)).
uint64_t decodeTime(uint64_t start, uint32_t timescale, double l, double delay);

// Cuts the track (taken by value: the caller's copy carries the request-time dv flag) over
// [from, to] seconds of the file's timeline.
base::Result<DirectCut> directPiece(const base::Context& ctx, const std::string& src, const DirectInfo& d,
                                    double from, double to, DirectTrack t, const CutLimits& lim);

}  // namespace brindel::server
