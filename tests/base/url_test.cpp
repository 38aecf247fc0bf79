/*
 * Checks the splitting, joining, escaping and resolving of URLs and their parts, in tables that
 * pair an input with its exact result or error text. Hosts and ports come first, then query
 * strings and paths, then whole URLs, a stricter host reading and relative references. Several
 * tests run both directions, so what one function writes the other must read back unchanged:
 * joinHostPort with splitHostPort, encodeQuery with parseQuery, parseURL with str(). Reading is
 * lenient in some functions and strict in others, and the tables fix which is which, so moving a
 * caller from one to another changes which inputs it accepts.
 */
#include <gtest/gtest.h>

#include "base/url.h"

using namespace brindel::base;

namespace {

// Gives empty text for success, so a table row with an empty err is one that must split.
std::string errorOf(const Result<HostPort>& r) { return r ? "" : r.error().message(); }

}  // namespace

// Colons inside brackets belong to the host; outside them exactly one is allowed. With "a:b:c"
// there is no telling where the host ends, so it is an error and not a guess. An empty host or an
// empty port is accepted.
TEST(Address, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"tracker.example:6969", "tracker.example", "6969", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":7575", "", "7575", ""},
      {"[::]:8080", "::", "8080", ""},
      {"h:", "h", "", ""},
      {"h:http", "h", "http", ""},  // the port is not checked here
      {"", "", "", "missing port in address"},
      {"1.2.3.4", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]x:80", "", "", "missing port in address"},
      {"a:b:c", "", "", "too many colons in address"},
      {"::1:80", "", "", "too many colons in address"},  // a bare IPv6 address is not split
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"[a[b]:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
      {"[a]:8]0", "", "", "unexpected ']' in address"},
  };
  for (auto& c : cases) {
    auto r = splitHostPort(c.in);
    EXPECT_EQ(errorOf(r), c.err) << c.in;
    // Host and port are compared only after a success; the rows that fail leave both fields empty
    // and are checked for the error kind instead.
    if (r) EXPECT_EQ(*r, (HostPort{c.host, c.port})) << c.in;
    else EXPECT_EQ(r.error().kind(), ErrorKind::Invalid);
  }
}

// A host with a colon in it gets brackets when joined, since without them the port could not be
// told apart when the text is split again.
TEST(Address, JoinSplitsBack) {
  struct Case {
    std::string host, port, joined, urlHostText;
  } cases[] = {
      {"h", "80", "h:80", "h"},
      {"1.2.3.4", "6881", "1.2.3.4:6881", "1.2.3.4"},
      {"::1", "80", "[::1]:80", "[::1]"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80", "[fe80::1%eth0]"},
      {"", "7575", ":7575", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(joinHostPort(c.host, c.port), c.joined);
    auto back = splitHostPort(c.joined);
    ASSERT_TRUE(back) << c.joined;
    EXPECT_EQ(*back, (HostPort{c.host, c.port}));
    // A URL's host text: the port only when there is one; read back by urlHostname and urlPort.
    EXPECT_EQ(urlHost(c.host, c.port), c.joined);
    // Without a port the colon goes as well, but an IPv6 host keeps its brackets.
    EXPECT_EQ(urlHost(c.host, ""), c.urlHostText);
    EXPECT_EQ(urlHostname(c.joined), c.host);
    EXPECT_EQ(urlPort(c.joined), c.port);
    EXPECT_EQ(urlPort(c.urlHostText), "");
  }
}

// Never fails: text that fits none of the known forms comes back whole. The port is dropped only
// where it is unmistakable, and the case of letters is kept.
TEST(Address, HostOfIsLenient) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[::1]:80", "::1"},
      {"[::1]", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"example.com:443", "example.com"},
      {"Example.com", "Example.com"},
      {"192.168.1.2", "192.168.1.2"},
      {"::1", "::1"},             // a bare IPv6 address keeps its last group
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[::1", "[::1"},           // not well formed: as it is
      {"[::1]junk", "[::1]junk"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(hostOf(c.in), c.want) << c.in;
}

// Only the bare address counts: brackets, a zone or a port make it something else, so callers have
// to strip those first.
TEST(Address, IPLiterals) {
  for (auto s : {"1.2.3.4", "::1", "fe80::1", "::ffff:10.0.0.1"}) EXPECT_TRUE(isIPAddress(s)) << s;
  for (auto s : {"", "nas", "1.2.3", "[::1]", "fe80::1%eth0", "1.2.3.4:80"}) EXPECT_FALSE(isIPAddress(s)) << s;
  EXPECT_FALSE(isIPAddress(std::string(100, '1')));
}

// A space becomes a plus sign, and a character outside ASCII is escaped byte by byte, so é gives
// two escapes. Decoding takes hex digits of either case.
TEST(Query, EscapingAndParsing) {
  EXPECT_EQ(escapeQuery("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
  EXPECT_EQ(unescapeQuery("a+b%2fc%2F%zz%4"), "a b/c/%zz%4");  // malformed escapes stay
  EXPECT_EQ(unescapeQuery("%41%"), "A%");

  // Pairs keep their order and repeated keys stay separate, which a map would lose. Empty pieces
  // between ampersands are dropped, but a key without a value and a value without a key both
  // count. Each piece is split at its first equals sign before decoding, so k%3D=%26 gives the key
  // "k=" and the value "&".
  QueryPairs want = {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}, {"", "v"}, {"k=", "&"}};
  EXPECT_EQ(parseQuery("a=1&&b=x+y&c&a=2&=v&k%3D=%26&"), want);
  EXPECT_EQ(parseQuery(""), QueryPairs{});
  EXPECT_EQ(parseQuery("x=a=b"), (QueryPairs{{"x", "a=b"}}));

  EXPECT_EQ(encodeQuery({{"app", "desktop"}, {"q", "a b+c"}}), "app=desktop&q=a+b%2Bc");
  EXPECT_EQ(parseQuery(encodeQuery(want)), (QueryPairs{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}, {"", "v"},
                                                        {"k=", "&"}}));
}

// A whole path keeps its slashes, while a single segment has them escaped, or a name containing
// one would turn into two segments.
TEST(Path, Escaping) {
  EXPECT_EQ(escapePath("/a b/ü?#%/x;y=1@z"), "/a%20b/%C3%BC%3F%23%25/x;y=1@z");
  EXPECT_EQ(escapePathSegment("a b/c?ü"), "a%20b%2Fc%3F%C3%BC");
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/a%2Fb", "/a/b"}, {"/a+b", "/a+b"}, {"/%C3%bc", "/ü"}, {"", ""},
      {"/%zz", std::nullopt}, {"/%4", std::nullopt}, {"%", std::nullopt},
  };
  // A plus sign stays a plus sign in a path, and one malformed escape refuses the whole text,
  // where unescapeQuery leaves it standing.
  for (auto& c : cases) EXPECT_EQ(unescapePath(c.in), c.want) << c.in;
}

TEST(Url, Parse) {
  struct Case {
    std::string in;
    std::string scheme, user, host, hostname, port, path, query, fragment, requestURI;
    // False only for a URL without "//", whose remainder is then all path, as in the mailto row.
    bool authority = true;
  } cases[] = {
      {"UDP://Tracker.Example:6969/announce?a=1&b=2", "udp", "", "Tracker.Example:6969", "Tracker.Example", "6969",
       "/announce", "a=1&b=2", "", "/announce?a=1&b=2"},
      {"http://u:pw@[fe80::1%25eth0]:8080/p%20q?x#frag", "http", "u:pw", "[fe80::1%25eth0]:8080", "fe80::1%25eth0",
       "8080", "/p%20q", "x", "frag", "/p%20q?x"},
      {"http://[::1]", "http", "", "[::1]", "::1", "", "", "", "", "/"},
      {"http://h?", "http", "", "h", "h", "", "", "", "", "/?"},
      {"http://h:/x", "http", "", "h:", "h", "", "/x", "", "", "/x"},
      {"http://a:b:80/", "http", "", "a:b:80", "a:b", "80", "/", "", "", "/"},  // the general reading
      {"mailto:x@y?s=1", "mailto", "", "", "", "", "x@y", "s=1", "", "x@y?s=1", false},
  };
  for (auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
    EXPECT_EQ(u->requestURI(), c.requestURI) << c.in;
    EXPECT_EQ(u->authority, c.authority) << c.in;
    // Written back, lower-cased scheme aside, the URL is what was read.
    EXPECT_EQ(u->str(), c.scheme + c.in.substr(c.scheme.size())) << c.in;
  }
}

// A scheme has to start with a letter, and whatever follows the host must be a colon and digits,
// so both the word "port" and a stray "x" are reported as an invalid port.
TEST(Url, ParseErrors) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"no scheme here", "missing protocol scheme"},
      {"::x", "missing protocol scheme"},
      {"1http://h", "missing protocol scheme"},
      {"http://h:port/", "invalid port \":port\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://h/a\nb", "invalid control character in URL"},
      {"http://h/\x7f", "invalid control character in URL"},
  };
  for (auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_FALSE(u) << c.in;
    EXPECT_EQ(u.error().message(), c.err) << c.in;
    EXPECT_EQ(u.error().kind(), ErrorKind::Invalid);
  }
}

// Stricter than parseURL, which accepts a:b:80 as a host: here that is refused, as are ports above
// 65535, ports padded with zeros, and zones.
TEST(Url, HostReading) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"x://nas", true},
      {"x://nas:7575/p", true},
      {"x://[fe80::1]:80", true},
      {"x://", true},  // an empty host is the caller's to refuse
      {"x://h:65535", true},
      {"x://h:65536", false},
      {"x://h:000080", false},
      {"x://[fe80::1%25eth0]", false},
      {"x://[nas]", false},
      {"x://a:b:80", false},
      {"x://a%20b", false},
      {"x://a b", false},
      {"x://a|b", false},
      {"x:nas", false},
      {"x://nas:port", false},
  };
  for (auto& c : cases) EXPECT_EQ(parseHostURL(c.in).has_value(), c.ok) << c.in;
}

// The last segment of the base, "d;p", is replaced by a relative path, and surplus ".." steps stop
// at the root. The base's query survives only when the reference has neither path nor query.
TEST(URL, ReferencesResolvedAsRFC3986Does) {
  auto base = parseURL("http://a/b/c/d;p?q").value();
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},          {"..", "http://a/b/"},          {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},       {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},    {"http://x/y", "http://x/y"},
  };
  for (const auto& c : cases) {
    auto ref = parseReference(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(resolveReference(base, *ref).str(), c.want) << c.ref;
  }
  // A text without a scheme is an error for parseURL and has to go through parseReference.
  EXPECT_FALSE(parseURL("g/h"));
  EXPECT_TRUE(parseReference("g/h"));
}
