// The answer side of a handler: the writer interface that the connection, the chain's
// layers and in-memory recorders implement, and the handler and layer types.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/request.h"

namespace brindel::http {

// How a handler answers. Layers of the chain wrap it and reach the one they wrap
// through unwrap(). The server's writer lives for one request and is used by the
// handler's thread only: a handler that hands its writing to another thread waits for
// it before returning.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status (once; later calls are ignored). Headers changed afterwards are not sent.
  virtual void writeHeader(int status) = 0;
  virtual bool wroteHeader() const = 0;
  // Writes body bytes, waiting while the client is slow (no limit unless a write deadline is set).
  virtual Result<void> write(std::string_view data) = 0;
  // Sends what has been written so far to the client.
  virtual Result<void> flush() = 0;
  virtual bool flushable() const { return true; }
  // Each later write must end by this time (none: no limit).
  virtual Result<void> setWriteDeadline(std::optional<base::MonoTime> t);
  // Writes len bytes of the file from offset (sent straight from the file where it can).
  virtual Result<void> sendFile(int fd, int64_t offset, int64_t len);
  // The writer this one wraps, or none.
  virtual ResponseWriter* unwrap() { return nullptr; }
};

// Runs on a handler thread, many at once; the request and writer it is given are valid
// until it returns.
using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the layers, the first one outermost.
Handler chain(std::vector<Middleware> layers, Handler h);

// Plain-text answer ("404 page not found").
void writeText(ResponseWriter& w, int status, std::string_view text);

}  // namespace brindel::http
