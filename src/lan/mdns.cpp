// The multicast DNS responder (one service instance) and browser, on IPv4 only.
#include "lan/mdns.h"

#include <boost/asio.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"

namespace brindel::lan {

namespace asio = boost::asio;
using asio::ip::udp;

namespace mdns {

namespace {

constexpr uint32_t kTTL = 120;
constexpr uint32_t kHostTTL = 120;

// The class has no cache-flush bit here, unlike the other records: servers of this type share the
// one name, and the bit would tell listeners to drop the pointers of the others.
dns::Record ptrRecord(const Service& sv, uint32_t ttl) {
  dns::Record r;
  r.name = serviceName();
  r.type = dns::PTR;
  r.ttl = ttl;
  r.target = sv.instance;
  return r;
}
dns::Record srvRecord(const Service& sv, uint32_t ttl) {
  dns::Record r;
  r.name = sv.instance;
  r.type = dns::SRV;
  r.klass = dns::kClassIN | dns::kCacheFlush;
  r.ttl = ttl;
  r.port = sv.port;
  r.target = sv.host;
  return r;
}
dns::Record txtRecord(const Service& sv, uint32_t ttl) {
  dns::Record r;
  r.name = sv.instance;
  r.type = dns::TXT;
  r.klass = dns::kClassIN | dns::kCacheFlush;
  r.ttl = ttl;
  r.txt = sv.txt;
  return r;
}
std::vector<dns::Record> aRecords(const Service& sv, uint32_t ttl) {
  std::vector<dns::Record> out;
  for (auto& a : sv.addrs) {
    boost::system::error_code ec;
    auto v4 = asio::ip::make_address_v4(a, ec);
    if (ec) continue;
    dns::Record r;
    r.name = sv.host;
    r.type = dns::A;
    r.klass = dns::kClassIN | dns::kCacheFlush;
    r.ttl = ttl;
    auto b = v4.to_bytes();
    std::copy(b.begin(), b.end(), r.a);
    out.push_back(r);
  }
  return out;
}

// The answer to a query, or none when it asks nothing of ours.
std::optional<dns::Message> answerFor(const Service& sv, const dns::Message& q) {
  dns::Message m;
  m.flags = 0x8400;
  bool withSrv = false, withA = false;
  // Holds which records are already answers: 1 the service pointer, 2 the service-type pointer, 3
  // SRV, 4 TXT, 5 the addresses. It keeps a repeated question from adding a record twice and tells
  // the code below what need not go into the additionals.
  std::set<uint16_t> done;
  for (auto& qu : q.questions) {
    bool any = qu.type == dns::ANY;
    if (dns::sameName(qu.name, serviceName()) && (any || qu.type == dns::PTR)) {
      if (done.insert(1).second) m.answers.push_back(ptrRecord(sv, kTTL));
      withSrv = true;
    } else if (dns::sameName(qu.name, "_services._dns-sd._udp.local.") && (any || qu.type == dns::PTR)) {
      dns::Record r;
      r.name = "_services._dns-sd._udp.local.";
      r.type = dns::PTR;
      r.ttl = kTTL;
      r.target = serviceName();
      if (done.insert(2).second) m.answers.push_back(r);
    } else if (dns::sameName(qu.name, sv.instance)) {
      if ((any || qu.type == dns::SRV) && done.insert(3).second) {
        m.answers.push_back(srvRecord(sv, kTTL));
        withA = true;
      }
      if ((any || qu.type == dns::TXT) && done.insert(4).second) m.answers.push_back(txtRecord(sv, kTTL));
    } else if (dns::sameName(qu.name, sv.host) && (any || qu.type == dns::A)) {
      if (done.insert(5).second)
        for (auto& a : aRecords(sv, kHostTTL)) m.answers.push_back(a);
    }
  }
  if (m.answers.empty()) return std::nullopt;
  // Whoever asked for the pointer needs the rest next, so it goes along: a lone PTR question for
  // the service gives one answer, with SRV, TXT and one A record per address as additionals. If
  // the same query also asked for SRV, that record stays an answer and is not repeated.
  if (withSrv) {
    if (!done.count(3)) m.additionals.push_back(srvRecord(sv, kTTL));
    if (!done.count(4)) m.additionals.push_back(txtRecord(sv, kTTL));
    withA = true;
  }
  if (withA && !done.count(5))
    for (auto& a : aRecords(sv, kHostTTL)) m.additionals.push_back(a);
  return m;
}

std::string dotted(const uint8_t (&a)[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  return text;
}

}  // namespace

std::string serviceName() { return std::string(kServiceType) + ".local."; }

dns::Message announcement(const Service& sv, uint32_t ttl) {
  dns::Message m;
  m.flags = 0x8400;
  m.answers = {ptrRecord(sv, ttl), srvRecord(sv, ttl), txtRecord(sv, ttl)};
  for (auto& a : aRecords(sv, ttl)) m.answers.push_back(a);
  return m;
}

std::optional<dns::Message> replyTo(const Service& sv, std::string_view datagram, bool fromMDNSPort) {
  auto q = dns::decode(datagram);
  if (!q || q->response() || q->questions.empty()) return std::nullopt;
  auto a = answerFor(sv, *q);
  if (!a) return std::nullopt;
  // Between mDNS ports the id stays 0 and the questions are left out; a plain resolver matches the
  // answer to its query by both.
  if (!fromMDNSPort) {
    a->id = q->id;
    a->questions = q->questions;
  }
  return a;
}

std::vector<dns::Question> Browser::heard(std::string_view datagram) {
  auto m = dns::decode(datagram);
  if (!m || !m->response()) return {};
  auto lower = [](std::string_view s) { return base::toLower(s); };
  std::vector<const dns::Record*> all;
  for (auto* list : {&m->answers, &m->authorities, &m->additionals})
    for (auto& r : *list) all.push_back(&r);
  // Pointers are taken in a pass of their own, so an SRV or TXT record that stands before its PTR
  // in the datagram still finds its instance in the second pass.
  for (auto* r : all) {
    if (r->type == dns::PTR && dns::sameName(r->name, serviceName()) && r->ttl > 0) {
      auto k = lower(r->target);
      names_[k] = r->target;
      insts_[k];
    }
  }
  auto aIn = [&](const std::string& host) -> std::string {
    // Two machines may answer for one host name: the address sent with the SRV record wins.
    for (auto* r : all)
      if (r->type == dns::A && r->ttl > 0 && dns::sameName(r->name, host)) return dotted(r->a);
    return "";
  };
  for (auto* r : all) {
    auto k = lower(r->name);
    auto in = insts_.find(k);
    // SRV and TXT records of instances no pointer has named are ignored, which keeps other
    // services out of the map. If the pointer comes later, the port is still 0 and the SRV is
    // asked for.
    if (r->type == dns::SRV && in != insts_.end()) {
      in->second.host = r->target;
      in->second.port = r->port;
      if (auto a = aIn(r->target); !a.empty()) in->second.addr = a;
    } else if (r->type == dns::TXT && in != insts_.end()) {
      in->second.txt = r->txt;
    } else if (r->type == dns::A && r->ttl > 0) {
      auto text = dotted(r->a);
      auto& v = hosts_[k];
      if (std::find(v.begin(), v.end(), text) == v.end()) v.push_back(text);
    }
  }
  std::vector<dns::Question> more;
  for (auto& [k, in] : insts_) {
    // The flag is set with the first question, so an instance leads to one round of questions at
    // most, however many datagrams mention it. A pointer heard alone leaves port 0 and asks for
    // SRV and TXT; an SRV whose host has no known address asks for A.
    if (in.asked) continue;
    if (in.port == 0) {
      more.push_back({names_[k], dns::SRV, dns::kClassIN});
      more.push_back({names_[k], dns::TXT, dns::kClassIN});
      in.asked = true;
    } else if (!hosts_.count(lower(in.host))) {
      more.push_back({in.host, dns::A, dns::kClassIN});
      in.asked = true;
    }
  }
  return more;
}

std::vector<Server> Browser::servers() const {
  // Keyed by URL, so two instance names with the same address and port give one server, the one
  // later in the order of the lower-cased names.
  std::map<std::string, Server> byURL;
  const std::string suffix = "." + serviceName();
  for (auto& [key, in] : insts_) {
    auto h = hosts_.find(base::toLower(in.host));
    std::string addr = in.addr;
    if (addr.empty() && h != hosts_.end() && !h->second.empty()) addr = h->second.front();
    if (addr.empty() || in.port == 0) continue;
    auto n = names_.find(key);
    std::string name = n == names_.end() ? std::string() : n->second;
    // The suffix goes before unescaping, while an escaped dot in the label can still be told from
    // a separator: "My\.Box._brindel._tcp.local." becomes "My\.Box", then "My.Box".
    if (name.size() >= suffix.size() && dns::sameName(name.substr(name.size() - suffix.size()), suffix))
      name = name.substr(0, name.size() - suffix.size());
    Server s;
    s.name = unescape(name);
    s.url = "http://" + addr + ":" + std::to_string(in.port);
    for (auto& t : in.txt)
      if (t.starts_with("version=")) s.version = t.substr(8);
    byURL[s.url] = s;
  }
  std::vector<Server> out;
  for (auto& [url, s] : byURL) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const Server& a, const Server& b) { return a.name + a.url < b.name + b.url; });
  return out;
}

}  // namespace mdns

namespace mdns_detail {

using mdns::kPort;
using mdns::kTTL;
using mdns::Service;
const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

// A socket on the mDNS port, in the group on each of the given interface addresses.
bool openSocket(udp::socket& s, const std::vector<std::string>& addrs) {
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) return false;
  // Both sharing options come before bind: other programs on the machine, or a search beside a
  // running announcement, may hold the same port, and bind would fail without them.
  s.set_option(asio::socket_base::reuse_address(true), ec);
  int one = 1;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
  if (ec) return false;
  s.set_option(asio::ip::multicast::enable_loopback(true), ec);
  s.set_option(asio::ip::multicast::hops(255), ec);
  // One joined interface is enough: with two addresses of which one is refused, the socket still
  // works on the other.
  bool joined = false;
  for (auto& a : addrs) {
    auto ifa = asio::ip::make_address_v4(a, ec);
    if (ec) continue;
    s.set_option(asio::ip::multicast::join_group(kGroup, ifa), ec);
    if (!ec) joined = true;
  }
  return joined;
}

// Sends to the group out of every interface.
void sendAll(udp::socket& s, const std::vector<std::string>& addrs, const std::string& msg) {
  boost::system::error_code ec;
  for (auto& a : addrs) {
    auto ifa = asio::ip::make_address_v4(a, ec);
    if (ec) continue;
    // The outgoing interface is a setting of the socket, so it is changed before each send. Errors
    // are passed over so that one failing interface does not keep the message from the others.
    s.set_option(asio::ip::multicast::outbound_interface(ifa), ec);
    s.send_to(asio::buffer(msg), udp::endpoint(kGroup, kPort), 0, ec);
  }
}

// Runs one service instance on a thread of its own. Once that thread starts, the socket is used on
// it alone, which is why stop() posts its work instead of doing it directly. The handlers capture
// this, so the object must stay in place; io_ is declared before the socket and the timer because
// both must be destroyed before it.
class Responder {
 public:
  explicit Responder(Service sv) : sv_(std::move(sv)), sock_(io_) {}
  ~Responder() { stop(); }  // an announcement dropped without its stop ends all the same

  bool start() {
    if (!openSocket(sock_, sv_.addrs)) return false;
    // Started before the thread so that io_.run() finds pending work; with none it would return at
    // once.
    receive();
    th_ = std::thread([this] {
      sendAll(sock_, sv_.addrs, dns::encode(mdns::announcement(sv_, kTTL)));
      io_.run();
    });
    // A second announcement a second later, as the protocol asks.
    repeat_ = std::make_unique<asio::steady_timer>(io_, std::chrono::seconds(1));
    repeat_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) sendAll(sock_, sv_.addrs, dns::encode(mdns::announcement(sv_, kTTL)));
    });
    return true;
  }

  void stop() {
    if (!th_.joinable()) return;
    asio::post(io_, [this] {
      // Goodbye: the same records with TTL 0.
      sendAll(sock_, sv_.addrs, dns::encode(mdns::announcement(sv_, 0)));
      boost::system::error_code ec;
      sock_.close(ec);
      // The repeat timer may still be pending; without this call run() would go on until it fires.
      io_.stop();
    });
    if (th_.joinable()) th_.join();
  }

 private:
  void receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_, [this](const boost::system::error_code& ec, size_t n) {
      if (ec == asio::error::operation_aborted || !sock_.is_open()) return;
      if (!ec) handle(std::string_view(buf_.data(), n));
      // buf_ and from_ are used again, so the next receive starts after handle() is done with
      // them.
      receive();
    });
  }

  void handle(std::string_view data) {
    bool fromGroupPort = from_.port() == kPort;
    auto a = mdns::replyTo(sv_, data, fromGroupPort);
    if (!a) return;
    if (!fromGroupPort) {
      boost::system::error_code ec;
      sock_.send_to(asio::buffer(dns::encode(*a)), from_, 0, ec);
      return;
    }
    sendAll(sock_, sv_.addrs, dns::encode(*a));
  }

  Service sv_;
  asio::io_context io_;
  udp::socket sock_;
  udp::endpoint from_;
  std::array<char, 9000> buf_{};
  std::thread th_;
  std::unique_ptr<asio::steady_timer> repeat_;
};

}  // namespace mdns_detail

base::Result<StopFunc> announce(std::string_view name, int port, std::string_view version) {
  using namespace mdns_detail;
  auto host = hostname();
  auto addrs = addresses();
  if (addrs.empty()) return base::fail(base::ErrorKind::NotFound, "no network address");
  Service sv;
  sv.instance = dns::escapeLabel(name.empty() ? host : name) + "." + mdns::serviceName();
  sv.host = dns::escapeLabel(host) + ".local.";
  sv.port = static_cast<uint16_t>(port);
  sv.addrs = addrs;
  sv.txt = {"version=" + std::string(version)};
  auto r = std::make_shared<Responder>(sv);
  if (!r->start()) return base::fail(base::ErrorKind::IO, "the mDNS responder could not start");
  auto once = std::make_shared<std::once_flag>();
  // Copies of the function share the responder and the flag, so the first call through any of them
  // stops it and later ones do nothing. When the last copy goes without a call, the responder's
  // destructor stops it.
  return StopFunc([r, once] { std::call_once(*once, [&] { r->stop(); }); });
}

std::vector<Server> find(const base::Context& ctx, base::Duration listen) {
  using namespace mdns_detail;
  if (listen == base::Duration::zero()) listen = std::chrono::seconds(1);
  auto addrs = addresses();
  if (addrs.empty()) return {};
  asio::io_context io;
  udp::socket sock(io);
  if (!openSocket(sock, addrs)) return {};

  mdns::Browser browser;
  auto query = [&](std::vector<dns::Question> qs) {
    dns::Message m;
    m.questions = std::move(qs);
    sendAll(sock, addrs, dns::encode(m));
  };
  std::array<char, 9000> buf{};
  udp::endpoint from;
  std::function<void()> receive = [&] {
    sock.async_receive_from(asio::buffer(buf), from, [&](const boost::system::error_code& ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec)
        if (auto more = browser.heard(std::string_view(buf.data(), n)); !more.empty()) query(std::move(more));
      receive();
    });
  };
  receive();
  query({{mdns::serviceName(), dns::PTR, dns::kClassIN}});
  auto end = std::chrono::steady_clock::now() + listen;
  // With the default second of listening, end comes first and the question is sent once; with
  // three seconds it goes out at about 0, 1 and 2.
  auto nextAsk = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!ctx.done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (now >= nextAsk) {
      query({{mdns::serviceName(), dns::PTR, dns::kClassIN}});
      nextAsk = now + std::chrono::seconds(1);
    }
    // Short slices let the loop notice a finished context within about 50 ms, and end - now keeps
    // the last one from running past the limit.
    io.run_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), end - now));
    if (io.stopped()) io.restart();
  }
  boost::system::error_code ec;
  // The pending receive refers to locals of this function. Closing the socket aborts it, and the
  // poll runs its handler now, where the aborted case starts no new receive; restart comes first
  // because poll does nothing on a stopped context.
  sock.close(ec);
  io.restart();
  io.poll();
  return browser.servers();
}

}  // namespace brindel::lan
