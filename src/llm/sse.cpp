/*
 * Turns chunks of bytes into lines and lines into events, each handed to a callback. The line
 * reader carries an unfinished line between chunks; the event reader carries a name and data
 * between lines. At the end of a stream the line reader must be finished before the event reader,
 * or the last line misses its event. Views given to callbacks hold only during the call.
 */
#include "llm/sse.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brindel::llm {

namespace {

// Without this, the blank line of a "\r\n" stream would arrive as "\r" and dispatch no event.
std::string_view dropCR(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

}  // namespace

base::Result<void> LineReader::tooLong() const {
  return base::failf(base::ErrorKind::Invalid, "event stream: a line longer than {} bytes", maxLine_);
}

base::Result<void> LineReader::feed(std::string_view chunk, const OnLine& onLine) {
  if (failed_) return base::fail(error_);
  // Remembers the first error, so that no later call resumes in the middle of a broken stream.
  auto stop = [&](base::Result<void> r) {
    failed_ = true;
    error_ = r.error();
    return r;
  };
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before appending, so pending_ never grows past maxLine_.
      if (pending_.size() + chunk.size() > maxLine_) return stop(tooLong());
      if (pending_.capacity() < kStartBuffer) pending_.reserve(kStartBuffer);
      pending_.append(chunk);
      return {};
    }
    std::string_view piece = chunk.substr(0, nl);
    chunk.remove_prefix(nl + 1);
    base::Result<void> r;
    // A line wholly inside the chunk is passed on without a copy.
    if (pending_.empty()) {
      if (piece.size() > maxLine_) return stop(tooLong());
      ++lines_;
      r = onLine(dropCR(piece));
    } else {
      if (pending_.size() + piece.size() > maxLine_) return stop(tooLong());
      pending_.append(piece);
      ++lines_;
      r = onLine(dropCR(pending_));
      // Only after onLine, whose view points into this buffer.
      pending_.clear();
      // A long line's buffer is not kept for the lines after it.
      if (pending_.capacity() > kStartBuffer) std::string().swap(pending_);
    }
    if (!r) return stop(std::move(r));
  }
  return {};
}

base::Result<void> LineReader::finish(const OnLine& onLine) {
  if (failed_) return base::fail(error_);
  if (pending_.empty()) return {};
  // Moved out first, so a second finish finds nothing to deliver.
  std::string last = std::move(pending_);
  pending_.clear();
  ++lines_;
  return onLine(dropCR(last));
}

base::Result<void> EventReader::line(std::string_view l) {
  if (l.empty()) {
    base::Result<void> r;
    if (!data_.empty()) r = onEvent_(event_, data_);
    event_.clear();
    data_.clear();
    hasData_ = false;
    return r;
  }
  if (l.starts_with("event:")) {
    event_ = base::trimSpace(l.substr(6));
  } else if (l.starts_with("data:")) {
    l.remove_prefix(5);
    if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    // Tests the flag, not the text, so an empty first data line counts: "data:" then "data:x"
    // gives "\nx".
    if (hasData_) data_ += '\n';
    data_.append(l);
    hasData_ = true;
  }
  return {};
}

}  // namespace brindel::llm
