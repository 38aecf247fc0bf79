// A small driver: full TLS handshakes per second on the remote-access listener (its
// certificate from the served-certificate lookup, read from the stored file) against
// `openssl s_server` with the same certificate and key, both driven by `openssl s_time -new
// -time 5` in the same run (aim: at least 0.8x s_server); and with 64 clients at once, the
// listener against the same server given one fixed certificate (aim: at least 0.95x: the
// lookup takes the read lock only). Prints the figures and both ratios.
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/server.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/remote/network.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/nginx.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFQDN = "homer.on.brindel.app";

// Handshakes per second that one `s_time -new -time 5` reached: its "N connections in T real
// seconds" line.
double sTime(int port, int seconds = 5) {
  std::string out = benchkit::shell("openssl s_time -new -time " + std::to_string(seconds) + " -connect 127.0.0.1:" +
                          std::to_string(port) + " 2>/dev/null");
  long n = 0;
  double secs = 0;
  for (size_t at = 0; (at = out.find(" connections in ", at)) != std::string::npos; ++at) {
    size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    long got = 0;
    double s = 0;
    if (std::sscanf(out.c_str() + start, "%ld connections in %lf real seconds", &got, &s) == 2) n = got, secs = s;
  }
  return secs > 0 ? n / secs : 0;
}

// The summed rate of clients s_time runs at once.
double together(int port, int clients) {
  std::vector<std::future<double>> runs;
  for (int i = 0; i < clients; ++i) runs.push_back(std::async(std::launch::async, [port] { return sTime(port); }));
  double sum = 0;
  for (auto& r : runs) sum += r.get();
  return sum;
}

bool accepting(int port) {
  return benchkit::shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " </dev/null 2>&1 | grep -c BEGIN")
      .starts_with("1");
}

}  // namespace

int main() {
  benchkit::NewApp holder("handshake-bench");
  auto& app = *holder.app;
  const fs::path dir = holder.dir, mk = dir / "mk";
  fs::create_directories(mk);
  const std::string crt = (mk / "c.pem").string(), key = (mk / "k.pem").string();
  benchkit::shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " + crt +
        " -days 90 -subj /CN=" + kFQDN + " -addext subjectAltName=DNS:" + kFQDN + ",DNS:*." + kFQDN + " 2>/dev/null");
  if (!fs::exists(crt)) {
    std::fprintf(stderr, "openssl made no certificate\n");
    return 1;
  }
  fs::create_directories(fs::path(app.cfg.dataDir) / "connect");
  benchkit::shell("cat " + crt + " " + key + " > " + (fs::path(app.cfg.dataDir) / "connect" / (std::string(kFQDN) + ".pem")).string());

  const int ours = testsupport::freePort(), fixed = testsupport::freePort(), theirs = testsupport::freePort();
  (void)db::setSetting(*app.db, "connect", base::Json{{"name", "homer"}, {"token", "bench"}, {"port", ours}});
  (void)db::setSetting(*app.db, "network", base::Json{{"tls", "connect"}});
  benchkit::Served served;
  served.start(app);
  if (auto s = server::net::start(app, server::holdRequests(app, server::handler(app))); !s) {
    std::fprintf(stderr, "not started: %s\n", s.error().message().c_str());
    return 1;
  }

  // The same server with one fixed certificate.
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  SSL_CTX_use_certificate_chain_file(tls->native_handle(), crt.c_str());
  SSL_CTX_use_PrivateKey_file(tls->native_handle(), key.c_str(), SSL_FILETYPE_PEM);
  http::ServerOptions opt;
  opt.baseContext = app.ctx;
  http::Server one(*app.io, server::handler(app), opt);
  if (auto l = one.listen(":" + std::to_string(fixed), tls); !l) {
    std::fprintf(stderr, "no fixed listener: %s\n", l.error().message().c_str());
    return 1;
  }
  std::thread oneServing([&] { (void)one.serve(); });

  pid_t sServer = ::fork();
  if (sServer == 0) {
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", std::to_string(theirs).c_str(), "-cert", crt.c_str(),
             "-key", key.c_str(), "-naccept", "1000000000", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100 && (!accepting(ours) || !accepting(theirs)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // A second of each first: the first handshakes of a fresh process are slower.
  for (int p : {ours, theirs, fixed}) (void)sTime(p, 1);
  const double a = sTime(ours), b = sTime(theirs), c = sTime(fixed);
  std::printf("full handshakes, one client: remote-access listener %.0f/s, openssl s_server %.0f/s, "
              "one fixed certificate %.0f/s\n", a, b, c);
  // Rounds taken in turn, the median of each side: the clients share the machine's cores with
  // the server, and one round alone swings by a fifth.
  std::vector<double> mine, theirsFixed;
  for (int round = 0; round < 3; ++round) {
    mine.push_back(together(ours, 64));
    theirsFixed.push_back(together(fixed, 64));
  }
  std::sort(mine.begin(), mine.end());
  std::sort(theirsFixed.begin(), theirsFixed.end());
  const double many = mine[1], manyFixed = theirsFixed[1];
  std::printf("full handshakes, 64 clients (median of 3 rounds): remote-access listener %.0f/s, one fixed certificate %.0f/s\n", many,
              manyFixed);
  if (b > 0) std::printf("ratio to s_server: %.2fx (aim: at least 0.8x)\n", a / b);
  if (manyFixed > 0) std::printf("ratio to one fixed certificate, 64 clients: %.2fx (aim: at least 0.95x)\n", many / manyFixed);

  ::kill(sServer, SIGTERM);
  ::waitpid(sServer, nullptr, 0);
  (void)one.shutdown(base::Duration::zero());
  oneServing.join();
  served.stop();
  return 0;
}
