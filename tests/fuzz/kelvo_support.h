// Pieces the engine's fuzz targets share: the engine's log silenced, and the connections
// that give the fuzzer's bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "kelvo/logger.h"
#include "kelvo/netx.h"

namespace kelvofuzz {

// Drops every record: an answer that makes the engine complain must not fill stderr.
class Silent final : public kelvo::LogHandler {
 public:
  void handle(const kelvo::LogRecord&) override {}
  void setFormatter(std::shared_ptr<kelvo::LogFormatter>) override {}
  void setLevel(kelvo::LogLevel) override {}
  kelvo::Error close() override { return {}; }
};

inline void silence() {
  static bool done = [] {
    kelvo::setLogHandler(std::make_shared<Silent>());
    return true;
  }();
  (void)done;
}

// The fuzzer's bytes in reads of at most `chunk` bytes, then EOF; writes are counted and
// deadlines do nothing (a replay never waits).
class Replay final : public kelvo::Conn {
 public:
  Replay(std::string bytes, size_t chunk) : b_(std::move(bytes)), chunk_(chunk) {}
  void asyncReadSome(std::span<uint8_t> buf, kelvo::IOHandler h) override {
    size_t n = std::min({buf.size(), chunk_, b_.size() - at_});
    if (n == 0) return h(kelvo::asio::error::eof, 0);
    std::memcpy(buf.data(), b_.data() + at_, n);
    at_ += n;
    h({}, n);
  }
  void asyncWriteSome(std::span<const uint8_t> buf, kelvo::IOHandler h) override {
    written += buf.size();
    h({}, buf.size());
  }
  void close() override {}
  void cancel() override {}
  kelvo::Addr localAddr() const override { return {kelvo::IP::v4(127, 0, 0, 1), 6881}; }
  kelvo::Addr remoteAddr() const override { return {kelvo::IP::v4(127, 0, 0, 2), 40000}; }
  void setDeadline(kelvo::TimePoint) override {}
  void setReadDeadline(kelvo::TimePoint) override {}
  void setWriteDeadline(kelvo::TimePoint) override {}
  size_t written = 0;

 private:
  std::string b_;
  size_t at_ = 0;
  size_t chunk_;
};

// An HTTP peer's stream (a tracker's, a web seed's): the fuzzer's bytes in reads of at most
// `chunk` bytes, then EOF; writes are taken whole; closing aborts what follows.
class StreamReplay final : public kelvo::Stream {
 public:
  StreamReplay(std::string bytes, size_t chunk) : b_(std::move(bytes)), chunk_(chunk) {}
  void asyncReadSome(std::span<uint8_t> buf, kelvo::IOHandler h) override {
    if (closed_) return h(kelvo::asio::error::operation_aborted, 0);
    size_t n = std::min({buf.size(), chunk_, b_.size() - at_});
    if (n == 0) return h(kelvo::asio::error::eof, 0);
    std::memcpy(buf.data(), b_.data() + at_, n);
    at_ += n;
    h({}, n);
  }
  void asyncWriteSome(std::span<const uint8_t> buf, kelvo::IOHandler h) override {
    if (closed_) return h(kelvo::asio::error::operation_aborted, 0);
    h({}, buf.size());
  }
  void close() override { closed_ = true; }
  void cancel() override {}  // every operation completes at once
  kelvo::Addr localAddr() const override { return {kelvo::IP::v4(127, 0, 0, 1), 40000}; }
  kelvo::Addr remoteAddr() const override { return {kelvo::IP::v4(127, 0, 0, 1), 6969}; }

 private:
  std::string b_;
  size_t at_ = 0;
  size_t chunk_;
  bool closed_ = false;
};

}  // namespace kelvofuzz
