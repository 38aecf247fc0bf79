// Pieces of the peer wire suites: a connected pair of loopback TCP streams, and the raw
// steps of an encrypted handshake for a scripted peer that can break them on purpose.
#pragma once

#include <openssl/bn.h>

#include <stdexcept>

#include <array>
#include <string>
#include <vector>

#include "base/digest.h"
#include "kelvo/mse.h"
#include "kelvo/netx.h"
#include <boost/asio/strand.hpp>

#include "support.h"

namespace kelvotest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Both ends of a loopback TCP connection, each with a deadline 10 s away.
struct StreamPair {
  kelvo::ConnPtr a, b;  // a dialled, b accepted
};

inline StreamPair tcpPair(kelvo::Executor ex) {
  auto nx = kelvo::defaultNet(ex);
  auto l = nx.listenTCP("127.0.0.1", 0);
  std::promise<kelvo::StreamPtr> accepted;
  (*l)->asyncAccept([&](kelvo::ErrorCode, kelvo::StreamPtr s) { accepted.set_value(s); });
  // A dial that fails (a loaded machine) is tried again; one that keeps failing fails the
  // test instead of leaving the accept waiting for ever.
  kelvo::StreamPtr a;
  for (int attempt = 0; attempt < 3 && !a; ++attempt) {
    std::promise<kelvo::StreamPtr> dialled;
    nx.dial(brindel::base::background(), "tcp4", (*l)->addr().string(),
            [&](kelvo::Result<kelvo::StreamPtr> r) { dialled.set_value(r ? *r : nullptr); });
    a = dialled.get_future().get();
  }
  if (!a) {
    (*l)->close();
    accepted.get_future().wait();
    throw std::runtime_error("tcpPair: cannot dial the loopback listener");
  }
  auto b = accepted.get_future().get();
  (*l)->close();
  StreamPair p{kelvo::withDeadlines(a, ex), kelvo::withDeadlines(b, ex)};
  // A test that goes wrong fails at this deadline rather than hanging.
  auto limit = std::chrono::steady_clock::now() + 10s;
  p.a->setDeadline(limit);
  p.b->setDeadline(limit);
  return p;
}

inline kelvo::Awaitable<bool> writeStr(kelvo::Stream& s, std::span<const uint8_t> b) {
  co_return !co_await kelvo::writeAll(s, b);
}

// The raw steps of the key exchange, done with the test's own arithmetic.
struct KeyExchange {
  Bytes priv = [] {
    auto r = brindel::base::secureRandom(20);
    return Bytes(r.begin(), r.end());
  }();
  std::array<uint8_t, 96> pub() const {
    const uint8_t g = 2;
    return modExp({&g, 1});
  }
  std::array<uint8_t, 96> secret(std::span<const uint8_t> peerPub) const { return modExp(peerPub); }

 private:
  std::array<uint8_t, 96> modExp(std::span<const uint8_t> base) const {
    BIGNUM* p = nullptr;
    BN_hex2bn(&p,
              "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
              "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563");
    BIGNUM* b = BN_bin2bn(base.data(), int(base.size()), nullptr);
    BIGNUM* e = BN_bin2bn(priv.data(), int(priv.size()), nullptr);
    BIGNUM* r = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r, b, e, p, ctx);
    std::array<uint8_t, 96> out{};
    BN_bn2binpad(r, out.data(), 96);
    BN_CTX_free(ctx);
    BN_free(r), BN_free(e), BN_free(b), BN_free(p);
    return out;
  }
};

inline std::array<uint8_t, 20> sha1Of(std::initializer_list<std::span<const uint8_t>> parts) {
  std::string all;
  for (auto p : parts) all.append(p.begin(), p.end());
  auto d = brindel::base::sha1(all);
  std::array<uint8_t, 20> h;
  std::copy(d.begin(), d.end(), h.begin());
  return h;
}

inline std::span<const uint8_t> sv(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

inline kelvo::detail::RC4 keyed(std::string_view name, std::span<const uint8_t> secret, std::span<const uint8_t> skey) {
  auto k = sha1Of({sv(name), secret, skey});
  return kelvo::detail::RC4(k, 1024);
}

}  // namespace kelvotest
