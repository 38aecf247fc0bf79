/*
 * Turns route patterns into paths through a tree of segments and walks request paths down the same
 * tree. Registration creates the nodes a pattern passes and stores the route at its last node, by
 * method. Matching splits the request's path the same way and backtracks from literal children to
 * wildcards to rest routes. Serving first redirects unclean paths, then runs the matched handler
 * or writes 404 or 405 itself. Nothing here takes a lock, so registration has to be finished
 * before several threads serve requests.
 */
#include "http/mux.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include <boost/container/small_vector.hpp>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/url.h"

namespace brindel::http {

using base::ErrorKind;
using base::fail;
using base::failf;

// Wildcard names belong to the route and not to the tree, since routes with different names share
// nodes: "GET /a/{x}" and "POST /a/{y}" both end at the same wild node.
struct Route {
  std::string pattern;
  Handler handler;
  std::vector<std::string> names;  // names of the route's {name} wildcards, in order
  std::string restName;            // name of its final {name...}, if any
};

struct Mux::Node {
  // Keys are decoded segment text, so a pattern and a request meet here even when only one of them
  // percent-encoded a character. The transparent comparator lets find look up a string_view
  // without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> wild;       // {name}, whatever the name
  // Routes ending here, by method ("" for any method).
  std::map<std::string, Route, std::less<>> routes;
  // Routes whose last segment is {name...} (or a trailing slash): they match here and below.
  std::map<std::string, Route, std::less<>> rest;
};

namespace {

// A path's segments and a match's wildcard values live on the stack for the usual few.
using Segments = boost::container::small_vector<std::string_view, 8>;
using Values = boost::container::small_vector<std::string, 4>;

// The segments are views into path, which has to outlive them. An empty last segment marks a
// trailing slash: "/a/b/" gives "a", "b", "" and "/" gives one empty segment. A path without a
// leading slash gives none, which match answers with 404.
Segments segmentsOf(std::string_view path) {
  Segments segs;
  if (path.empty() || path[0] != '/') return segs;
  size_t i = 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      segs.push_back(path.substr(i));
      break;
    }
    segs.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return segs;
}

struct Found {
  const Route* route = nullptr;
  Values values;
  std::optional<std::string> rest;
};

// A method's route at a node: the exact method, then GET for HEAD, then any method.
const Route* pick(const std::map<std::string, Route, std::less<>>& m, std::string_view method) {
  if (auto it = m.find(method); it != m.end()) return &it->second;
  if (method == "HEAD")
    if (auto it = m.find("GET"); it != m.end()) return &it->second;
  if (auto it = m.find(""); it != m.end()) return &it->second;
  return nullptr;
}

void addMethods(const std::map<std::string, Route, std::less<>>& m, std::set<std::string>& allow) {
  for (const auto& [k, v] : m) {
    if (k.empty()) continue;
    allow.insert(k);
    if (k == "GET") allow.insert("HEAD");
  }
}

// Depth-first in order of specificity; the first route found for the method wins.
// Methods of routes matching the path under other methods are gathered for 405.
bool find(const Mux::Node& n, const Segments& segs, size_t i, std::string_view method, Values& vals, Found& out,
          std::set<std::string>& allow) {
  // A path that ends here tries the exact routes first, then falls through to the rest routes
  // below, so "/files" also reaches a route for "/files/".
  if (i == segs.size()) {
    if (!n.routes.empty()) {
      if (auto* r = pick(n.routes, method)) {
        out.route = r;
        out.values = std::move(vals);  // a success returns at once: nothing is popped after it
        return true;
      }
      addMethods(n.routes, allow);
    }
  } else {
    const std::string_view seg = segs[i];
    std::string decoded;
    std::string_view dec = seg;
    // Decoding comes after the split, so an encoded slash stays inside its segment. decoded owns
    // the text that dec then views; a segment that does not decode is compared as written.
    if (seg.find('%') != std::string_view::npos)
      if (auto d = unescapePath(seg)) dec = decoded = std::move(*d);
    if (auto it = n.literal.find(dec); it != n.literal.end())
      if (find(*it->second, segs, i + 1, method, vals, out, allow)) return true;
    // An empty segment never fills a {name}: "/jobs/" does not match "/jobs/{id}".
    if (n.wild && !dec.empty()) {
      vals.emplace_back(dec);
      if (find(*n.wild, segs, i + 1, method, vals, out, allow)) return true;
      vals.pop_back();
    }
  }
  // Reached when nothing deeper took the request, so as the recursion unwinds the nearest folder's
  // rest routes are tried before those of the folders above it.
  if (!n.rest.empty()) {
    if (auto* r = pick(n.rest, method)) {
      std::string restText;
      // With no segments left the rest is empty text. The empty segment of a trailing slash is
      // kept: "b", "" gives "b/".
      for (size_t k = i; k < segs.size(); ++k) {
        if (k > i) restText += '/';
        restText += unescapePath(segs[k]).value_or(std::string(segs[k]));
      }
      out.route = r;
      out.values = std::move(vals);
      out.rest = std::move(restText);
      return true;
    }
    addMethods(n.rest, allow);
  }
  return false;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!(c >= 'A' && c <= 'Z') && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 1; i < p.size();) {
    // npos becomes p.size(), so the last segment ends with the text. After a trailing slash i
    // already equals p.size() and the loop stops, which is why "/a/" counts as clean.
    size_t j = std::min(p.find('/', i), p.size());
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string cleanPath(std::string_view p) {
  // Holds views of the kept segments. "/a/b/../c//" pushes a and b, drops b, pushes c and gives
  // "/a/c/"; a ".." with nothing left to drop is ignored, so the result never climbs above the
  // root.
  std::vector<std::string_view> stack;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!seg.empty() && seg != ".") {
      stack.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < stack.size(); ++k) {
    if (k) out += '/';
    out.append(stack[k]);
  }
  if (!p.empty() && p.back() == '/' && out != "/") out += '/';
  return out;
}

Mux::Mux() : root_(std::make_unique<Node>()) {}
Mux::~Mux() = default;

Result<void> Mux::handle(std::string_view pattern, Handler h) {
  std::string method;
  std::string_view path = pattern;
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    method = std::string(pattern.substr(0, sp));
    path = base::trimSpace(pattern.substr(sp + 1));
    if (!validMethod(method)) return failf(ErrorKind::Invalid, "route {}: bad method", base::quote(pattern));
  }
  if (path.empty() || path[0] != '/') return failf(ErrorKind::Invalid, "route {}: the path must begin with /", base::quote(pattern));
  auto segs = segmentsOf(path);
  Node* n = root_.get();
  std::set<std::string> names;
  bool isRest = false;
  std::string restName;
  std::vector<std::string> wnames;
  for (size_t i = 0; i < segs.size(); ++i) {
    auto s = segs[i];
    bool last = i + 1 == segs.size();
    // The i > 0 test keeps the pattern "/" an exact route: its single empty segment becomes a
    // literal child and matches only the path "/".
    if (last && s.empty() && i > 0) {
      isRest = true;  // a trailing slash: this folder and everything below
      break;
    }
    if (s.starts_with("{") && s.ends_with("}")) {
      std::string_view name = s.substr(1, s.size() - 2);
      bool multi = name.ends_with("...");
      if (multi) name.remove_suffix(3);
      if (name.empty() || name.find_first_of("{}/") != std::string_view::npos)
        return failf(ErrorKind::Invalid, "route {}: bad wildcard {}", base::quote(pattern), s);
      if (!names.insert(std::string(name)).second)
        return failf(ErrorKind::Invalid, "route {}: wildcard {} used twice", base::quote(pattern), name);
      if (multi) {
        if (!last) return failf(ErrorKind::Invalid, "route {}: {} must be the last segment", base::quote(pattern), s);
        isRest = true;
        restName = std::string(name);
        break;
      }
      if (!n->wild) n->wild = std::make_unique<Node>();
      wnames.emplace_back(name);
      n = n->wild.get();
      continue;
    }
    if (s.find_first_of("{}") != std::string_view::npos)
      return failf(ErrorKind::Invalid, "route {}: bad segment {}", base::quote(pattern), s);
    auto key = unescapePath(s).value_or(std::string(s));
    auto& child = n->literal[key];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  auto& table = isRest ? n->rest : n->routes;
  // The key is the method at this node, so patterns that differ only in wildcard names collide,
  // and so do "/files/" and "/files/{p...}", which share one rest table.
  if (table.contains(method)) return failf(ErrorKind::Exists, "route {}: registered twice", base::quote(pattern));
  table[method] = Route{std::string(pattern), std::move(h), std::move(wnames), std::move(restName)};
  patterns_.emplace_back(pattern);
  return {};
}

void Mux::route(std::string_view pattern, Handler h) {
  if (auto r = handle(pattern, std::move(h)); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
}

Mux::Match Mux::match(Request& r) const {
  Match m;
  auto segs = segmentsOf(r.rawPath.empty() ? r.path : r.rawPath);
  if (segs.empty()) {
    m.status = 404;
    return m;
  }
  Values vals;
  Found f;
  std::set<std::string> allow;
  if (find(*root_, segs, 0, r.method, vals, f, allow)) {
    // Points into the Mux's tree, as pattern does: map elements do not move when others are added,
    // but the Match must not outlive the Mux.
    m.handler = &f.route->handler;
    m.pattern = f.route->pattern;
    for (size_t i = 0; i < f.values.size() && i < f.route->names.size(); ++i)
      r.setPathValue(f.route->names[i], std::move(f.values[i]));
    if (f.rest && !f.route->restName.empty()) r.setPathValue(f.route->restName, *f.rest);
    r.pattern = m.pattern;
    return m;
  }
  // A non-empty allow means the path matched routes for other methods only. The set keeps the list
  // sorted and without duplicates.
  if (!allow.empty()) {
    m.status = 405;
    std::vector<std::string> list(allow.begin(), allow.end());
    m.allow = base::join(list, ", ");
  } else {
    m.status = 404;
  }
  return m;
}

void Mux::serve(ResponseWriter& w, Request& r) const {
  // Paths with dot segments or repeated slashes are sent to their clean form, so that
  // no wildcard ever holds "." or "..".
  if (r.method != "CONNECT") {
    if (!isCleanPath(r.path)) {
      auto clean = cleanPath(r.path);
      std::string loc = base::escapePath(clean);
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      w.header().set("Location", loc);
      writeText(w, 301, "Moved Permanently\n");
      return;
    }
  }
  auto m = match(r);
  if (m.handler) {
    (*m.handler)(w, r);
    return;
  }
  if (m.status == 405) {
    w.header().set("Allow", m.allow);
    writeText(w, 405, "Method Not Allowed\n");
    return;
  }
  writeText(w, 404, "404 page not found\n");
}

// The returned handler holds a plain pointer to this Mux, which has to outlive it.
Handler Mux::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

}  // namespace brindel::http
