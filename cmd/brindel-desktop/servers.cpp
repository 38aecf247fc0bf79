// Servers elsewhere: the addresses a typed text stands for, the status probe, the naming
// service's record of a name, the identity proof, connecting, and the saved list.
#include <algorithm>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/url.h"
#include "desktop.h"

namespace brindel::desktop {

using base::Error;
using base::ErrorKind;

namespace servers_detail {

// The leading dot makes the match fall on a whole label: with a zone "z.net", "a.z.net" ends with
// the suffix and "az.net" does not.
std::string zoneSuffix() { return "." + std::string(connect::kZone); }

std::string form(const std::string& scheme, const std::string& host, const std::string& port) {
  return scheme + "://" + base::urlHost(host, port);
}

}  // namespace servers_detail

// Gives the candidates in the order they should be tried, as reachable takes the first that
// answers and falls back to the first of the list. A typed path or query is dropped: only scheme,
// host and port go into the results.
Result<std::vector<std::string>> serverURLs(std::string_view typed) {
  using servers_detail::form;
  std::string text(base::trimSpace(typed));
  if (text.empty()) return base::fail(ErrorKind::Invalid, "no address");
  std::string scheme, rest;
  // An empty scheme means none was typed, which leaves the choice between http and https to the
  // cases below.
  if (auto p = text.find("://"); p != std::string::npos) {
    scheme = base::toLower(text.substr(0, p));
    rest = text.substr(p + 3);
  } else {
    rest = text;
  }
  // A page address on the service's own domain stands for the server it names. With a domain
  // "d.net", "d.net/Home/x" becomes the full host name of "home" over https, whatever scheme was
  // typed. With nothing after the slash the text goes on as an ordinary host.
  std::string prefix = std::string(connect::kDomain) + "/";
  if (base::toLower(rest).starts_with(prefix)) {
    std::string after = rest.substr(prefix.size());
    std::string name = base::toLower(after.substr(0, after.find('/')));
    if (!name.empty()) {
      rest = fqdn(name);
      scheme = "https";
    }
  }
  // The "x" scheme is there to give the parser a complete address; the scheme that counts is the
  // one taken off above.
  auto u = base::parseHostURL("x://" + rest);
  if (!u || u->host.empty() || (!scheme.empty() && scheme != "http" && scheme != "https"))
    return base::failf(ErrorKind::Invalid, "not an address: {}", rest);
  std::string host = base::toLower(u->hostname());
  std::string port = u->port();
  bool inZone = host.ends_with(servers_detail::zoneSuffix());
  bool local = base::isIPAddress(host) || host.find('.') == std::string::npos || host.ends_with(".local");
  std::vector<std::string> out;
  if (scheme == "http") {
    out = {form("http", host, port.empty() ? "7575" : port)};
  } else if (inZone && port.empty()) {
    out = {form("https", host, ""), form("https", host, "7576")};
  } else if (scheme == "https" || inZone) {
    out = {form("https", host, port)};
  } else if (!port.empty()) {
    out = {form("http", host, port), form("https", host, port)};
  } else if (validName(host)) {
    // A bare word may be a machine on the local network or a name at the service, so the local
    // address is tried first.
    out = {form("http", host, "7575"), form("https", fqdn(host), ""), form("https", fqdn(host), "7576")};
  } else if (local) {
    out = {form("http", host, "7575")};
  } else {
    // What is left is a public host name: "films.example.org" is tried over https, then over http
    // on 7575.
    out = {form("https", host, ""), form("http", host, "7575")};
  }
  return out;
}

std::pair<std::string, std::string> connectName(std::string_view url) {
  auto u = base::parseHostURL(url);
  if (!u) return {};
  std::string h = base::toLower(u->hostname());
  if (!h.empty() && h.back() == '.') h.pop_back();
  auto suffix = servers_detail::zoneSuffix();
  if (h.size() <= suffix.size() || !h.ends_with(suffix)) return {};
  std::string label = h.substr(0, h.size() - suffix.size());
  if (label.find('.') != std::string::npos || label.empty()) return {};
  return {label, u->port()};
}

// An empty result, as for an address that does not parse, makes provenAt ask for no proof.
std::string serverName(std::string_view url) {
  auto u = base::parseHostURL(url);
  if (!u) return "";
  return hostName(u->hostname());
}

std::string withAppDesktop(const std::string& url) {
  auto u = base::parseHostURL(url);
  if (!u) return url;
  auto q = base::parseQuery(u->rawQuery);
  std::erase_if(q, [](auto& p) { return p.first == "app"; });
  q.emplace_back("app", "desktop");
  // Sorted by name, as forms are written.
  std::stable_sort(q.begin(), q.end(), [](auto& a, auto& b) { return a.first < b.first; });
  u->rawQuery = base::encodeQuery(q);
  return u->str();
}

Result<base::HttpResponse> Desktop::fetch(const std::string& url, base::Duration timeout) {
  if (d_.get) return d_.get(url, timeout, ctx_);
  return base::httpGet(url, timeout, ctx_);
}

Result<std::string> Desktop::status(const std::string& url) {
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto r = fetch(base + "/api/status", std::chrono::seconds(3));
  if (!r) return base::fail(r.error());
  auto j = base::parseJSON(r->body);
  std::string name, version;
  if (j && j->is_object()) {
    base::readMember(*j, "name", name, base::Names::AnyCase);
    base::readMember(*j, "version", version, base::Names::AnyCase);
  }
  if (!j || !j->is_object() || version.empty()) return base::fail(ErrorKind::Invalid, "not an Brindel server");
  return name;
}

// Asks one address after the other, each with the three-second limit of status. When none answers,
// the first is returned, so the caller still has an address to show.
std::string Desktop::reachable(const std::vector<std::string>& urls) {
  for (auto& u : urls)
    if (status(u)) return u;
  return urls.empty() ? std::string() : urls.front();
}

// A failed request, another status than 200 and a body that is no object all become errUnlisted,
// which connect shows as "unchecked".
Result<Server> Desktop::connectServer(const std::string& name) {
  auto r = fetch(apiBase() + "/v1/servers/" + base::escapePathSegment(name), std::chrono::seconds(3));
  if (!r || r->status != 200) return base::fail(errUnlisted());
  auto j = base::parseJSON(r->body);
  if (!j || !j->is_object()) return base::fail(errUnlisted());
  Server rec;
  connect::fromJSON(*j, rec);
  return rec;
}

// An address outside the zone and a failed lookup both give an empty text, which connect reads as
// no other address to try.
std::string Desktop::lookup(const std::string& url) {
  auto name = connectName(url).first;
  if (name.empty()) return "";
  auto rec = connectServer(name);
  if (!rec) return "";
  return rec->url;
}

// provenAt can return a key together with errReinstalled; here an error wins and the key is
// dropped.
Result<std::string> Desktop::proven(const std::string& url) {
  if (!base::parseHostURL(url)) return base::failf(ErrorKind::Invalid, "not an address: {}", url);
  auto [key, err] = provenAt(url, serverName(url));
  if (err) return base::fail(*err);
  return key;
}

// Returns the key to save and an error. No key and no error means there was nothing to prove: the
// address has no name, or the service lists no key. A saved key goes before the service's record,
// so a changed record alone cannot replace the key this install knows.
std::pair<std::string, std::optional<Error>> Desktop::provenAt(const std::string& url, const std::string& name) {
  if (name.empty()) return {"", std::nullopt};
  std::string savedKey;
  {
    // The last saved entry with a key for this name wins. The lock ends with this block, before
    // the network calls.
    std::lock_guard lk(stateMu_);
    for (auto& s : live_.servers)
      if (!s.key.empty() && serverName(s.url) == name) savedKey = s.key;
  }
  std::string expected = savedKey;
  if (expected.empty()) {
    auto rec = connectServer(name);
    if (!rec) return {"", rec.error()};
    expected = rec->key;
  }
  if (expected.empty()) return {"", std::nullopt};
  if (!d_.identity.ask || !d_.identity.identify)
    return {"", Error(ErrorKind::Unsupported, "the identity proof is not available in this build")};
  // The five seconds are shared by ask and identify; connectServer has its own limit.
  auto [ctx, cancel] = base::withTimeout(ctx_, std::chrono::seconds(5));
  auto host = fqdn(name);
  auto asked = d_.identity.ask(ctx, url, host, expected);
  // The server proved another key than the saved one. It passes as reinstalled only if the
  // service's record says the proved key replaces the saved one. Without a saved key the expected
  // one came from that record, so there is nothing to compare.
  if (!asked && asked.error().is(errOther()) && !savedKey.empty()) {
    auto proved = d_.identity.identify(ctx, url, host);
    if (!proved) {
      cancel();
      return {"", proved.error()};
    }
    auto rec = connectServer(name);
    cancel();
    if (!rec) return {"", rec.error()};
    if (!proved->empty() && rec->replaces(*proved, savedKey)) return {*proved, errReinstalled()};
    return {"", errOther()};
  }
  cancel();
  if (!asked) return {expected, asked.error()};
  return {expected, std::nullopt};
}

void Desktop::connect(const std::string& url) {
  setView("connecting", url, "");
  std::string inUse = url;
  auto st = status(url);
  if (!st) {
    auto other = lookup(url);
    // inUse changes only once the other address has answered; otherwise the failure is shown for
    // the address asked for.
    if (!other.empty() && other != url) {
      if (auto st2 = status(other)) {
        inUse = other;
        st = st2;
      }
    }
  }
  std::optional<Error> err;
  std::string key;
  if (!st) {
    err = st.error();
  } else if (!base::parseHostURL(inUse)) {
    err = Error(ErrorKind::Invalid, "not an address: " + inUse);
  } else {
    std::tie(key, err) = provenAt(inUse, serverName(inUse));
  }
  bool reinstalled = false;
  // A reinstall is not a failure: the server is saved with its new key, but the user gets the
  // "reinstalled" view instead of being taken to it.
  if (err && err->is(errReinstalled())) {
    reinstalled = true;
    err.reset();
  }
  if (err) {
    std::string v = "unreachable";
    if (err->is(errOther())) v = "other";
    // Also "unchecked" while this build cannot check a proof at all.
    if (err->is(errUnlisted()) || err->kind() == ErrorKind::Unsupported) v = "unchecked";
    setView(v, inUse, "");
    show();
    return;
  }
  {
    // The lock covers keep alone, since fillTray takes stateMu_ again while it builds the menu.
    std::lock_guard lk(stateMu_);
    keep(url, inUse, *st, key);
  }
  saveSettings();
  fillTray();
  if (!reinstalled) {
    goTo(inUse);
    return;
  }
  setView("reinstalled", inUse, "");
  show();
}

// The caller must hold stateMu_. Entries match by either address or by the same name in the zone;
// the first match is updated in place and later ones are dropped.
void Desktop::keep(const std::string& asked, const std::string& inUse, const std::string& name,
                   const std::string& key) {
  auto inUseName = connectName(inUse).first;
  auto matches = [&](const std::string& a) {
    if (a == inUse || a == asked) return true;
    return !inUseName.empty() && connectName(a).first == inUseName;
  };
  auto& list = live_.servers;
  auto first = std::find_if(list.begin(), list.end(), [&](const Saved& s) { return matches(s.url); });
  size_t at;
  if (first == list.end()) {
    list.push_back(Saved{});
    at = list.size() - 1;
  } else {
    at = static_cast<size_t>(first - list.begin());
    // Entries up to "at" all stay, so the index remains right: with matches at 1 and 3 of four
    // entries, 0, 1 and 2 are kept.
    std::vector<Saved> kept;
    for (size_t i = 0; i < list.size(); ++i)
      if (i <= at || !matches(list[i].url)) kept.push_back(list[i]);
    list = std::move(kept);
  }
  list[at].url = inUse;
  list[at].name = name;
  if (matches(live_.shown)) live_.shown = inUse;
  // An empty key leaves a saved one alone. A new key goes to all entries of the name, as provenAt
  // may read it from any of them.
  if (!key.empty()) {
    list[at].key = key;
    auto n = serverName(inUse);
    if (!n.empty())
      for (auto& s : list)
        if (serverName(s.url) == n) s.key = key;
  }
}

// Compares the exact address, unlike keep, so another entry for the same server stays.
void Desktop::forget(const std::string& url) {
  {
    std::lock_guard lk(stateMu_);
    std::erase_if(live_.servers, [&](const Saved& s) { return s.url == url; });
    if (live_.shown == url) live_.shown.clear();
  }
  saveSettings();
  fillTray();
}

// Takes stateMu_ itself, so the caller must not hold it. An empty result means no address was
// found, and the tray then leaves out its copy item.
std::string Desktop::lanAddress() {
  std::string host, port;
  {
    std::lock_guard lk(stateMu_);
    host = hostOf(live_);
    port = portOf(live_);
  }
  // A server bound to one address (loop-back only, say) answers on that one alone.
  std::string a = host;
  if (a.empty()) {
    auto addrs = d_.addresses ? d_.addresses() : std::vector<std::string>{};
    if (addrs.empty()) return "";
    a = addrs.front();
  }
  return "http://" + base::joinHostPort(a, port);
}

}  // namespace brindel::desktop
