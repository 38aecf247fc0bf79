// An answer recorded in memory: for answers built in-process (the desktop window's
// asset requests, reading a content source whole) and for tests of handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/writer.h"

namespace brindel::http {

// Keeps the status, the headers as they stood when it was sent, and the body. Like the
// connection's writer, the first writeHeader counts and a write without one answers 200;
// unlike it, nothing is framed or compressed, and HEAD answers keep their body.
// Used by one thread at a time.
class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return h; }
  void writeHeader(int s) override;
  bool wroteHeader() const override { return wrote; }
  Result<void> write(std::string_view d) override;
  Result<void> flush() override;
  Result<void> setWriteDeadline(std::optional<base::MonoTime> t) override;

  // Ends the answer as the server ends a handler's: one that wrote nothing answered 200.
  void finish();
  // A header as sent, or empty text.
  std::string_view get(std::string_view name) const { return sent.get(name); }

  Headers h;            // the headers being built
  Headers sent;         // the headers as they stood at writeHeader
  int status = 0;       // 0 until writeHeader
  bool wrote = false;
  std::string body;
  int flushes = 0;
  std::optional<base::MonoTime> deadline;  // the last write deadline set
};

}  // namespace brindel::http
