/*
 * Runs the helpers that ACME tests talk to: shell commands, a small DNS responder and a pebble
 * process. FakeDNS binds a loopback socket in start() and answers from its own thread until the
 * destructor stops it; the TXT table is shared with that thread under a mutex. Pebble::start()
 * makes a certificate, writes the configuration, spawns the process and returns once the directory
 * answers over HTTPS. Its other methods build on the folder and ports chosen there, so they mean
 * something only after start().
 */
#include "support/acmeside.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/httpclient.h"
#include "base/text.h"
#include "lan/dns.h"
#include "support/eventually.h"
#include "support/nginx.h"

extern char** environ;

namespace brindel::testsupport {

std::pair<int, std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the command and returns a wait status, not the exit code: on Linux exit 3
  // arrives as 768. Death by a signal is reported as -1, like a failed popen.
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

namespace fs = std::filesystem;
namespace dns = lan::dns;

namespace {
// Stored names and asked names both go through here, so "Example.TEST." finds "example.test".
std::string canonical(std::string n) {
  n = base::toLower(n);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}
}  // namespace

FakeDNS::FakeDNS(std::set<std::string> names) {
  for (auto& n : names) names_.insert(canonical(n));
}

FakeDNS::~FakeDNS() {
  // The thread must be gone before the socket closes, since serve() polls fd_ without a lock.
  // Joining takes up to about 100 ms, the poll timeout.
  stop_ = true;
  if (th_.joinable()) th_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool FakeDNS::start() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is 0, so the kernel picks a free one, read back below. After a failed bind fd_
  // stays set and the destructor closes it.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when fd_ and port_ are final. Call start() once: assigning over a running
  // std::thread ends the program.
  th_ = std::thread([this] { serve(); });
  return true;
}

std::string FakeDNS::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeDNS::setTXT(const std::string& name, std::vector<std::string> values) {
  // Replaces the name's earlier values, possibly while serve() looks them up. names_ needs no lock
  // because it is fixed before the thread exists.
  std::lock_guard lk(mu_);
  txt_[canonical(name)] = std::move(values);
}

void FakeDNS::serve() {
  char buf[1500];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    auto q = dns::decode(std::string_view(buf, n));
    if (!q || q->response()) continue;
    dns::Message r;
    r.id = q->id;
    // 0x8400 marks an authoritative response, and the recursion-desired bit is copied from the
    // query: 0x0100 in gives 0x8500 out. The error code stays 0, so an unknown name or another
    // record type gets a successful reply without answers.
    r.flags = 0x8400 | (q->flags & 0x0100);
    r.questions = q->questions;
    for (const auto& question : q->questions) {
      const std::string name = canonical(question.name);
      if (question.type == dns::A && names_.contains(name)) {
        dns::Record rec;
        rec.name = question.name;
        rec.type = dns::A;
        rec.ttl = 1;
        rec.a[0] = 127, rec.a[3] = 1;
        r.answers.push_back(rec);
      } else if (question.type == dns::TXT) {
        std::lock_guard lk(mu_);
        if (auto it = txt_.find(name); it != txt_.end()) {
          dns::Record rec;
          rec.name = question.name;
          rec.type = dns::TXT;
          rec.ttl = 1;
          rec.txt = it->second;
          r.answers.push_back(rec);
        }
      }
    }
    const std::string out = dns::encode(r);
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

namespace {

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into args, which must stay unchanged until the spawn; the list ends with a
  // null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

Pebble::~Pebble() {
  // With pid 0, kill would signal the test's own process group. Waiting after SIGTERM reaps the
  // child.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Pebble::start(const std::string& dir, int httpPort, int tlsPort, const std::string& dnsAddr,
                   std::map<std::string, std::string> env) {
  if (!fs::exists("/usr/bin/pebble")) return false;
  dir_ = dir;
  fs::create_directories(dir);
  const std::string cert = dir + "/wfe.pem", key = dir + "/wfe.key";
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           key, "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
           "subjectAltName=IP:127.0.0.1,DNS:localhost"}) != 0)
    return false;
  port_ = freePort();
  mgmt_ = freePort();
  const std::string config = dir + "/pebble.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // pebble reads it.
  std::ofstream(config) << R"({"pebble":{"listenAddress":"127.0.0.1:)" << port_
                        << R"(","managementListenAddress":"127.0.0.1:)" << mgmt_ << R"(","certificate":")" << cert
                        << R"(","privateKey":")" << key << R"(","httpPort":)" << httpPort << R"(,"tlsPort":)" << tlsPort
                        << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  // emplace leaves a value the caller already gave for this variable in place.
  env.emplace("PEBBLE_VA_NOSLEEP", "1");
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Taken only once envs is complete, as growing the vector could move the strings.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"/usr/bin/pebble", "-config", config, "-dnsserver", dnsAddr};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string logFile = dir + "/pebble.log";
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Runs in the child after the open above, so stderr joins stdout in the log; the other way round
  // it would go to the inherited stdout.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // A failed spawn leaves pid_ unspecified, and the destructor must not signal it.
    pid_ = 0;
    return false;
  }
  // A successful spawn does not mean that pebble listens yet. If it never answers, the process
  // still runs until the destructor ends it.
  return eventually([&] {
    base::HttpRequest r;
    r.url = directory();
    r.caFile = caFile();
    r.timeout = std::chrono::seconds(2);
    auto res = base::httpDo(r);
    return res && res->status == 200;
  });
}

std::string Pebble::directory() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }
std::string Pebble::caFile() const { return dir_ + "/wfe.pem"; }

std::string Pebble::log() const {
  std::ifstream in(dir_ + "/pebble.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Pebble::issuingRoot() const {
  base::HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(mgmt_) + "/roots/0";
  // The management port uses the listener certificate too, so the same root applies. Any failure
  // yields an empty string.
  r.caFile = caFile();
  auto res = base::httpDo(r);
  return res && res->status == 200 ? res->body : "";
}

}  // namespace brindel::testsupport
