// WebVTT files as head blocks and cues, the reading and writing of WebVTT and ASS times,
// and the shifts that move every cue of a WebVTT or ASS text. Pure text processing: any
// text is accepted, and nothing here fails.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindel::subs {

// One cue. Timing is the timing line exactly as it stood (times, arrow, cue settings);
// Text is the payload lines joined by "\n" and may be empty; ID is empty when the cue has
// no identifier line.
struct Cue {
  std::string id;
  std::string timing;
  std::string text;

  // Start and end in seconds; cue settings behind the end time are ignored, and a timing
  // line without "-->" ends at 0.
  std::pair<double, double> times() const;

  bool operator==(const Cue&) const = default;
};

// A parsed WebVTT file: the blocks ahead of the first cue (the first always begins with
// "WEBVTT") and the cues in the order of the text.
struct VTT {
  std::vector<std::string> head;
  std::vector<Cue> cues;

  // The file written back: line ends and blank lines normalised, blocks that followed the
  // first cue without being cues (notes, styles) left out, one "\n" at the end.
  std::string string() const;
  // The same with the texts of the cues listed (by index) in place of their own; ids and
  // timing lines stay the file's.
  std::string string(const std::map<int, std::string>& texts) const;
};

// Reads any text as WebVTT (a CRLF or BOM-marked file included).
VTT parseVTTText(std::string_view text);

// Free text made safe as a cue's payload: no blank line and no "-->" in it.
std::string cueText(std::string_view text);

// The timing line "start --> end" of two times in seconds (both zero or more).
std::string timing(double start, double end);

// Every cue moved by offset seconds (negative: earlier). A cue that would end at 0 or
// before goes with its identifier and text; one that would start before 0 starts at 0.
// Offsets below half a millisecond return the text unchanged.
std::string shiftVTT(std::string_view text, double offset);

// Every Dialogue and Comment event of an ASS or SSA text moved by offset seconds; an event
// that would end at 0 or before is dropped. Offsets below half a centisecond return the
// text unchanged.
std::string shiftASS(std::string_view text, double offset);

// The time readers and writers. parseVTT takes the first "[h+:]mm:ss.mmm" found anywhere
// in the text (0 when there is none); fmtVTT writes "%02d:%02d:%02d.%03d"; parseASS reads
// "h:m:s.cs"; fmtASS writes "%d:%02d:%02d.%02d". Writers round halves away from zero.
double parseVTT(std::string_view s);
std::string fmtVTT(double t);
double parseASS(std::string_view s);
std::string fmtASS(double t);

}  // namespace brindel::subs
