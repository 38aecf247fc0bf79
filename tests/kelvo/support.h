// Test helpers for the engine: an io_context served by threads, running coroutines
// to completion from the test thread, and fake HTTP and UDP trackers on 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "kelvo/async.h"
#include "support/eventually.h"

namespace kelvotest {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context served by a few threads for the life of the object.
class IoThreads {
 public:
  explicit IoThreads(int n = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Lets the threads end once no work is left, for a test whose objects are all closed: a
  // completion still on its way from another thread (a signal's subscriber) then finds the
  // context alive. After limit the context is stopped as the destructor does.
  void drain(std::chrono::seconds limit = std::chrono::seconds(30)) {
    guard_.reset();
    auto ended = std::make_shared<std::promise<void>>();
    auto waiter = std::thread([this, ended] {
      for (auto& t : threads_) t.join();
      ended->set_value();
    });
    if (ended->get_future().wait_for(limit) != std::future_status::ready) io_.stop();
    waiter.join();
  }
  kelvo::Executor ex() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Runs a coroutine on a fresh strand and waits for its result.
template <class T>
T run(kelvo::Executor ex, kelvo::Awaitable<T> a) {
  auto f = asio::co_spawn(asio::make_strand(ex), std::move(a), asio::use_future);
  return f.get();
}

using brindel::testsupport::eventually;

// An HTTP server answering each request with what the handler makes of its target.
// The handler gives the whole answer (status line, headers and body).
class FakeHTTP {
 public:
  using Handler = std::function<std::string(const std::string& target, const std::string& head)>;
  explicit FakeHTTP(Handler h) : handler_(std::move(h)), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeHTTP() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acc_.close(ec);
    });
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "/announce") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> targets() {
    std::lock_guard lk(mu_);
    return targets_;
  }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  int accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }

 private:
  void accept() {
    acc_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      {
        std::lock_guard lk(mu_);
        ++accepted_;
      }
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      serve(sock, std::make_shared<asio::streambuf>());
      accept();
    });
  }
  void serve(std::shared_ptr<asio::ip::tcp::socket> sock, std::shared_ptr<asio::streambuf> buf) {
    asio::async_read_until(*sock, *buf, "\r\n\r\n", [this, sock, buf](boost::system::error_code ec, size_t n) {
      if (ec) return;
      std::string head(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + n);
      buf->consume(n);
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lk(mu_);
        targets_.push_back(target);
        heads_.push_back(head);
      }
      auto answer = std::make_shared<std::string>(handler_(target, head));
      if (answer->empty()) {  // hang: never answer, keep the connection open
        std::lock_guard lk(mu_);
        hanging_.push_back(sock);
        return;
      }
      bool keep = answer->find("Connection: close") == std::string::npos;
      if (answer->starts_with("CLOSE:")) {  // write these bytes, then close
        answer->erase(0, 6);
        keep = false;
      }
      asio::async_write(*sock, asio::buffer(*answer), [this, sock, buf, answer, keep](boost::system::error_code ec, size_t) {
        if (ec) return;
        if (keep) {
          serve(sock, buf);
        } else {
          boost::system::error_code e2;
          sock->shutdown(asio::ip::tcp::socket::shutdown_both, e2);
          sock->close(e2);
        }
      });
    });
  }

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acc_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_, heads_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> hanging_;
  int accepted_ = 0;
};

// An HTTP answer with a body.
inline std::string httpAnswer(int status, const std::string& body, const std::string& contentType = "text/plain",
                              bool close = true) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n" + body;
}

// A UDP server: the handler gets each datagram and its sender, and gives the answers to send.
class FakeUDP {
 public:
  struct Packet {
    std::string data;
    asio::ip::udp::endpoint from;
    std::chrono::steady_clock::time_point at;
  };
  using Handler = std::function<std::vector<std::string>(const std::string&, const asio::ip::udp::endpoint&)>;
  explicit FakeUDP(Handler h) : handler_(std::move(h)), sock_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = sock_.local_endpoint().port();
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeUDP() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Packet> packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  // Sends a datagram from this server's socket.
  void sendTo(const std::string& d, const asio::ip::udp::endpoint& to) {
    asio::post(io_, [this, d, to] {
      boost::system::error_code ec;
      sock_.send_to(asio::buffer(d), to, 0, ec);
    });
  }
  void setHandler(Handler h) {
    std::lock_guard lk(mu_);
    handler_ = std::move(h);
  }

 private:
  void receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      std::string d(buf_.data(), n);
      Handler h;
      {
        std::lock_guard lk(mu_);
        packets_.push_back({d, from_, std::chrono::steady_clock::now()});
        h = handler_;
      }
      for (auto& a : h(d, from_)) {
        boost::system::error_code e2;
        sock_.send_to(asio::buffer(a), from_, 0, e2);
      }
      receive();
    });
  }
  Handler handler_;
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  int port_ = 0;
  std::array<char, 8192> buf_{};
  asio::ip::udp::endpoint from_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Packet> packets_;
};

// Big-endian helpers for packet tables.
inline std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
inline uint32_t get32(const std::string& s, size_t off) {
  auto u = reinterpret_cast<const uint8_t*>(s.data() + off);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}
inline uint64_t get64(const std::string& s, size_t off) { return (uint64_t(get32(s, off)) << 32) | get32(s, off + 4); }

}  // namespace kelvotest
