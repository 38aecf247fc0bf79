// The small HTTP client: statuses are answers, the limits are errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fdio.h"
#include "base/httpclient.h"
#include "base/url.h"
#include "kit.h"
#include "support/eventually.h"

namespace brindel::base {
namespace {

using desktop::testkit::FakeHTTP;

TEST(HttpClient, AnswersLimitsAndCancellation) {
  // Counts the requests that reached /slow, which lets the cancelling thread below wait for the
  // right moment. Declared before the server, so it outlives the handler that refers to it.
  std::atomic<int> slowAsked{0};
  FakeHTTP srv([&slowAsked](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/slow") {
      ++slowAsked;
      // Holds the answer back for up to five seconds, far beyond the 300 ms the first request
      // allows.
      r.ctx.waitFor(std::chrono::seconds(5));
      return;
    }
    if (r.path == "/big") {
      w.writeHeader(200);
      (void)w.write(std::string(5000, 'x'));
      return;
    }
    if (r.path == "/echo") {
      auto body = r.readAll(1 << 20);
      w.header().set("X-Method", r.method);
      w.writeHeader(201);
      (void)w.write(body ? *body : "");
      return;
    }
    http::writeText(w, 404, "404 page not found");
  });

  auto nf = httpGet(srv.base() + "/none", std::chrono::seconds(3));
  ASSERT_TRUE(nf.has_value());
  // A 404 is an answer like any other and comes as a value. Only an exchange that brought no
  // complete answer is an error.
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->statusText, "404 Not Found");
  // Header names are lower-cased as they come in, so look them up that way: the X-Method set by
  // the handler is read as "x-method" below.
  EXPECT_EQ(nf->headers["content-type"], "text/plain; charset=utf-8");

  HttpRequest post;
  post.method = "POST";
  post.url = srv.base() + "/echo";
  post.body = "{\"a\":1}";
  post.headers = {"Content-Type: application/json"};
  auto e = httpDo(post);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->status, 201);
  EXPECT_EQ(e->body, "{\"a\":1}");
  EXPECT_EQ(e->headers["x-method"], "POST");

  HttpRequest big;
  big.url = srv.base() + "/big";
  // The handler sends 5000 bytes, over this limit. The result is an error, not a body cut off at
  // 4096.
  big.maxBody = 4096;
  auto b = httpDo(big);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), ErrorKind::Invalid);

  auto start = std::chrono::steady_clock::now();
  auto slow = httpGet(srv.base() + "/slow", std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind(), ErrorKind::Deadline);
  // Less than the five seconds the handler holds on, so it was the client's own deadline that
  // ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  auto [ctx, cancel] = withCancel(background());
  // Cancelled once the request has reached the server and waits for its answer.
  std::thread t([&slowAsked, c = cancel] {
    // Two, because the request that ran into its deadline was the first to be counted.
    brindel::testsupport::eventually([&] { return slowAsked.load() == 2; });
    c();
  });
  start = std::chrono::steady_clock::now();
  // With thirty seconds allowed, the deadline cannot be what ends this one. The bound of three
  // seconds below also rules out the handler's late answer.
  auto cancelled = httpGet(srv.base() + "/slow", std::chrono::seconds(30), ctx);
  t.join();
  ASSERT_FALSE(cancelled.has_value());
  // Kept apart from Deadline, so a caller can tell being called off from a server that is too
  // slow.
  EXPECT_TRUE(cancelled.error().is(ErrorKind::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A port nobody listens on: the refused connection counts as IO, unlike the two kinds above.
  auto refused = httpGet("http://127.0.0.1:" + std::to_string(desktop::testkit::freePort()), std::chrono::seconds(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::IO);
  // Only web addresses are fetched.
  EXPECT_FALSE(httpGet("file:///etc/passwd", std::chrono::seconds(3)).has_value());

  // A slash or question mark inside a segment would otherwise change the path. Escaping goes by
  // UTF-8 byte, so ü becomes two: %C3%BC.
  EXPECT_EQ(escapePathSegment("a b/c?ü"), "a%20b%2Fc%3F%C3%BC");
}

}  // namespace
}  // namespace brindel::base

namespace brindel::base {
namespace {

TEST(HttpClient, RedirectsFollowedByHandStopAtTheLimitAndAtOtherSchemes) {
  std::string port;  // set once the server listens
  FakeHTTP srv([&port](http::ResponseWriter& w, http::Request& r) {
    if (r.path.starts_with("/r/")) {
      // The number in the path is how many redirects are still to come: /r/4 leads over 3, 2 and 1
      // to /r/0, which answers.
      int n = std::atoi(r.path.substr(3).c_str());
      if (n == 0) return http::writeText(w, 200, "end");
      w.header().set("Location", "/r/" + std::to_string(n - 1));
      return http::writeText(w, 302, "");
    }
    if (r.path == "/magnet") {
      w.header().set("Location", "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567");
      return http::writeText(w, 302, "");
    }
    if (r.path == "/elsewhere") {
      w.header().set("Location", "http://localhost:" + port + "/r/0");
      return http::writeText(w, 302, "");
    }
    http::writeText(w, 404, "404 page not found");
  });
  // The handler holds a reference to this string, so it must be set before the first request is
  // sent.
  port = std::to_string(srv.port());
  auto get = [&](const std::string& path, int limit) {
    HttpRequest req;
    req.url = srv.base() + path;
    req.maxRedirects = limit;
    return httpDo(req);
  };
  auto four = get("/r/4", 4);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->status, 200);
  EXPECT_EQ(four->body, "end");
  auto five = get("/r/5", 4);  // the fifth redirect is the answer, no error
  ASSERT_TRUE(five);
  EXPECT_EQ(five->status, 302);
  // From /r/5 four redirects are followed, to 4, 3, 2 and 1. The answer of /r/1 is then handed
  // back as it is, with the next step, /r/0, in its Location.
  EXPECT_EQ(five->headers["location"], "/r/0");
  // With -1 the limit of four does not apply, and the same path is followed to its end.
  auto byClient = get("/r/5", -1);
  ASSERT_TRUE(byClient);
  EXPECT_EQ(byClient->status, 200);
  auto magnet = get("/magnet", 4);
  ASSERT_TRUE(magnet);
  // A Location with a scheme that is not a web address is not followed, even with redirects left.
  // The caller gets the 302 and can read the link from it.
  EXPECT_EQ(magnet->status, 302);
  EXPECT_TRUE(magnet->headers["location"].starts_with("magnet:"));
  // The trusted host skips the dial check; the redirect to another name of it does not.
  srv.clearLog();
  HttpRequest guarded;
  guarded.url = srv.base() + "/elsewhere";
  guarded.maxRedirects = 4;
  guarded.trustedHost = "127.0.0.1";
  // The check is made when connecting, so a connection left open by the requests above must not be
  // used again here.
  guarded.noReuse = true;
  std::vector<std::string> checked;
  guarded.dialCheck = [&](const std::string& ip, int) -> Result<void> {
    checked.push_back(ip);
    return fail(ErrorKind::Denied, ip + ": refused");
  };
  auto refused = httpDo(guarded);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(": refused"), std::string::npos) << refused.error().message();
  EXPECT_EQ(srv.count("/elsewhere"), 1u);  // the trusted host was reached unchecked
  // Only asked to be non-empty, since localhost can stand for more than one address.
  EXPECT_FALSE(checked.empty());            // its other name was checked and refused
  // The refusal comes before anything is sent, so the redirect's target never sees a request.
  EXPECT_EQ(srv.count("/r/0"), 0u);
}

TEST(HttpClient, ConnectionsPinnedToAnAddressOrCarriedByTheCaller) {
  FakeHTTP srv([](http::ResponseWriter& w, http::Request& r) {
    (void)w.write(std::string(r.header("Host")) + " " + r.target);
  });
  // Pinned: the URL's host is never looked up; it is still the request's Host.
  HttpRequest pinned;
  // Names under .invalid never resolve, so an answer proves that the connection went to connectTo.
  // The handler echoes the Host and target it was given, which must still be those of the URL.
  pinned.url = "http://server.invalid:1337/addKey?pt=x";
  pinned.connectTo = "127.0.0.1:" + std::to_string(srv.port());
  pinned.timeout = std::chrono::seconds(5);
  auto a = httpDo(pinned);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->body, "server.invalid:1337 /addKey?pt=x");

  // Carried by the caller, asked with the pinned address: here a TCP connection to the fake and
  // a thread copying both ways. Its refusal is the exchange's error.
  std::vector<std::string> asked;
  std::vector<std::thread> relays;
  // The caller gets one end of a stream in place of a connection the client makes itself, and owns
  // it from then on: it is closed here on failure and by the relay thread otherwise.
  pinned.dial = [&](const std::string& address, int fd) -> Result<void> {
    asked.push_back(address);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(srv.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(tcp);
      ::close(fd);
      return fail(ErrorKind::IO, "no connection");
    }
    // Copying needs its own thread, because the request is only sent once this function has
    // returned. The descriptors are captured by value, as both are locals here.
    relays.emplace_back([fd, tcp] {
      char buf[4096];
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {tcp, POLLIN, 0}};
        // Five idle seconds end the relay, so the joins at the end of the test cannot hang.
        if (::poll(p, 2, 5000) <= 0) break;
        int from = p[0].revents ? fd : tcp, to = from == fd ? tcp : fd;
        ssize_t n = ::read(from, buf, sizeof buf);
        // The end of the stream on either side, or a failed write, closes both directions.
        if (n <= 0 || !sendAll(to, std::string_view(buf, size_t(n)))) break;
      }
      ::close(fd);
      ::close(tcp);
    });
    return {};
  };
  // Without this the second request could travel over the first one's connection, and the dial
  // function would be asked once instead of twice.
  pinned.noReuse = true;
  for (int i = 0; i < 2; ++i) {
    auto b = httpDo(pinned);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->body, "server.invalid:1337 /addKey?pt=x");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{pinned.connectTo, pinned.connectTo})) << "a new connection each time";
  pinned.dial = [](const std::string&, int fd) -> Result<void> {
    ::close(fd);
    return fail(ErrorKind::Denied, "the tunnel is down");
  };
  // Stands in for the real URL in messages. Here it leaves out the query, so the "pt" value does
  // not turn up in the error below.
  pinned.shownURL = "http://server.invalid:1337/addKey";
  auto refused = httpDo(pinned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "http://server.invalid:1337/addKey: the tunnel is down");
  // Destroying a thread that was not joined ends the whole program, so each relay is waited for.
  for (auto& t : relays) t.join();
}

}  // namespace
}  // namespace brindel::base
