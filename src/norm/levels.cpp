/*
 * Measures loudness by building one ffmpeg filter graph with a branch per requested track, letting
 * the filters print their readings to text files and turning those into byte curves. levelOutputs
 * hands out the arguments together with a collect step bound to the same file names; collect has
 * to run after ffmpeg has ended and before the folder goes away. measureLevels does the whole
 * sequence in a scratch folder.
 */
#include "norm/levels.h"

#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "base/fspath.h"
#include "base/text.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "loud/loud.h"
#include "norm/filterpath.h"

namespace brindel::norm {

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The number at the start of s, when one reads there.
bool readNumber(std::string_view s, double& out) {
  std::string t(base::trimSpace(s));
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // The whole trimmed text has to be a number, so "-23.0 LU" is refused; "nan" and "-inf" do
  // parse, and levelByte maps them to 0.
  if (end == t.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// A folder removed with its files when the scope ends.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::string Levels::packed() const { return loud::pack(momentary); }

// −23 LUFS gives 2 × 57 = 114. The lowest loudness let through, −79.5, gives 1, so 0 stays free
// for silence and for readings that are not finite.
uint8_t levelByte(double lufs) {
  if (!std::isfinite(lufs) || lufs < -79.5) return 0;
  double v = std::round(2 * (lufs + 80));
  return v >= 255 ? 255 : static_cast<uint8_t>(v);
}

LevelFile readLevels(const std::string& path) {
  LevelFile f;
  f.integrated = kNaN;
  std::ifstream in(path);
  if (!in) {
    f.status = std::unexpected(base::errnoError("open " + path, errno));
    return f;
  }
  bool haveI = false;
  double integrated = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    double v = 0;
    if (l.starts_with("lavfi.r128.M=")) {
      // An unreadable value still adds a 0, because an entry's position in the curve is its time.
      f.momentary.push_back(readNumber(l.substr(13), v) ? levelByte(v) : levelByte(kNaN));
    } else if (l.starts_with("lavfi.r128.I=")) {
      if (readNumber(l.substr(13), v)) {
        // The reading is cumulative, so the last one in the file stands for the whole track.
        integrated = v;
        haveI = true;
      }
    }
  }
  if (in.bad()) f.status = base::fail("read " + path + ": input error");
  if (haveI && integrated > -70) f.integrated = integrated;
  return f;
}

LevelRun levelOutputs(const std::string& source, const std::vector<std::string>& specs, int first,
                      const std::string& folder) {
  LevelRun run;
  if (specs.empty()) {
    run.collect = [] { return base::Result<std::vector<Levels>>(std::vector<Levels>{}); };
    return run;
  }
  std::vector<std::string> entries, files;
  for (size_t i = 0; i < specs.size(); ++i) {
    run.inputs.insert(run.inputs.end(), {"-i", source});
    files.push_back(base::joinPath(folder, fmt::format("levels_{}.txt", i)));
    // Resampling comes before the cut into 4800-sample frames, which makes a full frame 0.1 s; p=0
    // leaves the last one unpadded. With first = 2, the specifiers "a:0" and "3" read [2:a:0] and
    // [3:3].
    entries.push_back(fmt::format(
        "[{}:{}]aresample=48000,asetnsamples=n={}:p=0,adenorm,ebur128=metadata=1,ametadata=mode=print:file={}[lv{}]",
        first + static_cast<int>(i), specs[i], 4800, filterPath(files.back()), i));
  }
  run.outputs = {"-filter_complex", base::join(entries, ";")};
  for (size_t i = 0; i < specs.size(); ++i)
    run.outputs.insert(run.outputs.end(), {"-map", fmt::format("[lv{}]", i), "-f", "null", "-"});
  // The file names are captured by value, since collect is called after this function has
  // returned.
  run.collect = [files]() -> base::Result<std::vector<Levels>> {
    std::vector<Levels> out;
    for (const auto& f : files) {
      auto got = readLevels(f);
      if (!got.status) return std::unexpected(got.status.error());
      out.push_back(Levels{got.integrated, std::move(got.momentary)});
    }
    return out;
  };
  return run;
}

base::Result<std::vector<Levels>> measureLevels(const base::Context& ctx, const std::string& source,
                                                const std::vector<std::string>& specs) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "levelsXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::fail(base::Error::wrap("loudness", base::errnoError("mkdtemp", errno)));
  // Declared before the run so that a failed run also removes the folder; on success collect has
  // read the files into memory by then.
  ScratchDir dir{tmpl};
  auto run = levelOutputs(source, specs, 0, dir.path);
  std::vector<std::string> args = run.inputs;
  args.insert(args.end(), run.outputs.begin(), run.outputs.end());
  if (auto r = ff::run(ctx, std::move(args)); !r) return base::fail(base::Error::wrap("loudness", r.error()));
  return run.collect();
}

}  // namespace brindel::norm
