// A small blocking HTTP client over libcurl: one exchange per call, bounded by a time
// limit and by a context, with a cap on the body it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace brindel::base {

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "200 OK", "404 Not Found"
  std::map<std::string, std::string> headers;  // names lower-cased; the last of a name wins
  std::string body;
};

// Which addresses of a host a request may dial.
enum class AddressFamily { Any, IPv4, IPv6 };

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // What errors name as the address instead of url (empty: url itself); set it when the URL
  // carries a secret or a query that must not reach a log.
  std::string shownURL;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // A body produced while it is sent, in place of body: bodyLength bytes (the Content-Length)
  // asked for piece by piece; the source fills at most max bytes and gives how many, 0 at
  // its end. Called on the calling thread, during httpDo only.
  std::function<size_t(char* out, size_t max)> bodySource;
  int64_t bodyLength = 0;
  // The answer's body is read to its end and dropped (maxBody does not apply).
  bool discardBody = false;
  // The whole exchange, connecting included; zero for no limit of its own.
  Duration timeout = std::chrono::seconds(30);
  // The exchange ends early when this context ends.
  Context ctx;
  // Bodies longer than this are an error of kind Invalid (or cut there, with cutBody).
  size_t maxBody = 16 << 20;
  bool cutBody = false;
  // Each connection (TCP and its TLS handshake) within this; zero for the client's default.
  Duration connectTimeout{};
  // Asked with the numeric address and port of every connection before it is opened,
  // redirects included, so that what a name resolves to is checked where it is dialled; an
  // error refuses the connection, and the exchange fails with that error behind the URL.
  // Called on the calling thread, during httpDo only.
  std::function<Result<void>(const std::string& ip, int port)> dialCheck;
  // Connections to this host (the host of the address being fetched, compared without regard
  // to case) skip dialCheck. Only with maxRedirects of 0 or more, which knows each hop's host;
  // otherwise every connection is checked.
  std::string trustedHost;
  // Only addresses of this family are dialled (a host without one fails to connect).
  AddressFamily family = AddressFamily::Any;
  // No proxy for any host, whatever the environment names.
  bool noProxy = false;
  // A PEM file of the certificate authorities that HTTPS servers are checked against, in
  // place of the system's (a local authority's own roots in tests).
  std::string caFile;
  // Every connection is a new one, closed after its exchange (no TLS session is resumed).
  bool noReuse = false;
  // A PEM text of the only certificate authorities HTTPS servers are checked against, in place
  // of the system's and of caFile (a provider's own root). The check stays the standard one:
  // the chain up to one of these roots and the URL's host as the certificate's name.
  std::string rootPEM;
  // TLS 1.2 or later only.
  bool tls12 = false;
  // Every connection goes to this numeric address and port ("10.0.0.5:1337",
  // "[fd00::5]:1337") whatever the URL's host, which still names the server for TLS (sent as
  // its name, checked in its certificate). dialCheck is asked with this address.
  std::string connectTo;
  // Each connection is carried by the caller instead of by TCP (through a tunnel, say): dial
  // gets connectTo's address and a connected stream socket whose other end is the client's
  // connection, owns the descriptor from then on (also when it fails), and carries its bytes
  // to and from that address itself, on threads of its own. Its error refuses the connection
  // and is the exchange's, behind the URL. Needs connectTo; dialCheck does not apply. Called
  // on a thread of the exchange, during httpDo only.
  std::function<Result<void>(const std::string& address, int fd)> dial;
  // -1: redirects to http and https are followed by the client, up to 10 (more is an error).
  // 0 or more: at most that many are followed and the next redirect answer is returned as it
  // stands; a redirect to any other scheme (a magnet link) is returned as it stands too, never
  // followed and never an error. Not with onHead or bodySink.
  int maxRedirects = -1;
  // A streamed answer: onHead is called once with the answer's status, status text and
  // headers before the first byte of its body (at the end of the exchange when the body is
  // empty); bodySink then gets the body chunk by chunk as it arrives instead of it being kept
  // (maxBody and cutBody do not apply, and the response's body stays empty). An error from
  // either ends the transfer at once, and httpDo returns that error as it is. Both are
  // called on the calling thread, during httpDo only; either may be left empty.
  std::function<Result<void>(const HttpResponse& head)> onHead;
  std::function<Result<void>(std::string_view chunk)> bodySink;
  // The most the client reads from the connection at once, and so the largest chunk given to
  // bodySink (curl takes 1 KiB to 10 MiB); zero for curl's default of 16 KiB. A long answer
  // read in larger pieces costs fewer reads and fewer calls of the sink.
  size_t readBuffer = 0;
};

// Runs one exchange. A failure of the exchange (no connection, a time-out, a cancelled
// context, a body over the cap) is an error; any HTTP status is a response.
Result<HttpResponse> httpDo(const HttpRequest& req);
Result<HttpResponse> httpGet(const std::string& url, Duration timeout, const Context& ctx = Context());

}  // namespace brindel::base
