// Helpers of the DHT suite: an io_context served by threads, a raw UDP socket of the test on
// 127.0.0.1 that speaks KRPC by hand, and a listen hook that records where every datagram
// of a node goes, so a test can assert that nothing left the addresses it named.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "dht/dht.h"
#include "kelvo/bencode.h"
#include "support/eventually.h"

namespace dhttest {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using brindel::testsupport::eventually;
using kelvo::BencodeDict;
using kelvo::BencodeValue;

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  kelvo::Executor ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Runs a coroutine of the node's API from the test thread and waits for it.
template <class T>
T await(kelvo::Executor ex, kelvo::Awaitable<T> a) {
  return asio::co_spawn(asio::make_strand(ex), std::move(a), asio::use_future).get();
}
inline void await(kelvo::Executor ex, kelvo::Awaitable<void> a) {
  asio::co_spawn(asio::make_strand(ex), std::move(a), asio::use_future).get();
}

// A UDP socket of the test on 127.0.0.1.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void send(const std::string& bytes, int toPort) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(toPort));
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void send(const BencodeValue& v, int toPort) { send(kelvo::encodeBencode(v), toPort); }

  // The next datagram within the time, decoded; none when nothing (decodable) came.
  std::optional<BencodeValue> recv(std::chrono::milliseconds limit = 2000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    auto v = kelvo::decodeBencode(std::string_view(buf, static_cast<size_t>(n)));
    if (!v) return std::nullopt;
    return *v;
  }
  // The next query of that name within the time (other datagrams are skipped).
  std::optional<BencodeValue> recvQuery(const std::string& q, std::chrono::milliseconds limit = 2000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto v = recv(std::max(left, 1ms));
      if (v && str(*v, "y") == "q" && str(*v, "q") == q) return v;
    }
    return std::nullopt;
  }
  // The next reply within the time.
  std::optional<BencodeValue> recvReply(std::chrono::milliseconds limit = 2000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto v = recv(std::max(left, 1ms));
      if (v && str(*v, "y") == "r") return v;
    }
    return std::nullopt;
  }
  // Drops whatever is queued.
  void drain() {
    while (recv(50ms)) {
    }
  }

  static std::string str(const BencodeValue& v, const std::string& key) {
    const BencodeValue* m = v.get(key);
    return m && m->isString() ? m->asString() : std::string();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline BencodeValue query(const std::string& t, const std::string& q, BencodeDict a) {
  BencodeDict d;
  d["t"] = t;
  d["y"] = "q";
  d["q"] = q;
  d["a"] = std::move(a);
  return BencodeValue(std::move(d));
}
inline BencodeValue reply(const std::string& t, BencodeDict r) {
  BencodeDict d;
  d["t"] = t;
  d["y"] = "r";
  d["r"] = std::move(r);
  return BencodeValue(std::move(d));
}
inline std::string id20(char c) { return std::string(20, c); }

// Wraps the system's packet sockets and records every destination of every datagram.
class SentTo {
 public:
  dht::ListenPacketFunc hook(kelvo::Executor ex) {
    auto net = kelvo::defaultNet(ex);
    return [this, listen = net.listenPacket](const std::string& network, const std::string& address)
               -> kelvo::Result<kelvo::PacketConnPtr> {
      auto c = listen(network, address);
      if (!c) return c;
      return kelvo::PacketConnPtr(std::make_shared<Recording>(*c, this));
    };
  }
  std::set<std::string> ips() const {
    std::lock_guard lk(mu_);
    return ips_;
  }

 private:
  class Recording : public kelvo::PacketConn {
   public:
    Recording(kelvo::PacketConnPtr c, SentTo* owner) : c_(std::move(c)), owner_(owner) {}
    void asyncReceiveFrom(std::span<uint8_t> buf,
                          std::move_only_function<void(kelvo::ErrorCode, std::size_t, kelvo::Addr)> h) override {
      c_->asyncReceiveFrom(buf, std::move(h));
    }
    void asyncSendTo(std::span<const uint8_t> buf, kelvo::Addr to, kelvo::IOHandler h) override {
      {
        std::lock_guard lk(owner_->mu_);
        owner_->ips_.insert(to.ip.string());
      }
      c_->asyncSendTo(buf, to, std::move(h));
    }
    void close() override { c_->close(); }
    kelvo::Addr localAddr() const override { return c_->localAddr(); }

   private:
    kelvo::PacketConnPtr c_;
    SentTo* owner_;
  };
  mutable std::mutex mu_;
  std::set<std::string> ips_;
};

// A test node's configuration: loopback only, its routers named by the test, no state file.
inline dht::Config testConfig(const std::string& routers) {
  dht::Config c = dht::defaultConfig();
  c.address = "127.0.0.1";
  c.dhtRouters = routers;
  c.saveRoutingTable = false;
  c.rateLimit = -1;
  c.clientPerMinuteLimit = 100000;
  return c;
}

}  // namespace dhttest
