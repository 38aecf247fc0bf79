/*
 * Starts a real server on a loopback port and talks to it through libcurl or a bare socket. A
 * Client call fills one Reply from two curl callbacks, while TestServer runs serve() on its own
 * thread and uses a fresh Client for each request, so reuse of a connection shows only with a
 * Client the test keeps. RawConn's reads share pending_: bytes that arrive past the wanted point
 * wait there for the next read.
 */
#include "testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "base/text.h"

namespace brindel::http::testkit {

namespace {
size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<Reply*>(ud)->body.append(p, sz * n);
  return sz * n;
}
size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  std::string_view line(p, sz * n);
  auto* r = static_cast<Reply*>(ud);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a 100 Continue's headers are not the answer's
    return sz * n;
  }
  size_t c = line.find(':');
  // Lower-cased names let Reply find a header however the server spelled it, and the multimap
  // keeps repeated headers apart.
  if (c != std::string_view::npos)
    r->headers.emplace(base::toLower(line.substr(0, c)), std::string(base::trimSpace(line.substr(c + 1))));
  return sz * n;
}
}  // namespace

Client::Client() : h_(curl_easy_init()) {}
Client::~Client() { curl_easy_cleanup(h_); }

Reply Client::call(const std::string& base, const Call& c) {
  Reply r;
  // A reset drops the options of the previous call but keeps open connections, which
  // lastConnects() can then show being reused.
  curl_easy_reset(h_);
  std::string url = base + c.path;
  curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, c.timeoutMs);
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(h_, CURLOPT_PATH_AS_IS, 1L);
  if (c.decode) curl_easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "");
  // HEAD as a mere custom method would leave curl waiting for a body. A GET with a body needs its
  // method named, because POSTFIELDS turns the request into a POST.
  if (c.method == "HEAD") curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
  else if (c.method != "GET" || c.body) curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  if (c.body) {
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body->data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(c.body->size()));
  }
  curl_slist* hl = nullptr;
  for (auto& h : c.headers) hl = curl_slist_append(hl, h.c_str());
  if (hl) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hl);
  CURLcode rc = curl_easy_perform(h_);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &connects_);
  curl_slist_free_all(hl);
  return r;
}

// Tries at most five servers (attempts 0 to 4); h and opt are not moved from, because a later try
// needs them again. Listening comes before the thread starts, so port() is known once the
// constructor returns.
TestServer::TestServer(Handler h, ServerOptions opt, bool bothFamilies) {
  io = std::make_unique<IoRuntime>(2);
  // A port free on 127.0.0.1 may be taken on ::1: a few tries, each with a new server.
  for (int attempt = 0;; ++attempt) {
    server = std::make_unique<Server>(*io, h, opt);
    auto r = server->listen("127.0.0.1:0");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r || !bothFamilies) break;
    auto r6 = server->listen("[::1]:" + std::to_string(server->port()));
    if (r6) break;
    if (attempt == 4) {
      ADD_FAILURE() << "no port free on both 127.0.0.1 and ::1: " << r6.error().message();
      break;
    }
  }
  serving = std::thread([this] { served = server->serve(); });
}

// shutdown() lets serve() return, without which join() would hang; the server goes before the
// runtime it was built on.
TestServer::~TestServer() {
  (void)server->shutdown(std::chrono::seconds(2));
  serving.join();
  server.reset();
  io.reset();
}

Reply TestServer::get(const std::string& path, std::vector<std::string> headers) {
  Call c;
  c.path = path;
  c.headers = std::move(headers);
  return call(c);
}

Reply TestServer::call(const Call& c) {
  Client cl;
  return cl.call(base(), c);
}

RawConn::RawConn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() { close(); }

void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::send(std::string_view s) {
  while (!s.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would kill the test by SIGPIPE instead of giving
    // false.
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// end is a fixed moment, not a span, so many small reads together still respect one timeout.
bool RawConn::readMore(std::string& got, std::chrono::steady_clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  got.append(buf, size_t(n));
  return true;
}

// With "ab;cd" received and ";" wanted, returns "ab;" and keeps "cd" in pending_. On close or
// timeout everything read so far is returned, so callers must check for the mark themselves.
std::string RawConn::readUntil(std::string_view until, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got = std::move(pending_);
  pending_.clear();
  for (;;) {
    if (auto p = got.find(until); !until.empty() && p != std::string::npos) {
      pending_ = got.substr(p + until.size());
      got.resize(p + until.size());
      return got;
    }
    if (!readMore(got, end)) return got;
  }
}

std::string RawConn::readBytes(size_t n, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got = std::move(pending_);
  pending_.clear();
  while (got.size() < n && readMore(got, end)) {
  }
  if (got.size() > n) {
    pending_ = got.substr(n);
    got.resize(n);
  }
  return got;
}

bool RawConn::waitClosed(int timeoutMs, std::string* out) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got = std::move(pending_);
  pending_.clear();
  closed_ = false;
  while (readMore(got, end)) {
  }
  if (out) *out = got;
  return closed_;
}

std::string gunzip(std::string_view z) {
  z_stream s{};
  // 15 asks for the largest window and 16 more for a gzip wrapper only. Cut-off input ends the
  // loop with a code other than Z_STREAM_END and gives the marker text.
  inflateInit2(&s, 15 + 16);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = uInt(z.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&s);
  if (rc != Z_STREAM_END) return "<bad gzip>";
  return out;
}

std::string randomBytes(size_t n, uint32_t seed) {
  // The sequence of mt19937 is fixed by the standard, so a seed names the same bytes on every run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

}  // namespace brindel::http::testkit
