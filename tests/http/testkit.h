// Shared pieces of the HTTP tests: a server on 127.0.0.1 port 0, a libcurl client,
// and a raw socket for what a client library would hide. Answers recorded in memory use
// http::Recorder.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/recorder.h"
#include "http/server.h"

namespace brindel::http::testkit {

struct Reply {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;  // curl's complaint, if any
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Call {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;
  std::optional<std::string> body;
  bool decode = false;   // let curl undo Content-Encoding
  long timeoutMs = 60000;
};

class Client {
 public:
  Client();
  ~Client();
  Reply call(const std::string& base, const Call& c);
  // The number of new connections the last call opened.
  long lastConnects() const { return connects_; }

 private:
  CURL* h_;
  long connects_ = 0;
};

// A running server with its own I/O runtime.
class TestServer {
 public:
  // With bothFamilies the server also listens on [::1] at the same port.
  explicit TestServer(Handler h, ServerOptions opt = {}, bool bothFamilies = false);
  ~TestServer();
  std::string base() const { return "http://" + server->addr(); }
  uint16_t port() const { return server->port(); }
  Reply get(const std::string& path, std::vector<std::string> headers = {});
  Reply call(const Call& c);

  std::unique_ptr<IoRuntime> io;
  std::unique_ptr<Server> server;
  std::thread serving;
  Result<void> served;
};

// A plain TCP connection to the server.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  bool send(std::string_view s);
  // Reads until the text contains `until`, the peer closes, or the time passes.
  std::string readUntil(std::string_view until, int timeoutMs = 5000);
  // Reads n bytes (fewer when the peer closes or the time passes); what follows them is kept
  // for the next read.
  std::string readBytes(size_t n, int timeoutMs = 5000);
  // Reads until the peer closes (or the time passes); true when it closed.
  bool waitClosed(int timeoutMs, std::string* got = nullptr);
  void close();
  int fd() const { return fd_; }

 private:
  // Appends what one read brings; false when the time passed or the peer closed (closed_).
  bool readMore(std::string& got, std::chrono::steady_clock::time_point end);
  int fd_ = -1;
  bool closed_ = false;
  std::string pending_;
};

std::string gunzip(std::string_view z);
std::string randomBytes(size_t n, uint32_t seed = 1);

}  // namespace brindel::http::testkit
