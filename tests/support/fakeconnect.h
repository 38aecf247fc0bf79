// A fake naming service ("Brindel Connect") on a FakeService that listens on 127.0.0.1 and
// ::1 at one port: claims checked with connect::Proven and bound to their key, bearer tokens
// for the calls under /v1/mine (401 for an unknown one), 409 for a name another key holds,
// recovery codes, the addresses each family published, DNS-01 records, and /v1/servers/{name}
// with the keys a name's holder replaced. Scripted failures go through svc.script.
//
// The probe is real: for each family it reaches HTTPS on the address that family's
// publication came from, on the port asked, with the name's fqdn as SNI (curl, no proxy, 5 s
// to connect). `ok` when an answer comes whatever its certificate, `certified` when the chain
// also checks against the roots given to certifyWith and names the fqdn; without roots it is
// never certified. The probe runs in the namespace the fake was made in.
//
// It points BRINDEL_CONNECT_API at itself ("http://localhost:PORT") for its lifetime.
// Threads: the state may be read from any thread while the service serves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connect/naming.h"
#include "support/envvar.h"
#include "support/fakeservice.h"

namespace brindel::testsupport {

class FakeConnect {
 public:
  struct Holder {
    std::string key;                     // public key text the name is bound to
    std::string token;                   // the bearer token given with the name
    std::vector<std::string> codes;      // recovery codes given out
    std::vector<std::string> replaced;   // public keys of earlier holders
    connect::Status status;              // what SetAddress published
    std::vector<std::string> challenges; // DNS-01 values published
  };

  FakeConnect();
  FakeService svc{&base::realClock(), true};

  // A copy of the holder of a name; none when the name is free.
  std::optional<Holder> holder(const std::string& name) const;
  // Binds a name to a key as if claimed earlier; returns the token.
  std::string bind(const std::string& name, const std::string& publicKey);
  // The roots (PEM) a probed server's chain must lead to for `certified` (pebble's issuing root).
  void certifyWith(std::string rootsPem);
  // Called with a name's fqdn and its DNS-01 values after each change of them, under the
  // service's lock (a test hands them to its DNS server here). Set before the first request.
  std::function<void(const std::string& fqdn, const std::vector<std::string>& values)> onChallenges;

 private:
  Answer serve(const Seen& s);
  connect::Reach reach(const std::string& ip, int port, const std::string& fqdn) const;
  mutable std::mutex mu_;
  std::string roots_;
  std::map<std::string, Holder> names_;
  std::unique_ptr<EnvVar> env_;
};

}  // namespace brindel::testsupport
