// The other side of the ACME tests, on loopback only: a DNS server (UDP on 127.0.0.1) that
// answers A 127.0.0.1 for its names and TXT records from a table, and Debian's pebble as the
// certificate authority, with its listener's certificate made at test time. Absent
// (start() false) when this machine has no pebble or openssl.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brindel::testsupport {

// A shell command line's exit status and its output, stderr included: curl and openssl against
// the certificate the server serves.
std::pair<int, std::string> shell(const std::string& cmd);

class FakeDNS {
 public:
  // Answers A 127.0.0.1 for these names (any case, with or without the final dot).
  explicit FakeDNS(std::set<std::string> names);
  ~FakeDNS();
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;
  bool start();
  std::string addr() const;  // "127.0.0.1:port"
  // TXT answers by name (for DNS-01).
  void setTXT(const std::string& name, std::vector<std::string> values);

 private:
  void serve();
  std::set<std::string> names_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> txt_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

class Pebble {
 public:
  Pebble() = default;
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;
  // Starts pebble in dir, validating HTTP-01 on httpPort and TLS-ALPN-01 on tlsPort of the
  // names dns resolves; env is added to pebble's environment (PEBBLE_VA_NOSLEEP=1 always).
  bool start(const std::string& dir, int httpPort, int tlsPort, const std::string& dns,
             std::map<std::string, std::string> env = {});
  std::string directory() const;  // the ACME directory's address
  std::string caFile() const;     // the roots of pebble's own listeners
  // The root that pebble signs certificates with, read from its management port (PEM).
  std::string issuingRoot() const;
  // What pebble wrote so far.
  std::string log() const;

 private:
  pid_t pid_ = 0;
  std::string dir_;
  int port_ = 0, mgmt_ = 0;
};

}  // namespace brindel::testsupport
