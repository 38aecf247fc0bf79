// The reading of an event stream (text/event-stream) as it arrives in chunks: lines, then
// events made of an "event:" name and "data:" lines, dispatched on each empty line.
//
// Neither class keeps a thread or a lock: one reader serves one answer, fed from the task
// that reads it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::llm {

// Splits a byte stream into lines ended by "\n" (a "\r" before it is dropped). A line may
// span chunks; the buffer that holds an unfinished line starts at 64 KiB and grows for long
// lines up to maxLine bytes, past which the stream is refused.
class LineReader {
 public:
  static constexpr size_t kStartBuffer = size_t(64) << 10;
  static constexpr size_t kMaxLine = size_t(8) << 20;
  using OnLine = std::function<base::Result<void>(std::string_view line)>;

  explicit LineReader(size_t maxLine = kMaxLine) : maxLine_(maxLine) {}

  // Calls onLine for each line the chunk completes, in order; the first error (its own, or
  // "line longer than …") ends the reading and is returned, and later calls return it again.
  base::Result<void> feed(std::string_view chunk, const OnLine& onLine);
  // The end of the stream: a last line without "\n" is given to onLine.
  base::Result<void> finish(const OnLine& onLine);
  // The lines completed so far.
  size_t lines() const { return lines_; }

 private:
  base::Result<void> tooLong() const;
  size_t maxLine_;
  std::string pending_;  // the unfinished line
  size_t lines_ = 0;
  bool failed_ = false;
  base::Error error_;
};

// The events of an event stream, line by line: "event:" names the event (trimmed), "data:"
// adds a data line (one leading space dropped; lines joined by "\n"), an empty line
// dispatches the pending data when there is some and clears the name and the data; any other
// line (comments, "id:", "retry:") is ignored.
class EventReader {
 public:
  using OnEvent = std::function<base::Result<void>(std::string_view event, std::string_view data)>;

  explicit EventReader(OnEvent onEvent) : onEvent_(std::move(onEvent)) {}

  // One line, without its ending; the handler's error is returned.
  base::Result<void> line(std::string_view line);
  // The end of the stream: pending data is dispatched as on an empty line.
  base::Result<void> finish() { return line({}); }

 private:
  OnEvent onEvent_;
  std::string event_;
  std::string data_;
  bool hasData_ = false;
};

}  // namespace brindel::llm
