// Fakes of the indexers a server asks, on 127.0.0.1: FakeTorznab (one Torznab API at /api:
// t=caps, search, tvsearch, movie and its feed, error elements, .torrent files it serves,
// redirects to magnet links, HTML pages) and FakeProwlarr (its indexer list and one Torznab
// API per indexer at /{id}/api). Answers are scripted through the FakeService underneath
// (svc): slow, failing and withheld answers included.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fakeservice.h"
#include "support/netns.h"

namespace brindel::testsupport {

// One item of a Torznab answer, written as the element list of a Torznab search answer.
struct TorznabEntry {
  std::string title;
  std::string guid;
  std::string link;       // <link>
  std::string enclosure;  // <enclosure url=…>
  std::string magnet;     // torznab:attr magneturl
  std::string infohash;   // torznab:attr infohash
  std::string size;       // <size>
  std::string seeders;    // torznab:attr seeders
  std::string peers;      // torznab:attr peers
  std::string extra;      // more elements, as written
};

inline std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string torznabItemXML(const TorznabEntry& e) {
  std::string x = "<item>";
  if (!e.title.empty()) x += "<title>" + xmlEscape(e.title) + "</title>";
  if (!e.guid.empty()) x += "<guid>" + xmlEscape(e.guid) + "</guid>";
  if (!e.link.empty()) x += "<link>" + xmlEscape(e.link) + "</link>";
  if (!e.size.empty()) x += "<size>" + e.size + "</size>";
  if (!e.enclosure.empty()) x += "<enclosure url=\"" + xmlEscape(e.enclosure) + "\" length=\"0\" type=\"application/x-bittorrent\"/>";
  auto attr = [&](const char* n, const std::string& v) {
    if (!v.empty()) x += std::string("<torznab:attr name=\"") + n + "\" value=\"" + xmlEscape(v) + "\"/>";
  };
  attr("magneturl", e.magnet);
  attr("infohash", e.infohash);
  attr("seeders", e.seeders);
  attr("peers", e.peers);
  x += e.extra + "</item>";
  return x;
}

// A search or feed answer holding the items.
inline std::string torznabRSS(const std::vector<TorznabEntry>& items) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\" xmlns:torznab=\"http://torznab.com/schemas/2015/feed\">"
      "<channel><title>fake</title>";
  for (const auto& e : items) x += torznabItemXML(e);
  return x + "</channel></rss>";
}

// A caps answer: search available, the TV and movie searches with these parameters ("" for a
// kind not available), categories 2000 (with 2010) and 5000 (with 5030).
inline std::string torznabCaps(const std::string& tvParams = "q,season,ep,tmdbid", const std::string& movieParams = "q,tmdbid,imdbid",
                               bool search = true) {
  std::string x = "<?xml version=\"1.0\"?><caps><limits max=\"100\" default=\"50\"/><searching>";
  x += std::string("<search available=\"") + (search ? "yes" : "no") + "\" supportedParams=\"q\"/>";
  if (!tvParams.empty()) x += "<tv-search available=\"yes\" supportedParams=\"" + tvParams + "\"/>";
  if (!movieParams.empty()) x += "<movie-search available=\"yes\" supportedParams=\"" + movieParams + "\"/>";
  x += "</searching><categories><category id=\"2000\" name=\"Movies\"><subcat id=\"2010\" name=\"Foreign\"/></category>"
       "<category id=\"5000\" name=\"TV\"><subcat id=\"5030\" name=\"SD\"/></category></categories></caps>";
  return x;
}

inline std::string torznabErrorXML(int code, const std::string& description) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><error code=\"" + std::to_string(code) + "\" description=\"" +
         xmlEscape(description) + "\"/>";
}

inline Answer xmlAnswer(std::string body, int status = 200) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.contentType = "application/rss+xml; charset=utf-8";
  return a;
}

// A small .torrent file made by transmission-create from a file of its own; empty when the
// tool is missing.
// The file holds `size` bytes of "x" (the default, a few pages, is no video to the acquisitions'
// judging of file lists; past 20 MiB it is one).
inline std::string makeTorrentFile(const std::string& name = "Film.2020.1080p.mkv", size_t size = 40000) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("brindel-torrent-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / name) << std::string(size, 'x'); }
  std::filesystem::path out = dir / (name + ".torrent");
  std::filesystem::remove(out);
  std::string log;
  runIn("", {"transmission-create", "-o", out.string(), (dir / name).string()}, &log);
  std::ifstream in(out, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return bytes.str();
}

class FakeTorznab {
 public:
  explicit FakeTorznab(base::Clock* clock = &base::realClock()) : svc(clock) {
    svc.on("GET /api", [this](const Seen& s) {
      std::string t = s.param("t").value_or("");
      std::lock_guard lk(mu_);
      if (!error_.empty()) return xmlAnswer(error_);
      if (t == "caps") return xmlAnswer(caps_);
      return xmlAnswer(torznabRSS(items_));
    });
    svc.on("GET /file/{name}", [this](const Seen& s) {
      Answer a;
      std::lock_guard lk(mu_);
      auto own = named_.find(s.var("name"));
      a.body = own != named_.end() ? own->second : torrent_;
      a.contentType = "application/x-bittorrent";
      return a;
    });
    svc.on("GET /magnet/{name}", [this](const Seen&) {
      Answer a = Answer::text(302, "");
      a.header("Location", redirectMagnet);
      return a;
    });
    svc.on("GET /page", Answer{200, {}, "<html><body>log in first</body></html>", "text/html"});
    svc.on("GET /missing", xmlAnswer(torznabErrorXML(300, "no such release"), 404));
  }

  // The Torznab address.
  std::string api() const { return svc.base() + "/api"; }
  void setCaps(std::string xml) {
    std::lock_guard lk(mu_);
    caps_ = std::move(xml);
  }
  void setItems(std::vector<TorznabEntry> items) {
    std::lock_guard lk(mu_);
    items_ = std::move(items);
  }
  // Every answer of the API an error element from now on; an empty code ends it.
  void failWith(int code, const std::string& description) {
    std::lock_guard lk(mu_);
    error_ = code ? torznabErrorXML(code, description) : "";
  }
  void serveTorrent(std::string bytes) {
    std::lock_guard lk(mu_);
    torrent_ = std::move(bytes);
  }
  // The .torrent file at /file/{name} for that name alone; every other name gets serveTorrent's.
  void serveTorrentAs(const std::string& name, std::string bytes) {
    std::lock_guard lk(mu_);
    named_[name] = std::move(bytes);
  }
  // The API requests with their parameters.
  std::vector<Seen> searches() const { return svc.requests("GET /api"); }

  FakeService svc;
  std::string redirectMagnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Redirected";

 private:
  std::mutex mu_;
  std::string caps_ = torznabCaps();
  std::vector<TorznabEntry> items_;
  std::string error_;
  std::string torrent_;
  std::map<std::string, std::string> named_;
};

// A Prowlarr: its indexer list at /api/v1/indexer (X-Api-Key checked against the key), and for
// each indexer id a Torznab API at /{id}/api answering caps (an id in failingCaps fails) and
// the items set for it.
class FakeProwlarr {
 public:
  explicit FakeProwlarr(std::string key, base::Clock* clock = &base::realClock()) : svc(clock), key_(std::move(key)) {
    svc.on("GET /api/v1/indexer", [this](const Seen& s) {
      if (s.header("X-Api-Key") != key_) return Answer::json(base::Json{{"error", "Unauthorized"}}, 401);
      std::lock_guard lk(mu_);
      return Answer::json(list_);
    });
    svc.on("GET /{id}/api", [this](const Seen& s) {
      std::lock_guard lk(mu_);
      int id = std::atoi(s.var("id").c_str());
      if (s.param("t").value_or("") == "caps") {
        if (failingCaps_.count(id)) return xmlAnswer(torznabErrorXML(100, "Invalid API Key"));
        return xmlAnswer(torznabCaps());
      }
      if (failingSearch_.count(id)) return xmlAnswer("", 500);
      return xmlAnswer(torznabRSS(items_[id]));
    });
  }
  void setList(base::Json list) {
    std::lock_guard lk(mu_);
    list_ = std::move(list);
  }
  void failCaps(int id) {
    std::lock_guard lk(mu_);
    failingCaps_.insert(id);
  }
  void failSearch(int id) {
    std::lock_guard lk(mu_);
    failingSearch_.insert(id);
  }
  void setItems(int id, std::vector<TorznabEntry> items) {
    std::lock_guard lk(mu_);
    items_[id] = std::move(items);
  }
  static base::Json entry(int id, const std::string& name, bool enable = true, const std::string& protocol = "torrent",
                          const std::string& language = "en-US") {
    return base::Json{{"id", id}, {"name", name}, {"enable", enable}, {"protocol", protocol}, {"language", language}};
  }

  FakeService svc;

 private:
  std::mutex mu_;
  std::string key_;
  base::Json list_ = base::Json::array();
  std::set<int> failingCaps_, failingSearch_;
  std::map<int, std::vector<TorznabEntry>> items_;
};

}  // namespace brindel::testsupport
