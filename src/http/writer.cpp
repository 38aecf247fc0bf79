/*
 * Turns a handler's status, headers and body bytes into an HTTP/1.1 answer on a connection, and
 * holds the defaults other writers share. Body bytes gather in body_ until they outgrow
 * kWriteBuffer, a flush or file send needs the head, or the answer ends. commit() then settles the
 * framing and puts head and body into out_, which sendOut() and io() carry to the socket.
 * writeHeader() has to come before commit(), which works on the fields it set aside. The first
 * failed send is kept in broken_ and returned by later writes. finish() ends the answer and tells
 * whether the connection can stay open.
 */
#include "http/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text.h"
#include "http/files.h"
#include "http/conn.h"

namespace brindel::http {

using base::Error;
using base::ErrorKind;
using base::fail;
using namespace srvio;

// ---------------------------------------------------------------------------
// ResponseWriter defaults

Result<void> ResponseWriter::setWriteDeadline(std::optional<base::MonoTime> t) {
  // Passes the call inward, layer by layer, until a writer that overrides it takes it; one that
  // wraps nothing and has no override answers Unsupported.
  if (auto* in = unwrap()) return in->setWriteDeadline(t);
  return fail(ErrorKind::Unsupported, "http: write deadlines not supported");
}

// Copies the range through a buffer of at most 256 KiB and hands each piece to the virtual
// write(), so the writer's own checks and framing apply. A len of 600000 goes out as 262144,
// 262144 and 75712 bytes when each read fills the buffer.
Result<void> ResponseWriter::sendFile(int fd, int64_t offset, int64_t len) {
  std::string buf(std::min<int64_t>(len, 256 * 1024), '\0');
  while (len > 0) {
    ssize_t n = ::pread(fd, buf.data(), size_t(std::min<int64_t>(len, int64_t(buf.size()))), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::errnoError("read", errno));
    }
    // The caller has promised len bytes, so an early end of the file is an error, not a short
    // success.
    if (n == 0) return fail(ErrorKind::IO, "read: file shorter than expected");
    if (auto r = write(std::string_view(buf.data(), size_t(n))); !r) return r;
    offset += n;
    len -= n;
  }
  return {};
}

Handler chain(std::vector<Middleware> layers, Handler h) {
  // Wrapping starts from the last layer: layers A and B around h give A(B(h)).
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(text);
}

// ---------------------------------------------------------------------------
// ConnWriter

ConnWriter::ConnWriter(Conn& c, const Request& req) : c_(c), req_(req) {
  isHead_ = req.method == "HEAD";
  http10_ = req.versionMajor == 1 && req.versionMinor == 0;
  auto conn = req.header("Connection");
  // An HTTP/1.0 client expects a close unless it asked for keep-alive; later versions keep the
  // connection unless they ask for a close.
  if (http10_) wantClose_ = !hasToken(conn, "keep-alive");
  else wantClose_ = hasToken(conn, "close");
}

void ConnWriter::writeHeader(int status) {
  if (wrote_) return;
  if (status < 100 || status > 999) status = 500;
  // A 101 passes, being the final answer to an upgrade. A 100 or 103 returns with wrote_ still
  // false, so the handler can still give its real status.
  if (status < 200 && status != 101) return;  // informational answers are not sent
  wrote_ = true;
  status_ = status;
  // Later changes of the headers are not sent: they are moved, and copied back only if the
  // handler asks for them again (header()).
  sent_ = std::move(h_);
  h_.clear();
  moved_ = true;
  bodyAllowed_ = !(status == 204 || status == 304 || status < 200);
  if (auto cl = sent_.get("Content-Length"); !cl.empty() && bodyAllowed_) {
    try {
      // Kept so that write() can refuse excess bytes and finish() can notice missing ones. A value
      // stoll cannot read is dropped, and commit() chooses the framing instead.
      declared_ = std::stoll(std::string(cl));
    } catch (...) {
      sent_.del("Content-Length");
    }
  }
}

Result<void> ConnWriter::write(std::string_view data) {
  if (broken_) return fail(*broken_);
  if (!wrote_) {
    // The type has to be detected before writeHeader(), which takes the fields out of h_.
    if (!h_.has("Content-Type") && !h_.has("Transfer-Encoding") && !data.empty())
      h_.set("Content-Type", detectContentType(data.substr(0, 512)));
    writeHeader(200);
  }
  if (data.empty()) return {};
  if (!bodyAllowed_) return fail(ErrorKind::Invalid, "http: request method or response status code does not allow body");
  if (declared_ >= 0 && written_ + int64_t(data.size()) > declared_)
    return fail(ErrorKind::Invalid, "http: wrote more than the declared Content-Length");
  written_ += int64_t(data.size());
  // The bytes of a HEAD answer are counted but not kept: commit() can give the count as
  // Content-Length.
  if (isHead_) return {};
  if (!committed_) {
    // A body that fits stays here until finish(), which then knows its full size and needs no
    // chunks. The first write that would not fit commits the head with the body so far and goes on
    // below.
    if (body_.size() + data.size() <= kWriteBuffer) {
      body_.append(data);
      return {};
    }
    commit(false);
  }
  // Small pieces gather in out_ behind what is already there. Chunk framing comes on top of the
  // size tested here, so out_ can still reach the limit and is then sent.
  if (out_.size() + data.size() <= kWriteBuffer && data.size() < 4096) {
    frame(out_, data);
    if (out_.size() >= kWriteBuffer) return sendOut();
    return {};
  }
  // A large write goes out at once, without a copy.
  char head[32];
  iovec v[4];
  int cnt = 0;
  if (!out_.empty()) v[cnt++] = {out_.data(), out_.size()};
  if (chunked_) {
    int k = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    v[cnt++] = {head, size_t(k)};
  }
  v[cnt++] = {const_cast<char*>(data.data()), data.size()};
  if (chunked_) v[cnt++] = {const_cast<char*>("\r\n"), 2};
  auto r = io(v, cnt);
  out_.clear();
  return r;
}

Result<void> ConnWriter::flush() {
  if (broken_) return fail(*broken_);
  if (!wrote_) writeHeader(200);
  // The full length is not known yet, so an answer without a Content-Length becomes chunked here,
  // or on HTTP/1.0 ends with the connection.
  if (!committed_) commit(false);
  return sendOut();
}

Result<void> ConnWriter::sendFile(int fd, int64_t offset, int64_t len) {
  if (broken_) return fail(*broken_);
  if (!wrote_) writeHeader(200);
  if (len <= 0) return {};
  if (!bodyAllowed_) return fail(ErrorKind::Invalid, "http: request method or response status code does not allow body");
  if (isHead_) {
    written_ += len;
    return {};
  }
  // Short ranges are gathered like other writes, and a range beyond the declared length has to
  // meet the check in write(); both are copied.
  if (len < int64_t(kWriteBuffer) || (declared_ >= 0 && written_ + len > declared_))
    return ResponseWriter::sendFile(fd, offset, len);
  if (!committed_) commit(false);
  if (chunked_) {
    char head[32];
    // The whole range becomes one chunk, its size announced before its bytes; the closing line
    // break follows after the file.
    int k = std::snprintf(head, sizeof head, "%llx\r\n", (unsigned long long)len);
    out_.append(head, size_t(k));
  }
  // The head goes out with the file's first bytes (sendfile pushes its last segment).
  if (auto r = sendOut(true); !r) return r;
  auto r = c_.io_.sendFile(fd, offset, len, deadline_);
  if (!r && r.error().kind() == ErrorKind::Unsupported) {
    // Not a file sendfile can read: copy it through a buffer.
    bool ch = chunked_;
    // The chunk's size line is already out, so write() must put no frames of its own inside the
    // chunk. It also counts the bytes, which is why len is taken off before the common addition
    // below.
    chunked_ = false;
    auto rr = ResponseWriter::sendFile(fd, offset, len);
    chunked_ = ch;
    if (!rr) return rr;
    written_ -= len;
  } else if (!r) {
    // Part of the file may already be out, so the answer cannot be continued.
    broken_ = r.error();
    return r;
  }
  written_ += len;
  if (chunked_) out_.append("\r\n");
  return {};
}

bool ConnWriter::finish() {
  if (!wrote_) writeHeader(200);
  if (!committed_) {
    commit(true);
  } else if (chunked_) {
    // A chunk of size zero marks the end of a chunked body.
    out_.append("0\r\n\r\n");
  }
  if (!broken_) (void)sendOut();
  if (broken_) return false;
  // The client still waits for the rest of the declared length and would take a next answer for
  // it.
  if (declared_ >= 0 && written_ < declared_ && !isHead_) return false;
  return !closeAfter_;
}

void ConnWriter::reset500() {
  // A status already settled cannot be replaced, so a handler that fails later keeps the answer it
  // began.
  if (wrote_) return;
  h_.clear();
  h_.set("Content-Type", "text/plain; charset=utf-8");
  writeHeader(500);
  (void)write("500 Internal Server Error");
}

// In chunked form "hello" becomes 5, a line break, hello and a line break. Callers pass no empty
// data: a chunk of size zero would end the body.
void ConnWriter::frame(std::string& out, std::string_view data) {
  if (chunked_) {
    char head[32];
    int k = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    out.append(head, size_t(k));
    out.append(data);
    out.append("\r\n");
  } else {
    out.append(data);
  }
}

// Runs once per answer and decides how the client finds the body's end: no body at all, the
// handler's length, the length of a finished body (final), chunks, or the close of the connection.
void ConnWriter::commit(bool final) {
  committed_ = true;
  c_.respCommitted_ = true;
  Headers& h = sent_;
  bool hasCL = h.has("Content-Length");
  if (!bodyAllowed_) {
    // A 304 may state the length the full answer would have; a 204 or 101 must not carry one.
    if (status_ != 304) h.del("Content-Length");
    h.del("Transfer-Encoding");
  } else if (hasCL) {
    h.del("Transfer-Encoding");
  } else if (final) {
    // A HEAD answer with nothing written gets no length, since the handler may just have skipped
    // the body.
    if (!isHead_ || written_ > 0) h.set("Content-Length", std::to_string(isHead_ ? written_ : int64_t(body_.size())));
  } else if (isHead_) {
    // no body follows
  } else if (!http10_) {
    h.set("Transfer-Encoding", "chunked");
    chunked_ = true;
  } else {
    closeAfter_ = true;
  }
  if (c_.srv_->closing || c_.killed_) closeAfter_ = true;
  // The client may be holding its body back for a 100 Continue that was not sent, so the next
  // bytes could be that body or a new request.
  if (c_.expectContinue_ && !c_.sentContinue_ && !c_.bodyDone_) closeAfter_ = true;
  if (wantClose_) closeAfter_ = true;
  // The date goes out after the handler's fields, without a field of its own.
  const bool date = !h.has("Date");
  if (closeAfter_) h.set("Connection", "close");
  else if (http10_) h.set("Connection", "keep-alive");

  using namespace std::string_view_literals;
  std::string_view reason = statusText(status_);
  if (reason.empty()) reason = "status code"sv;
  const bool withBody = !body_.empty() && !isHead_ && bodyAllowed_;
  // The head's size, reserved at once: the status line, each field, the date, the blank line
  // (and a chunk's frame around the body).
  size_t need = 13 + reason.size() + 2 + (date ? 8 + 29 + 2 : 0) + 2 + (withBody ? body_.size() + 24 : 0);
  for (const auto& [k, v] : h.fields()) need += k.size() + v.size() + 4;
  out_.reserve(out_.size() + need);
  // The status is three digits (writeHeader keeps it within 100-999).
  const char code[] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', char('0' + status_ / 100),
                       char('0' + status_ / 10 % 10), char('0' + status_ % 10), ' '};
  out_.append(code, sizeof code);
  out_.append(reason);
  out_.append("\r\n"sv);
  for (const auto& [k, v] : h.fields()) {
    // Header values never carry line breaks onto the wire, nor names a colon.
    if (std::any_of(k.begin(), k.end(), [](char c) { return c == '\r' || c == '\n' || c == ':'; })) continue;
    out_.append(k);
    out_.append(": "sv);
    const size_t at = out_.size();
    out_.append(v);
    const char* end = v.data() + v.size();
    for (char bad : {'\r', '\n'})
      for (auto* p = static_cast<const char*>(std::memchr(v.data(), bad, v.size())); p;
           p = static_cast<const char*>(std::memchr(p + 1, bad, size_t(end - p - 1))))
        out_[at + size_t(p - v.data())] = ' ';
    out_.append("\r\n"sv);
  }
  if (date) {
    out_.append("Date: "sv);
    out_.append(dateNow());
    out_.append("\r\n"sv);
  }
  out_.append("\r\n"sv);
  if (withBody) frame(out_, body_);
  body_.clear();
}

Result<void> ConnWriter::io(iovec* v, int cnt, bool more) {
  // Tested at each send, so a handler still writing after a shutdown gets Canceled.
  if (c_.killed_) broken_ = Error(ErrorKind::Canceled, "http: server shut down");
  if (broken_) return fail(*broken_);
  auto r = c_.io_.writeAll(v, cnt, deadline_, more);
  if (!r) broken_ = r.error();
  return r;
}

Result<void> ConnWriter::sendOut(bool more) {
  if (out_.empty()) return {};
  iovec v{out_.data(), out_.size()};
  auto r = io(&v, 1, more);
  out_.clear();
  return r;
}

}  // namespace brindel::http
