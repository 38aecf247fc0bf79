#include "server/core/banner.h"

#include <unistd.h>

#include <set>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "console/console.h"
#include "ff/tools.h"
#include "server/core/app.h"
#include "server/core/version.h"
#include "server/jobs/model.h"
#include "server/library/sources.h"
#include "server/pipeline/media.h"
#include "server/library/stores.h"
#include "wproto/messages.h"

namespace brindel::server {

std::string versionText() { return kVersion; }

void logBanner(App& app) {
  console::infof("{} · data {}\n{}", console::bold("Brindel " + versionText()), app.cfg.dataDir,
                 console::dim("FFmpeg " + ff::version(app.ctx) + " · " + ff::ffmpegPath(app.ctx)));
}

void logStorage(App& app) {
  std::vector<Store> stores = listStores(app).value_or(std::vector<Store>{});
  if (stores.empty()) {
    console::infof("Stores: none yet");
  } else {
    int64_t free = 0;
    std::string rows;
    for (const Store& s : stores) {
      std::string state;
      if (!s.enabled) {
        state = console::dim("disabled");
      } else if (!s.online) {
        state = console::red("offline");
      } else if (::access(s.path.c_str(), W_OK) != 0) {
        state = console::red("not writable (its rights)");
      } else if (s.full) {
        state = console::yellow("full");
        if (s.maxSize >= 1) state += console::dim(" (at most " + console::bytes(s.maxSize) + ")");
      } else {
        state = console::bytes(s.free) + " free";
        if (s.active) state += console::dim(" · writing here");
        free += s.free;
      }
      rows += (rows.empty() ? "" : "\n") + console::row(s.path, state);
    }
    console::infof("Stores: {}, {} free\n{}", console::plural(int64_t(stores.size()), "store", "stores"),
                   console::bytes(free), rows);
  }

  std::vector<Source> sources = listSources(app).value_or(std::vector<Source>{});
  if (sources.empty()) return;
  std::string rows;
  for (const Source& s : sources) {
    std::string state;
    if (!s.enabled) {
      state = console::dim(s.mode + " · disabled");
    } else if (s.online) {
      state = s.mode + console::dim(s.lastScan == 0 ? " · not scanned yet" : " · " + console::plural(s.files, "file", "files"));
      if (s.readOnly > 0 || s.unreadable > 0)
        state += " · " + console::yellow(fmt::format("{} folders read-only, {} unreadable (their rights)", s.readOnly,
                                                     s.unreadable));
    } else {
      state = s.mode + " · " + console::yellow("offline");
    }
    rows += (rows.empty() ? "" : "\n") + console::row(s.path, state);
  }
  console::infof("Sources: {}\n{}", console::plural(int64_t(sources.size()), "folder", "folders"), rows);
}

std::string localURL(std::string_view listen) {
  auto hp = base::splitHostPort(listen);
  if (!hp) return "http://" + std::string(listen);
  if (hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::") hp->host = "localhost";
  return "http://" + base::joinHostPort(hp->host, hp->port);
}

std::string firstLine(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  size_t nl = t.find_first_of("\r\n");
  if (nl != std::string_view::npos) t = t.substr(0, nl);
  if (t.size() <= 240) return std::string(t);
  std::string_view cut = t.substr(0, 240);
  // Drop a character cut in two at the end.
  size_t end = cut.size();
  size_t i = 0;
  std::string out;
  while (i < end) {
    size_t start = i;
    char32_t r = base::decodeRune(cut, i);
    if (r == 0xFFFD && !(i - start == 3 && cut.substr(start, 3) == "\xEF\xBF\xBD")) continue;
    out.append(cut.substr(start, i - start));
  }
  return out + "…";
}

std::string sigLabel(const wproto::Signature& sig) {
  std::set<std::string> names;
  for (const auto& [key, encoder] : sig.encoders) names.insert(encoder);
  std::string out = "(";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += n;
  }
  return out + ")";
}

std::string workerSummary(const wproto::Hello& h) {
  std::vector<std::string> parts;
  if (!h.name.empty()) parts.push_back(h.name);
  if (h.caps) {
    parts.push_back(h.caps->os + "/" + h.caps->arch);
    parts.push_back("FFmpeg " + h.caps->ffmpeg);
    static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
        {"videotoolbox", "VideoToolbox"}, {"nvenc", "NVENC"}, {"qsv", "Quick Sync"}, {"amf", "AMF"}, {"vaapi", "VAAPI"}};
    for (auto [word, shown] : kFamilies)
      for (const auto& [name, works] : h.caps->encoders)
        if (works && name.find(word) != std::string::npos) {
          parts.emplace_back(shown);
          break;
        }
  }
  parts.push_back(console::plural(h.slots, "slot", "slots"));
  return "(" + base::join(parts, " · ") + ")";
}

std::string passDoneLine(App& app, const Job& job, const MediaRow& m, int pass, int passes, bool remote, int64_t now) {
  const int64_t elapsed = job.startedAt > 0 ? std::max<int64_t>(now - job.startedAt, 0) : 0;
  std::string line = fmt::format("Pass {}/{} of {} {} in {}", pass + 1, passes, mediaTag(app, m.id),
                                 console::green("done"), console::duration(std::chrono::seconds(elapsed)));
  if (m.duration > 0 && elapsed > 1)
    line += console::dim(fmt::format(" ({:.1f}\u00d7 realtime)", m.duration / static_cast<double>(elapsed)));
  if (remote) line += console::dim(" · remote workers");
  if (pass == 0 && passes > 1)
    line += " · " + console::green("now playable");
  else if (pass + 1 == passes)
    line += console::dim(" · fully normalized");
  return line;
}

void logPassDone(App& app, const Job& job, const MediaRow& m, int pass, int passes, bool remote) {
  static const console::Logger log{"encode"};
  log.infof("{}", passDoneLine(app, job, m, pass, passes, remote, jobNow(app)));
}

}  // namespace brindel::server
