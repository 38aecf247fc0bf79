/*
 * Builds request handlers by wrapping one in another: a wrapper returns a lambda that owns the
 * next handler and works before or after calling it. Security headers are set before the call,
 * while the log line is made after it, from the status a wrapping writer recorded. Compression
 * puts its own writer between the handler and the connection, and settles at the final status
 * whether the body passes through zlib. Its compressors come from one pool shared by all threads.
 */
#include "http/middleware.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "console/console.h"
#include "http/api.h"
#include "http/mux.h"

namespace brindel::http {

const std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; worker-src 'self' blob:; "
    "script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self' "
    "data:; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Set before next runs, since the head may be sent inside it; a handler can still replace
    // them.
    auto& h = w.header();
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "same-origin");
    if (r.tls) h.set("Strict-Transport-Security", "max-age=31536000");
    h.set("Content-Security-Policy", kContentSecurityPolicy);
    next(w, r);
  };
}

bool routedPath(std::string_view p) {
  return p.starts_with("/api/") || p.starts_with("/hls/") || p.starts_with("/s/") || p.starts_with("/dl/");
}

// Only a reference to mux is kept, so the table must outlive the handler.
Handler dispatcher(const Mux& mux, Handler web, std::function<std::optional<base::Error>(const Request&)> refuse) {
  return [&mux, web = std::move(web), refuse = std::move(refuse)](ResponseWriter& w, Request& r) {
    // Tested on the path as received: "/%61pi/x" goes to the web client although it decodes to
    // "/api/x".
    if (!routedPath(r.rawPath)) {
      web(w, r);
      return;
    }
    if (refuse)
      if (auto e = refuse(r)) {
        writeErr(w, *e);
        return;
      }
    mux.serve(w, r);
  };
}

bool compressibleType(std::string_view ct) {
  return ct.starts_with("application/json") || ct.find("mpegurl") != std::string_view::npos ||
         ct.starts_with("text/vtt") || ct.starts_with("text/x-ssa");
}

namespace {

// Process-wide reusable compressors.
class GzipPool {
 public:
  z_stream* take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto* z = free_.back();
        free_.pop_back();
        return z;
      }
    }
    auto* z = new z_stream{};
    // 15 is zlib's largest window, and the added 16 asks for a gzip wrapper. On failure the null
    // makes the writer send the answer uncompressed.
    if (deflateInit2(z, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  // Resets the stream for its next user but keeps its memory; with 256 already idle it is freed
  // instead. The caller must not use z afterwards.
  void give(z_stream* z) {
    deflateReset(z);
    std::lock_guard lk(mu_);
    if (free_.size() < 256) {
      free_.push_back(z);
      return;
    }
    deflateEnd(z);
    delete z;
  }

 private:
  std::mutex mu_;
  std::vector<z_stream*> free_;
};

GzipPool& gzipPool() {
  static GzipPool* p = new GzipPool;
  return *p;
}

// Decides once, at the first status of 200 or above, from the headers as they stand then; a 1xx
// passes without deciding. A write, flush or sendFile before that counts as a 200. gz_ is non-null
// only while a compressed stream is open.
class GzipWriter final : public ResponseWriter {
 public:
  explicit GzipWriter(ResponseWriter& inner) : in_(inner) {}
  ~GzipWriter() override { close(); }

  Headers& header() override { return in_.header(); }
  bool wroteHeader() const override { return in_.wroteHeader(); }
  void writeHeader(int status) override {
    if (!decided_ && status >= 200) {
      decided_ = true;
      auto& h = in_.header();
      bool plain = h.has("Content-Encoding") || status == 204 || status == 206 || status == 304;
      if (!plain && compressibleType(h.get("Content-Type"))) {
        gz_ = gzipPool().take();
        if (gz_) {
          // The length counted uncompressed bytes. These changes must come before in_.writeHeader,
          // which may send the head.
          h.del("Content-Length");
          h.set("Content-Encoding", "gzip");
          std::string vary(h.get("Vary"));
          if (!hasToken(vary, "Accept-Encoding")) h.set("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
        }
      }
    }
    in_.writeHeader(status);
  }
  Result<void> write(std::string_view d) override {
    if (!decided_) writeHeader(200);
    if (!gz_) return in_.write(d);
    return deflateSome(d, Z_NO_FLUSH);
  }
  Result<void> flush() override {
    if (!decided_) writeHeader(200);
    // A sync flush pushes out the input deflate still holds, so the client can decode everything
    // written so far.
    if (gz_)
      if (auto r = deflateSome({}, Z_SYNC_FLUSH); !r) return r;
    return in_.flush();
  }
  bool flushable() const override { return in_.flushable(); }
  Result<void> setWriteDeadline(std::optional<base::MonoTime> t) override { return in_.setWriteDeadline(t); }
  Result<void> sendFile(int fd, int64_t off, int64_t len) override {
    if (!decided_) writeHeader(200);
    if (!gz_) return in_.sendFile(fd, off, len);
    // The inner sendFile would put raw file bytes into the gzip stream, so the base class's
    // version is used.
    return ResponseWriter::sendFile(fd, off, len);
  }
  ResponseWriter* unwrap() override { return &in_; }

  // Ends the compressed stream and gives the compressor back.
  void close() {
    // A second call does nothing, which lets the destructor follow the call in compress().
    if (!gz_) return;
    (void)deflateSome({}, Z_FINISH);
    gzipPool().give(gz_);
    gz_ = nullptr;
  }

 private:
  Result<void> deflateSome(std::string_view d, int mode) {
    gz_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.data()));
    gz_->avail_in = uInt(d.size());
    char out[16384];
    for (;;) {
      gz_->next_out = reinterpret_cast<Bytef*>(out);
      gz_->avail_out = sizeof out;
      int rc = deflate(gz_, mode);
      size_t have = sizeof out - gz_->avail_out;
      if (have > 0 && !failed_) {
        if (auto r = in_.write(std::string_view(out, have)); !r) {
          failed_ = true;
          return r;
        }
      }
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only says no progress was possible, as when the round before filled the buffer
      // exactly.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return base::fail(base::ErrorKind::IO, "gzip: deflate failed");
      // Room left in the buffer means deflate has no more to give, while a full one may hide more:
      // 40000 bytes of output take rounds of 16384, 16384 and 7232.
      if (gz_->avail_in == 0 && gz_->avail_out != 0) break;
    }
    if (failed_) return base::fail(base::ErrorKind::IO, "gzip: write failed");
    return {};
  }

  ResponseWriter& in_;
  z_stream* gz_ = nullptr;
  bool decided_ = false, failed_ = false;
};

}  // namespace

Handler compress(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (r.method == "HEAD" || r.header("Accept-Encoding").find("gzip") == std::string_view::npos) {
      next(w, r);
      return;
    }
    GzipWriter gw(w);
    next(gw, r);
    gw.close();
  };
}

std::string addressShown(std::string_view path) {
  constexpr size_t kShown = 8;
  for (std::string_view prefix : {"/hls/", "/s/", "/dl/"}) {
    if (!path.starts_with(prefix)) continue;
    const size_t from = prefix.size();
    const size_t end = std::min(path.find('/', from), path.size());
    // For "/hls/abcdefghijkl/x", from is 5 and end is 17; 12 is above 8, so the result is
    // "/hls/abcdefgh/x".
    if (end - from <= kShown) break;
    std::string out(path.substr(0, from + kShown));
    out.append(path.substr(end));
    return out;
  }
  return std::string(path);
}

Handler logRequests(Handler next, bool on, base::Clock& clock) {
  // Off, it logs nothing: no layer at all, no clock read nor writer of its own per request.
  if (!on) return next;
  return [next = std::move(next), clock = &clock](ResponseWriter& w, Request& r) {
    if (r.path.starts_with("/s/") || r.path.starts_with("/assets/")) return next(w, r);
    auto start = clock->mono();
    StatusWriter sw(w);
    next(sw, r);
    auto took = clock->mono() - start;
    // An answer with no status recorded counts as 0, so it is logged only when slow.
    if (sw.status() < 400 && took <= std::chrono::seconds(1)) return;
    console::infof("{} {} {} {}", console::dim("HTTP"), r.method, addressShown(r.path),
                   console::dim(fmt::format("→ {} ({})", sw.status(), console::duration(took))));
  };
}

bool requestLogFromEnv() {
  // Any non-empty value switches the log on, "0" included.
  const char* v = std::getenv("BRINDEL_DEBUG_HTTP");
  return v && *v;
}

}  // namespace brindel::http
