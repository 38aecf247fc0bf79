// A small driver: a 256 MiB file of the web folder (Config::devWeb) fetched by curl over the
// built-in HTTPS listener and from nginx serving the same file with the same certificate and
// TLS 1.3 cipher, in the same run (aim: at least 0.8x nginx's throughput); and the HTTP
// listener's redirects per second against nginx's `return 301` (aim: at least 0.5x), each
// asked on a new connection by four threads. The certificate is a self-signed one put into
// the manager's cache, so no authority is asked. Prints the figures and both ratios.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/nginx.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCipher = "TLS_AES_128_GCM_SHA256";

// The best of three fetches of the file, in MiB/s.
double fetchRate(int port, const std::string& cert) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string p = std::to_string(port);
    std::string out = benchkit::shell("curl -s -o /dev/null -w '%{speed_download}' --tlsv1.3 --tls13-ciphers " + std::string(kCipher) +
                            " --resolve media.test:" + p + ":127.0.0.1 --cacert " + cert + " https://media.test:" + p +
                            "/big.bin");
    best = std::max(best, std::atof(out.c_str()) / (1 << 20));
  }
  return best;
}

// Redirect answers per second: four threads, each request on a connection of its own.
double redirectRate(int port) {
  std::atomic<long> answered{0}, wrong{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      base::HttpRequest r;
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/a?b=1";
      r.maxRedirects = 0;
      r.noReuse = true;
      while (std::chrono::steady_clock::now() < until) {
        auto res = base::httpDo(r);
        if (res && res->status == 301)
          ++answered;
        else
          ++wrong;
      }
    });
  for (auto& t : ts) t.join();
  if (wrong) std::fprintf(stderr, "%ld redirects went wrong on port %d\n", wrong.load(), port);
  return answered / 3.0;
}

}  // namespace

int main() {
  benchkit::NewApp holder("https-bench");
  const fs::path dir = holder.dir;
  holder.app.reset();  // a server of our own below, with the web folder
  const fs::path web = dir / "web", data = dir / "data";
  fs::create_directories(web);
  fs::create_directories(data / "acme");
  std::ofstream(web / "index.html") << "<!doctype html><title>bench</title>\n";
  {
    std::ofstream big(web / "big.bin", std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);
    for (int i = 0; i < 256; ++i) {
      for (auto& w : block) w = rng();
      big.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  const std::string crt = (data / "acme" / "media.test.crt").string(), key = (data / "acme" / "media.test.key").string();
  benchkit::shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " + crt +
        " -days 90 -subj /CN=media.test -addext subjectAltName=DNS:media.test 2>/dev/null");
  if (!fs::exists(crt)) {
    std::fprintf(stderr, "openssl made no certificate\n");
    return 1;
  }

  server::Config cfg;
  cfg.dataDir = data.string();
  cfg.listen = "127.0.0.1:0";
  cfg.devWeb = web.string();
  auto made = server::makeNew(cfg);
  if (!made) {
    std::fprintf(stderr, "no server: %s\n", made.error().message().c_str());
    return 1;
  }
  auto& app = **made;
  app.detectCaps = nullptr;
  server::remote_detail::stateOf(app).acmeDirectory = "https://127.0.0.1:1/dir";
  benchkit::Served served;
  served.start(app);
  (void)server::net::start(app, server::holdRequests(app, server::handler(app)));
  const int httpsPort = testsupport::freePort(), httpPort = testsupport::freePort();
  server::net::Settings s;
  (void)server::net::fromJSON(base::Json{{"tls", "acme"}, {"domain", "media.test"}, {"accept_tos", true},
                                              {"https_addr", "127.0.0.1:" + std::to_string(httpsPort)},
                                              {"http_addr", "127.0.0.1:" + std::to_string(httpPort)}},
                                   s);
  if (auto r = server::net::save(app, s); !r) {
    std::fprintf(stderr, "not saved: %s\n", r.error().message().c_str());
    return 1;
  }
  for (int i = 0; i < 500 && !testsupport::probeStatus(httpPort, "/"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the manager reads its cache

  const int nginxTLS = testsupport::freePort(), nginxRedirect = testsupport::freePort();
  testsupport::NginxOptions opt;
  opt.http = "  server { listen 127.0.0.1:" + std::to_string(nginxTLS) + " ssl; server_name media.test; root " +
             web.string() + "; ssl_certificate " + crt + "; ssl_certificate_key " + key +
             "; ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites " + kCipher + "; }\n" +
             "  server { listen 127.0.0.1:" + std::to_string(nginxRedirect) +
             " backlog=4096; return 301 https://media.test$request_uri; }\n";
  testsupport::Nginx nginx;
  fs::create_directories(dir / "nginx");
  if (!nginx.start(dir / "nginx", web, "/index.html", opt)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  const double ours = fetchRate(httpsPort, crt), theirs = fetchRate(nginxTLS, crt);
  std::printf("256 MiB over TLS 1.3 (%s): built-in HTTPS %.0f MiB/s, nginx %.0f MiB/s\n", kCipher, ours, theirs);
  const double ourRedirects = redirectRate(httpPort), theirRedirects = redirectRate(nginxRedirect);
  std::printf("redirects on new connections, 4 threads: built-in HTTP %.0f/s, nginx %.0f/s\n", ourRedirects,
              theirRedirects);
  if (theirs > 0) std::printf("throughput ratio: %.2fx nginx (aim: at least 0.8x)\n", ours / theirs);
  if (theirRedirects > 0) std::printf("redirect ratio: %.2fx nginx (aim: at least 0.5x)\n", ourRedirects / theirRedirects);
  served.stop();
  return 0;
}
