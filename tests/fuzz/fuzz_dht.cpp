// libFuzzer target: datagrams arriving at a DHT node on a fake packet connection. The input
// is a list of datagrams, each [sender: 1 byte][length: 2 bytes][bytes]; the sender picks one
// of four addresses (the first is the node's router), and "$t" in the bytes stands for the
// transaction id of the last query the node sent to that sender, so answers reach the
// reply handling. Whatever arrives, the node must not crash and must stop.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "dht/dht.h"
#include "kelvo/bencode.h"

using namespace kelvo;

namespace {

// Sends are recorded (the last "t" per address) and never leave; receives wait until close.
class DhtSocket final : public kelvo::PacketConn {
 public:
  void asyncReceiveFrom(std::span<uint8_t>, std::move_only_function<void(kelvo::ErrorCode, std::size_t, kelvo::Addr)> h) override {
    std::lock_guard lk(mu_);
    if (closed_) return h(asio::error::operation_aborted, 0, {});
    pending_ = std::move(h);
  }
  void asyncSendTo(std::span<const uint8_t> buf, kelvo::Addr to, kelvo::IOHandler h) override {
    auto v = decodeBencode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
    if (v && v->get("t") && v->get("t")->isString() && v->get("y") && v->get("y")->isString() &&
        v->get("y")->asString() == "q") {
      std::lock_guard lk(mu_);
      lastT_[to.string()] = v->get("t")->asString();
    }
    h({}, buf.size());
  }
  void close() override {
    std::move_only_function<void(kelvo::ErrorCode, std::size_t, kelvo::Addr)> h;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      h = std::move(pending_);
    }
    if (h) h(asio::error::operation_aborted, 0, {});
  }
  kelvo::Addr localAddr() const override { return {kelvo::IP::v4(10, 0, 0, 100), 6881}; }
  std::string lastT(const std::string& addr) {
    std::lock_guard lk(mu_);
    auto it = lastT_.find(addr);
    return it == lastT_.end() ? "0" : it->second;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::move_only_function<void(kelvo::ErrorCode, std::size_t, kelvo::Addr)> pending_;
  std::map<std::string, std::string> lastT_;
};

struct Io {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
  std::thread thread{[this] { io.run(); }};
};

Io& io() {
  static Io* i = new Io;  // lives for the fuzzer's whole run
  return *i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sock = std::make_shared<DhtSocket>();
  dht::Config c = dht::defaultConfig();
  c.dhtRouters = "10.0.0.1:6881";
  c.saveRoutingTable = false;
  c.rateLimit = -1;
  c.listenPacket = [sock](const std::string&, const std::string&) -> Result<kelvo::PacketConnPtr> { return sock; };
  c.resolveUDPAddr = [](const std::string&, const std::string&, kelvo::ResolveHandler h) {
    h(fail(Error("no resolution here")));
  };
  auto node = dht::makeNew(io().io.get_executor(), c);
  if (!node || !(*node)->start()) return 0;
  const kelvo::Addr senders[] = {{kelvo::IP::v4(10, 0, 0, 1), 6881},
                                {kelvo::IP::v4(10, 0, 0, 2), 1000},
                                {kelvo::IP::v4(10, 0, 0, 2), 1001},
                                {kelvo::IP::v4(10, 0, 0, 3), 7}};
  size_t i = 0;
  while (i + 3 <= size) {
    const kelvo::Addr& from = senders[data[i] % 4];
    size_t len = std::min<size_t>((size_t(data[i + 1]) << 8) | data[i + 2], size - i - 3);
    std::string d(reinterpret_cast<const char*>(data + i + 3), len);
    i += 3 + len;
    for (size_t p = d.find("$t"); p != std::string::npos; p = d.find("$t", p + 1)) {
      std::string t = sock->lastT(from.string());
      d.replace(p, 2, std::to_string(t.size()) + ":" + t);
      p += t.size();
    }
    (*node)->handlePacket(std::move(d), from);
  }
  (*node)->stop();
  return 0;
}
