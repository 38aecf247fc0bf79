/*
 * Copies h into sent at the first writeHeader, so later header changes stay out of the recorded
 * answer; write and finish supply a 200 first if needed.
 */
#include "http/recorder.h"

namespace brindel::http {

void Recorder::writeHeader(int s) {
  if (wrote) return;
  wrote = true;
  status = s;
  sent = h;
}

Result<void> Recorder::write(std::string_view d) {
  if (!wrote) writeHeader(200);
  body.append(d);
  return {};
}

Result<void> Recorder::flush() {
  ++flushes;
  return {};
}

Result<void> Recorder::setWriteDeadline(std::optional<base::MonoTime> t) {
  deadline = t;
  return {};
}

void Recorder::finish() {
  if (!wrote) writeHeader(200);
}

}  // namespace brindel::http
