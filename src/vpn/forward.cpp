/*
 * Gets one forwarded port from the VPN's side and keeps it for as long as the tunnel lives.
 * forward picks the way: PIA's requests when the tunnel carries PIA's data, else NAT-PMP datagrams
 * to the listed gateways. Both obtain a first port and then hand keep a function that renews it,
 * which a task of the tunnel calls after each period. These functions hold the tunnel weakly, so a
 * waiting renewal does not keep it alive. A result of 0 without an error means that no port is on
 * offer.
 */
#include "vpn/forward.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "vpn/pia.h"
#include "vpn/providers.h"

namespace brindel::vpn {

namespace {

constexpr std::string_view kRefuses = "the VPN's gateway refuses to forward a port";

// The datagrams from the gateway, read by one receive loop on the tunnel's thread.
struct Inbox {
  // Guards got and ended; buf belongs to the one receive under way.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> got;
  bool ended = false;
  std::array<uint8_t, 64> buf{};
};

// Each completed receive starts the next, so buf is never refilled while it is being copied. The
// handler holds the connection and the inbox, which therefore outlive pmpMap until an error ends
// the chain. Datagrams from another address or port are dropped.
void receive(const kelvo::PacketConnPtr& c, const std::shared_ptr<Inbox>& in, const IP& from) {
  c->asyncReceiveFrom(in->buf, [c, in, from](kelvo::ErrorCode ec, std::size_t n, kelvo::Addr a) {
    {
      std::lock_guard lk(in->mu);
      if (ec) in->ended = true;
      else if (a.ip == from && a.port == kPmpPort) in->got.emplace_back(in->buf.begin(), in->buf.begin() + n);
    }
    in->cv.notify_all();
    if (!ec) receive(c, in, from);
  });
}

bool sendTo(const kelvo::PacketConnPtr& c, std::span<const uint8_t> req, const IP& gw) {
  std::promise<bool> sent;
  auto f = sent.get_future();
  c->asyncSendTo(req, kelvo::Addr{gw, kPmpPort},
                 [&sent](kelvo::ErrorCode ec, std::size_t) { sent.set_value(!ec); });
  // Waiting here keeps the promise and the request bytes alive until the handler has run. On the
  // thread that runs the handler this would wait for ever.
  return f.get();
}

}  // namespace

std::array<uint8_t, 12> pmpRequest(uint8_t opcode, uint16_t internal, uint16_t suggested) {
  // Ports go high byte first: 51413 is C8 D5. Of the four lifetime bytes only the last is filled,
  // so kPmpLifetime must stay below 256.
  return {0, opcode, 0, 0, uint8_t(internal >> 8), uint8_t(internal), uint8_t(suggested >> 8), uint8_t(suggested),
          0, 0, 0, uint8_t(kPmpLifetime)};
}

std::optional<PmpAnswer> pmpAnswer(std::span<const uint8_t> d, uint8_t opcode) {
  // An answer carries the request's opcode plus 128, so a UDP request with opcode 1 is answered
  // with 129. Anything shorter than 16 bytes is refused before the later fields are read.
  if (d.size() < 16 || d[0] != 0 || d[1] != opcode + 128) return std::nullopt;
  PmpAnswer a;
  // A non-zero code still makes a valid answer; pmpMap decides what it means.
  a.code = uint16_t(d[2] << 8 | d[3]);
  a.port = uint16_t(d[10] << 8 | d[11]);
  a.lifetime = uint32_t(d[12]) << 24 | uint32_t(d[13]) << 16 | uint32_t(d[14]) << 8 | uint32_t(d[15]);
  return a;
}

base::Result<PmpMapping> pmpMap(const base::Context& ctx, Tunnel& t, const IP& gateway, int suggested) {
  auto conn = t.listenUDP();
  if (!conn) return base::fail(base::Error(std::string(kPmpSilent)));
  kelvo::PacketConnPtr c = *conn;
  auto in = std::make_shared<Inbox>();
  receive(c, in, gateway);
  // A context that ends wakes the wait at once.
  base::DoneCallback woken = ctx.onDone([in] {
    { std::lock_guard lk(in->mu); }
    // Passing through the lock first means that a waiter has either yet to test the context or is
    // already waiting, so the wake-up cannot fall between the two.
    in->cv.notify_all();
  });
  // Closes the connection on every way out, which also ends the receive loop.
  struct Closer {
    kelvo::PacketConnPtr c;
    ~Closer() { c->close(); }
  } closeOnReturn{c};

  PmpAnswer answers[2];
  for (uint8_t op : {uint8_t(1), uint8_t(2)}) {
    // Without a suggestion the gateway may choose the outer port for kPmpFirstPort; with one, the
    // same number is asked for on both sides.
    const auto req = pmpRequest(op, suggested > 0 ? uint16_t(suggested) : kPmpFirstPort, uint16_t(suggested));
    std::optional<PmpAnswer> fit;
    for (int i = 0; i < kPmpTries && !fit; ++i) {
      // Sent before the lock is taken: the receive handler needs that lock, and holding it while
      // waiting for the send could block both.
      if (!sendTo(c, req, gateway)) return base::fail(base::Error(std::string(kPmpSilent)));
      std::unique_lock lk(in->mu);
      // The deadline is set once for the try, so stray datagrams and early wake-ups do not
      // lengthen it.
      const auto until = std::chrono::steady_clock::now() + kPmpTry;
      for (;;) {
        // Answers for the other opcode are thrown away. A late answer to an earlier try of the
        // same opcode still fits.
        while (!in->got.empty() && !fit) {
          fit = pmpAnswer(in->got.front(), op);
          in->got.pop_front();
        }
        // Looked at before the context, so an answer that has arrived counts even if the context
        // has just ended.
        if (fit || in->ended) break;
        if (ctx.done()) return base::fail(*ctx.err());
        if (in->cv.wait_until(lk, until) == std::cv_status::timeout) break;
      }
      if (ctx.done() && !fit) return base::fail(*ctx.err());
    }
    if (!fit) return base::fail(base::Error(std::string(kPmpSilent)));
    answers[op - 1] = *fit;
  }
  for (const PmpAnswer& a : answers)
    if (a.code != 0) return base::fail(base::Error(fmt::format("{}: NAT-PMP code {}", kRefuses, a.code)));
  // One number has to serve UDP and TCP alike: 40000 with 40001 is refused, and so is 0.
  if (answers[0].port == 0 || answers[0].port != answers[1].port)
    return base::fail(base::Error(fmt::format("{}: no common port", kRefuses)));
  // The shorter lifetime counts, so that a renewal timed by it comes before either mapping lapses:
  // 60 and 30 give 30.
  return PmpMapping{answers[0].port, std::chrono::seconds(std::min(answers[0].lifetime, answers[1].lifetime))};
}

// Runs renew after each period until the tunnel ends or the port is lost. lost is called at most
// once, and not when the tunnel's end stops the loop.
void keep(const std::shared_ptr<Tunnel>& t, int port, base::Duration period, Renewal renew,
          std::function<void()> lost) {
  auto [life, stop] = t->bound(base::background());
  t->go("the forwarded port's keeping", [life = life, stop = stop, port, period, renew = std::move(renew), lost = std::move(lost)]() mutable {
    bool failedOnce = false;
    for (;;) {
      if (!base::sleep(life, period)) break;  // the tunnel ended
      auto [ctx, cancel] = base::withTimeout(life, kRenewalTime);
      auto r = renew(ctx);
      cancel();
      // A renewal cut short by the tunnel's end is not a lost port.
      if (life.done()) break;
      // Only the same port counts as kept; the answer also sets the next period, which undoes a
      // shortened one.
      if (r && r->first == port) {
        failedOnce = false;
        period = r->second;
        continue;
      }
      // A different port is a loss at once, a failure only when it is the second in a row.
      if (r || failedOnce) {
        stop();
        lost();
        return;
      }
      failedOnce = true;
      // The second chance comes sooner: after a period of 30 s it follows in 3 s.
      period /= 10;
    }
    stop();
  });
}

namespace {

constexpr std::string_view kPiaPF = "PIA's port forwarding";

// A member's text; empty when absent or not text (an answer's types are not trusted).
std::string textOf(const base::Json& j, const char* key) {
  auto m = j.find(key);
  return m != j.end() && m->is_string() ? m->get<std::string>() : std::string();
}

// "<status> <message>", trimmed.
std::string said(const base::Json& j) {
  if (!j.is_object()) return "the answer is not a JSON object";
  // Trimming removes the blank left over when either text is missing.
  return std::string(base::trimSpace(textOf(j, "status") + " " + textOf(j, "message")));
}

// One request of PIA's forwarding API through the tunnel; the JSON answer of a 200.
base::Result<base::Json> pfGet(const std::shared_ptr<Tunnel>& t, const base::Context& ctx, const PiaPF& pf,
                               std::string_view path, const base::QueryPairs& query) {
  auto req = piaTLS(ctx, pf.cn, pf.vip, kPiaForwardPort, path, query);
  if (!req) return base::fail(base::Error::wrap(std::string(kPiaPF), req.error()));
  std::weak_ptr<Tunnel> weak = t;
  // The request holds the tunnel weakly too. If the tunnel is gone, the descriptor is closed here,
  // as carry will not receive it.
  req->dial = [weak, ctx](const std::string& address, int fd) -> base::Result<void> {
    auto tt = weak.lock();
    if (!tt) {
      ::close(fd);
      return base::fail(base::Error(base::ErrorKind::Closed, "the tunnel is closed"));
    }
    return tt->carry(ctx, address, fd);
  };
  auto res = base::httpDo(*req);
  if (!res) return base::fail(base::Error::wrap(std::string(kPiaPF), res.error()));
  if (res->status != 200) return base::fail(base::Error(fmt::format("{}: it answers {}", kPiaPF, res->statusText)));
  auto j = decodeJSON(res->body);
  // Callers can count on an object when there is no error; a failed decoding is passed on as it
  // is.
  if (j && !j->is_object()) return base::fail(base::Error(base::ErrorKind::Invalid, "not a JSON object"));
  return j;
}

// The port the signature's payload gives: standard base64 of a JSON object with "port".
int payloadPort(const std::string& payload) {
  std::string raw;
  if (!base::unbase64Padded(payload, raw)) return 0;
  auto j = decodeJSON(raw);
  if (!j || !j->is_object()) return 0;
  auto p = j->find("port");
  // A port given as text or as a fraction is refused, not converted.
  if (p == j->end() || !p->is_number_integer()) return 0;
  const int64_t port = p->get<int64_t>();
  // The range is tested on 64 bits before narrowing, so 70000 gives 0 and does not wrap to 4464.
  return port >= 1 && port <= 65535 ? int(port) : 0;
}

// The bind of the signed port: its port and the next renewal's period.
base::Result<std::pair<int, base::Duration>> bindPort(const std::shared_ptr<Tunnel>& t, const base::Context& ctx,
                                                       const PiaPF& pf, const std::string& payload,
                                                       const std::string& signature, int port) {
  auto j = pfGet(t, ctx, pf, "/bindPort", {{"payload", payload}, {"signature", signature}});
  if (!j) return base::fail(j.error());
  if (auto ok = piaBound(*j, port); !ok) return base::fail(ok.error());
  return std::pair<int, base::Duration>{port, kPiaRenewal};
}

}  // namespace

base::Result<PiaSignature> piaSignature(const base::Json& j) {
  if (!j.is_object() || textOf(j, "status") != "OK")
    return base::fail(base::Error(fmt::format("{}: {}", kPiaPF, said(j))));
  PiaSignature s{textOf(j, "payload"), textOf(j, "signature"), 0};
  s.port = payloadPort(s.payload);
  if (s.port == 0) return base::fail(base::Error(fmt::format("{}: no port given", kPiaPF)));
  return s;
}

base::Result<void> piaBound(const base::Json& j, int port) {
  if (!j.is_object() || textOf(j, "status") != "OK")
    return base::fail(base::Error(
        fmt::format("{}: port {} not bound ({})", kPiaPF, port, said(j))));
  return {};
}

base::Result<int> piaForward(const std::shared_ptr<Tunnel>& t, const base::Context& ctx, std::function<void()> lost) {
  // A copy, because the renewals below use it without holding the tunnel.
  const PiaPF pf = *t->pia;
  auto sig = pfGet(t, ctx, pf, "/getSignature", {{"token", pf.token}});
  if (!sig) return base::fail(sig.error());
  auto signedPort = piaSignature(*sig);
  if (!signedPort) return base::fail(signedPort.error());
  const std::string payload = signedPort->payload, signature = signedPort->signature;
  const int port = signedPort->port;
  // The first bind happens here, so the port is bound before it is returned; keep then repeats
  // only the bind, with the same payload and signature.
  auto bound = bindPort(t, ctx, pf, payload, signature, port);
  if (!bound) return base::fail(bound.error());
  std::weak_ptr<Tunnel> weak = t;
  keep(t, port, kPiaRenewal, [weak, pf, payload, signature, port](const base::Context& c)
           -> base::Result<std::pair<int, base::Duration>> {
    auto tt = weak.lock();
    if (!tt) return base::fail(base::Error(base::ErrorKind::Canceled, "the tunnel is closed"));
    return bindPort(tt, c, pf, payload, signature, port);
  }, std::move(lost));
  return port;
}

base::Result<int> pmpForward(const std::shared_ptr<Tunnel>& t, const base::Context& ctx, std::function<void()> lost) {
  // Renewal is due at half the lifetime, 30 s for 60 s. The floor of one second keeps a lifetime
  // of 0 from making keep loop without a pause.
  auto half = [](base::Duration life) { return std::max<base::Duration>(life / 2, std::chrono::seconds(1)); };
  std::optional<base::Error> last;
  for (const IP& gw : t->pmp) {
    auto m = pmpMap(ctx, *t, gw, 0);
    // The gateway sends the port it maps to our port 51413, while the torrents listen on the
    // port it maps: another port is asked for again onto itself.
    if (m && m->port != kPmpFirstPort) {
      const int first = m->port;
      // If 51413 was mapped to 40000, this asks for 40000 onto 40000; any other answer is refused
      // below.
      m = pmpMap(ctx, *t, gw, first);
      if (m && m->port != first) m = base::fail(base::Error(fmt::format("{}: no common port", kRefuses)));
    }
    if (!m) {
      // A silent gateway is not remembered as an error, so if all are silent the result is 0.
      if (m.error().message() != kPmpSilent) last = m.error();
      continue;
    }
    std::weak_ptr<Tunnel> weak = t;
    const int port = m->port;
    // The gateway's address is copied into the function, since the loop's reference points into
    // the tunnel.
    keep(t, port, half(m->lifetime), [weak, gw, port, half](const base::Context& c)
             -> base::Result<std::pair<int, base::Duration>> {
      auto tt = weak.lock();
      if (!tt) return base::fail(base::Error(base::ErrorKind::Canceled, "the tunnel is closed"));
      auto r = pmpMap(c, *tt, gw, port);
      if (!r) return base::fail(r.error());
      return std::pair{r->port, half(r->lifetime)};
    }, std::move(lost));
    return port;
  }
  if (last) return base::fail(*last);
  return 0;
}

base::Result<int> forward(const std::shared_ptr<Tunnel>& t, const base::Context& ctx, std::function<void()> lost) {
  // PIA's data takes precedence, even if gateways for NAT-PMP are listed as well.
  if (t->pia) return piaForward(t, ctx, std::move(lost));
  if (!t->pmp.empty()) return pmpForward(t, ctx, std::move(lost));
  return 0;
}

}  // namespace brindel::vpn
