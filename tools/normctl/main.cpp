// normctl — source analysis, video plans and video stages on one file, for tests and for
// anyone debugging an encode. Every command prints one JSON document on standard output;
// log lines and errors go to standard error.
//
//   normctl analyse <file>
//   normctl plan <file> [--profile <json|file|preset>] [--out <folder>] [options]
//   normctl video <file> --out <folder> [--profile <json|file|preset>] [options]
//   normctl pass <file> --work <folder> [--profile <json|file|preset>] [options]
//
// pass runs everything a pass makes beside its video (original tracks, audio, subtitles and
// chapters) in the work folder, resuming from its checkpoint; --pass picks the pass (0
// without it).
//
// Options: --caps <file> (a stored capabilities record; without one, every software encoder
// ffmpeg lists counts as working), --hwdecode <kind>, --pass <n> (one pass only), --lut
// <folder> (lookup tables; default <out>/luts), --describe (read the probe only, no frame
// measured).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "norm/analysis.h"
#include "norm/caps.h"
#include "norm/pass.h"
#include "norm/profile.h"
#include "norm/videoplan.h"
#include "norm/videorun.h"

using namespace brindel;
namespace fs = std::filesystem;
using base::Json;

namespace {

struct Options {
  std::string command, file, profile = "balanced", out, caps, hwdecode, lut, work;
  int pass = -1;
  bool describe = false;
};

int usage() {
  std::cerr << "usage: normctl analyse <file>\n"
               "       normctl plan <file> [--profile <json|file|preset>] [--out <folder>] [options]\n"
               "       normctl video <file> --out <folder> [--profile <json|file|preset>] [options]\n"
               "       normctl pass <file> --work <folder> [--profile <json|file|preset>] [options]\n"
               "options: --caps <file> --hwdecode <kind> --pass <n> --lut <folder> --describe\n";
  return 2;
}

int fail(const std::string& what) {
  std::cerr << "normctl: " << what << "\n";
  return 1;
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  Options o;
  o.command = argv[1];
  o.file = argv[2];
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--describe") {
      o.describe = true;
      continue;
    }
    if (!(v = value())) return std::nullopt;
    if (a == "--profile") o.profile = *v;
    else if (a == "--out") o.out = *v;
    else if (a == "--work") o.work = *v;
    else if (a == "--caps") o.caps = *v;
    else if (a == "--hwdecode") o.hwdecode = *v;
    else if (a == "--lut") o.lut = *v;
    else if (a == "--pass") o.pass = std::atoi(v->c_str());
    else return std::nullopt;
  }
  return o;
}

// A profile given as JSON text, as a file holding it, or by a preset's name.
base::Result<norm::Profile> profileOf(const std::string& spec) {
  for (auto& p : norm::presets())
    if (p.id == spec) return p.profile;
  std::string text = spec;
  if (!spec.starts_with("{")) {
    auto read = base::readFile(spec);
    if (!read) return base::fail("no preset or readable file named " + spec);
    text = std::move(*read);
  }
  return norm::parseProfile(text);
}

// The stored record, or one that takes every software encoder ffmpeg lists as working.
base::Result<norm::Capabilities> capsOf(const Options& o) {
  if (!o.caps.empty()) {
    auto read = base::readFile(o.caps);
    if (!read) return std::unexpected(read.error());
    return norm::parseCapabilities(*read);
  }
  norm::Capabilities c;
  c.ffmpeg = ff::version(base::background());
  c.scaler = "swscale";
  c.hwDecode = o.hwdecode;
  for (auto& e : norm::encoders()) {
    if (norm::isHardware(e.family) || !ff::hasEncoder(base::background(), e.name)) continue;
    c.encoders[e.name] = true;
    if (e.name != "libx264") c.encoders10[e.name] = true;
  }
  return c;
}

struct Source {
  ff::Probe probe;
  norm::Analysis analysis;
};

base::Result<Source> analyse(const Options& o) {
  auto probed = ff::probeFile(base::background(), o.file);
  if (!probed) return std::unexpected(probed.error());
  Source s{probed->probe, {}};
  auto a = o.describe ? norm::describe(s.probe) : norm::analyze(base::background(), o.file, s.probe);
  if (!a) return std::unexpected(a.error());
  s.analysis = *a;
  return s;
}

// ffmpeg's whole command line for a plan, as Run starts it.
std::string commandLine(const norm::Args& args) {
  std::vector<std::string> full = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  return ff::shellLine(ff::ffmpegPath(base::background()), full);
}

// The stages of one pass beside its video, with their progress on standard error.
int runPass(const Options& o, const Source& src, Json& doc) {
  if (o.work.empty()) return fail("pass needs --work <folder>");
  auto profile = profileOf(o.profile);
  if (!profile) return fail(profile.error().message());
  auto caps = capsOf(o);
  if (!caps) return fail(caps.error().message());
  norm::PassInput in;
  in.source = o.file;
  in.probe = src.probe;
  in.analysis = src.analysis;
  in.profile = *profile;
  in.pass = o.pass < 0 ? 0 : o.pass;
  in.caps = *caps;
  in.dir = o.work;
  in.progress = [](const std::string& stage, double f, double speed) {
    std::cerr << stage << " " << int(f * 100 + 0.5) << "%" << (speed > 0 ? " " + base::floatG(speed) + "x" : "")
              << "\n";
  };
  auto start = std::chrono::steady_clock::now();
  auto r = norm::runPass(base::background(), in);
  doc["pass"] = in.pass;
  doc["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r) doc["result"] = *r;
  else doc["error"] = r.error().message();
  std::cout << base::dumpJSONIndent(doc, "", "  ") << "\n";
  return r ? 0 : 1;
}

int run(const Options& o) {
  auto src = analyse(o);
  if (!src) return fail(src.error().message());
  Json doc = Json::object();
  doc["file"] = o.file;
  doc["analysis"] = src->analysis;
  if (o.command == "analyse" || o.command == "analyze") {
    std::cout << base::dumpJSONIndent(doc, "", "  ") << "\n";
    return 0;
  }
  if (o.command == "pass") return runPass(o, *src, doc);
  if (o.command != "plan" && o.command != "video") return usage();
  if (o.command == "video" && o.out.empty()) return fail("video needs --out <folder>");

  auto profile = profileOf(o.profile);
  if (!profile) return fail(profile.error().message());
  auto caps = capsOf(o);
  if (!caps) return fail(caps.error().message());
  std::string out = o.out;
  std::optional<fs::path> scratch;
  if (out.empty()) {
    scratch = fs::temp_directory_path() / ("normctl-" + std::to_string(::getpid()));
    out = scratch->string();
  }
  std::error_code ec;
  fs::create_directories(out, ec);
  std::string lut = o.lut.empty() ? (fs::path(out) / "luts").string() : o.lut;

  auto passes = norm::passes(*profile);
  Json list = Json::array();
  int status = 0;
  for (size_t n = 0; n < passes.size(); ++n) {
    if (o.pass >= 0 && size_t(o.pass) != n) continue;
    const auto& pass = passes[n];
    int64_t trick = pass.extras ? profile->trick : 0;
    auto plan = norm::planVideo(o.file, src->probe, src->analysis, pass.video, &*caps, profile->mode, lut, out, trick,
                                std::nullopt, {}, {}, o.hwdecode);
    Json p = Json::object();
    p["pass"] = int64_t(n);
    if (!plan) {
      p["error"] = plan.error().message();
      list.push_back(p);
      status = 1;
      continue;
    }
    p["targets"] = plan->targets;
    if (!plan->trickDir.empty()) p["trick_dir"] = plan->trickDir;
    if (o.command == "plan") {
      p["graph"] = plan->graph;
      p["args"] = plan->args;
      if (!plan->args.empty()) p["command"] = commandLine(plan->args);
      if (!plan->soft.empty()) p["soft"] = commandLine(plan->soft);
    } else {
      auto start = std::chrono::steady_clock::now();
      auto r = norm::runVideo(base::background(), *plan, {}, src->probe.duration());
      p["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!r) {
        p["error"] = r.error().message();
        status = 1;
      }
    }
    list.push_back(p);
  }
  doc["passes"] = list;
  std::cout << base::dumpJSONIndent(doc, "", "  ") << "\n";
  if (scratch) fs::remove_all(*scratch, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = parse(argc, argv);
  if (!o) return usage();
  // The tool runs outside any App: the programs on the PATH, as the check finds them.
  if (auto r = ff::Tools{}.locate(""); !r) return fail(r.error().message());
  return run(*o);
}
