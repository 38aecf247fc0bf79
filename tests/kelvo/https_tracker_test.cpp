// Announces over TLS to a tracker with a certificate made at test time.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include <boost/asio/ssl.hpp>

#include "kelvo/announcer.h"
#include "kelvo/trackermanager.h"
#include "support.h"

// Handed to the spawned program so that it runs with this process's environment.
extern char** environ;

namespace {

using namespace kelvotest;
using namespace kelvo;
namespace ssl = asio::ssl;

// Gives the program's exit status, or -1 if it could not be started or was ended by a signal. Exit
// statuses are never negative, so the two cannot be confused.
int runProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A TLS server answering every request with one bencoded tracker answer.
class FakeHTTPS {
 public:
  FakeHTTPS(const std::string& cert, const std::string& key)
      : ctx_(ssl::context::tls_server), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(cert);
    ctx_.use_private_key_file(key, ssl::context::pem);
    port_ = acc_.local_endpoint().port();
    // The first accept is queued before the thread starts, because run() returns at once when
    // there is no work. Each accept then queues the next, which keeps the loop going.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping first makes run() return although an accept is still pending; without it the join
  // would wait for ever.
  ~FakeHTTPS() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "https://localhost:" + std::to_string(port_) + "/announce"; }
  int served() const { return served_; }

 private:
  void accept() {
    acc_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      // The stream is shared by the handlers of its connection: each holds a copy, so it lives
      // until the last step has finished and then closes by itself.
      auto st = std::make_shared<ssl::stream<asio::ip::tcp::socket>>(std::move(s), ctx_);
      st->async_handshake(ssl::stream_base::server, [this, st](boost::system::error_code ec) {
        if (ec) return;
        auto buf = std::make_shared<asio::streambuf>();
        // The request is complete at the blank line, as an announce is a GET without a body.
        asio::async_read_until(*st, *buf, "\r\n\r\n", [this, st, buf](boost::system::error_code ec, size_t) {
          if (ec) return;
          ++served_;
          // The text must outlive this handler, since the write reads from it later; the
          // completion handler holds it until then.
          auto answer = std::make_shared<std::string>();
          *answer = httpAnswer(200, std::string("d8:intervali900e5:peers6:\x7f\x00\x00\x01\x1a\xe1", 31) + "e");
          asio::async_write(*st, asio::buffer(*answer), [st, answer](boost::system::error_code, size_t) {
            st->async_shutdown([st](boost::system::error_code) {});
          });
        });
      });
      accept();
    });
  }
  asio::io_context io_;
  ssl::context ctx_;
  asio::ip::tcp::acceptor acc_;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST(HTTPSTracker, CertificatesAreCheckedUnlessTurnedOff) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("kelvo-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The certificate is self-signed for localhost, the very name in the server's address, so the
  // check below fails for want of a trusted issuer and not for a wrong name. The key is left
  // unencrypted so that nothing asks for a passphrase.
  ASSERT_EQ(runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"}),
            0);
  FakeHTTPS srv(cert, key);
  IoThreads io;
  // Each call has its own manager, since whether certificates are checked is fixed when the
  // manager is made.
  auto announce = [&](bool insecure, const std::string& url) {
    TrackerManager tm(io.ex(), nullptr, 2s, insecure, kelvo::defaultNet(io.ex()));
    auto t = *tm.get(url, 3s, "", 1 << 20);
    auto r = run(io.ex(), t->announce(Context(), detail::AnnounceRequest{}));
    tm.close();
    return r;
  };
  auto checked = announce(false, srv.url());
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << checked.error().message();
  auto r = announce(true, srv.url());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->interval, 900s);
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_EQ(r->peers[0].string(), "127.0.0.1:6881");

  // A plain HTTP server behind an https address answers the TLS hello with an HTTP error.
  asio::io_context pio;
  asio::ip::tcp::acceptor pacc(pio, {asio::ip::make_address("127.0.0.1"), 0});
  // Serves a single connection: it reads part of the TLS hello and answers in plain HTTP, so the
  // handshake itself fails even with the certificate check turned off.
  std::thread plain([&] {
    boost::system::error_code ec;
    auto s = pacc.accept(ec);
    if (ec) return;
    std::array<char, 512> buf;
    s.read_some(asio::buffer(buf), ec);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")), ec);
    s.close(ec);
  });
  std::string url = "https://127.0.0.1:" + std::to_string(pacc.local_endpoint().port()) + "/announce";
  auto mixed = announce(true, url);
  // Joined before the assertions, because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  plain.join();
  ASSERT_FALSE(mixed);
  EXPECT_EQ(kelvo::makeAnnounceFailure(mixed.error(), url).message, "invalid server response")
      << mixed.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace
