// Pieces of the peer connection suites: a log handler that keeps its records, a scripted
// peer on the raw end of a loopback pair, and waits with a time limit on the engine's
// channels.
#pragma once

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "kelvo/alarm.h"
#include "kelvo/chan.h"
#include "kelvo/logger.h"
#include "wire_support.h"
#include "support/eventually.h"

namespace kelvotest {

// Keeps every record.
class KeptLog : public kelvo::LogHandler {
 public:
  struct Line {
    kelvo::LogLevel level;
    std::string text;
  };
  void handle(const kelvo::LogRecord& r) override {
    std::lock_guard lk(mu_);
    lines_.push_back({r.level, r.message});
  }
  void setFormatter(std::shared_ptr<kelvo::LogFormatter>) override {}
  void setLevel(kelvo::LogLevel) override {}
  kelvo::Error close() override { return {}; }
  std::vector<Line> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines at error or warning level, joined.
  std::string complaints() {
    std::string out;
    for (auto& l : lines()) {
      if (l.level <= kelvo::LogLevel::Warning) out += l.text + "\n";
    }
    return out;
  }
  bool has(kelvo::LogLevel level, std::string_view text) {
    for (auto& l : lines()) {
      if (l.level == level && l.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// The next item of ch, none when it closed or nothing came within the limit.
template <class T>
std::optional<T> recvWithin(kelvo::Executor ex, kelvo::Chan<T>& ch, std::chrono::milliseconds limit = 30000ms) {
  return run(ex, [&]() -> kelvo::Awaitable<std::optional<T>> {
    const kelvo::Executor own = co_await kelvo::asio::this_coro::executor;
    kelvo::Alarm alarm(own);
    kelvo::Select sel;
    std::optional<T> out;
    sel.recv(ch, &out);
    sel.signal(alarm.at(std::chrono::steady_clock::now() + limit));
    if (co_await sel.wait() != 0) co_return std::nullopt;
    co_return out;
  }());
}

// Whether s fires within the limit.
inline bool firesWithin(kelvo::Signal& s, std::chrono::milliseconds limit = 5000ms) {
  return brindel::testsupport::eventually([&] { return s.fired(); }, limit, 2ms);
}

// The raw side of a connection, read and written from the test thread.
struct Raw {
  kelvo::Executor ex;
  kelvo::ConnPtr c;
  bool write(const std::string& b) {
    return run(ex, [&]() -> kelvo::Awaitable<bool> { co_return co_await writeStr(*c, sv(b)); }());
  }
  // Exactly n bytes, or what came before the end or the deadline.
  std::string read(size_t n) {
    return run(ex, [&]() -> kelvo::Awaitable<std::string> {
      std::string out(n, '\0');
      auto e = co_await kelvo::readFull(*c, {reinterpret_cast<uint8_t*>(out.data()), n});
      if (e) co_return std::string();
      co_return out;
    }());
  }
  // One whole message: its length prefix, id and payload ("" for a keep-alive, none at the end).
  std::optional<std::string> message() {
    auto len = read(4);
    if (len.size() != 4) return std::nullopt;
    uint32_t n = get32(len, 0);
    if (n == 0) return std::string();
    auto rest = read(n);
    if (rest.size() != n) return std::nullopt;
    return rest;
  }
  // The next message that is not a keep-alive.
  std::optional<std::string> nextMessage() {
    for (;;) {
      auto m = message();
      if (!m || !m->empty()) return m;
    }
  }
};

// A message on the wire: length, id, payload.
inline std::string frameOf(uint8_t id, const std::string& payload = "") {
  return be32(uint32_t(payload.size() + 1)) + char(id) + payload;
}

}  // namespace kelvotest
