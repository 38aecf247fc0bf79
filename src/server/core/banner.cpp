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
  console::Infof("{} · data {}\n{}", console::Bold("Brindel " + versionText()), app.Cfg.DataDir,
                 console::Dim("FFmpeg " + ff::Version(app.ctx) + " · " + ff::FFmpegPath(app.ctx)));
}

void logStorage(App& app) {
  std::vector<Store> stores = listStores(app).value_or(std::vector<Store>{});
  if (stores.empty()) {
    console::Infof("Stores: none yet");
  } else {
    int64_t free = 0;
    std::string rows;
    for (const Store& s : stores) {
      std::string state;
      if (!s.Enabled) {
        state = console::Dim("disabled");
      } else if (!s.Online) {
        state = console::Red("offline");
      } else if (::access(s.Path.c_str(), W_OK) != 0) {
        state = console::Red("not writable (its rights)");
      } else if (s.Full) {
        state = console::Yellow("full");
        if (s.MaxSize >= 1) state += console::Dim(" (at most " + console::Bytes(s.MaxSize) + ")");
      } else {
        state = console::Bytes(s.Free) + " free";
        if (s.Active) state += console::Dim(" · writing here");
        free += s.Free;
      }
      rows += (rows.empty() ? "" : "\n") + console::Row(s.Path, state);
    }
    console::Infof("Stores: {}, {} free\n{}", console::Plural(int64_t(stores.size()), "store", "stores"),
                   console::Bytes(free), rows);
  }

  std::vector<Source> sources = listSources(app).value_or(std::vector<Source>{});
  if (sources.empty()) return;
  std::string rows;
  for (const Source& s : sources) {
    std::string state;
    if (!s.Enabled) {
      state = console::Dim(s.Mode + " · disabled");
    } else if (s.Online) {
      state = s.Mode + console::Dim(s.LastScan == 0 ? " · not scanned yet" : " · " + console::Plural(s.Files, "file", "files"));
      if (s.ReadOnly > 0 || s.Unreadable > 0)
        state += " · " + console::Yellow(fmt::format("{} folders read-only, {} unreadable (their rights)", s.ReadOnly,
                                                     s.Unreadable));
    } else {
      state = s.Mode + " · " + console::Yellow("offline");
    }
    rows += (rows.empty() ? "" : "\n") + console::Row(s.Path, state);
  }
  console::Infof("Sources: {}\n{}", console::Plural(int64_t(sources.size()), "folder", "folders"), rows);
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
  for (const auto& [key, encoder] : sig.Encoders) names.insert(encoder);
  std::string out = "(";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += n;
  }
  return out + ")";
}

std::string workerSummary(const wproto::Hello& h) {
  std::vector<std::string> parts;
  if (!h.Name.empty()) parts.push_back(h.Name);
  if (h.Caps) {
    parts.push_back(h.Caps->OS + "/" + h.Caps->Arch);
    parts.push_back("FFmpeg " + h.Caps->FFmpeg);
    static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
        {"videotoolbox", "VideoToolbox"}, {"nvenc", "NVENC"}, {"qsv", "Quick Sync"}, {"amf", "AMF"}, {"vaapi", "VAAPI"}};
    for (auto [word, shown] : kFamilies)
      for (const auto& [name, works] : h.Caps->Encoders)
        if (works && name.find(word) != std::string::npos) {
          parts.emplace_back(shown);
          break;
        }
  }
  parts.push_back(console::Plural(h.Slots, "slot", "slots"));
  return "(" + base::join(parts, " · ") + ")";
}

std::string passDoneLine(App& app, const Job& job, const MediaRow& m, int pass, int passes, bool remote, int64_t now) {
  const int64_t elapsed = job.StartedAt > 0 ? std::max<int64_t>(now - job.StartedAt, 0) : 0;
  std::string line = fmt::format("Pass {}/{} of {} {} in {}", pass + 1, passes, mediaTag(app, m.ID),
                                 console::Green("done"), console::Duration(std::chrono::seconds(elapsed)));
  if (m.Duration > 0 && elapsed > 1)
    line += console::Dim(fmt::format(" ({:.1f}\u00d7 realtime)", m.Duration / static_cast<double>(elapsed)));
  if (remote) line += console::Dim(" · remote workers");
  if (pass == 0 && passes > 1)
    line += " · " + console::Green("now playable");
  else if (pass + 1 == passes)
    line += console::Dim(" · fully normalized");
  return line;
}

void logPassDone(App& app, const Job& job, const MediaRow& m, int pass, int passes, bool remote) {
  static const console::Logger log{"encode"};
  log.Infof("{}", passDoneLine(app, job, m, pass, passes, remote, jobNow(app)));
}

}  // namespace brindel::server
