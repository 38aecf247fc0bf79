/*
 * Puts a shell script that plays ffmpeg into a temporary folder, beside plain text files that tell
 * it what to list and how a test run ends. install() copies the fields to those files, so they
 * must be set before it is called. The script exits from listings early and records test runs in
 * "calls", which calls() and runs() read back from disk. HangEnder polls runs() on its own thread
 * and moves the fake clock on.
 */
#include "fakeff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ff/tools.h"
#include "support/eventually.h"

namespace fs = std::filesystem;

namespace normtest {

namespace {
// Keeps two folders of one process apart even when the clock reads the same for both.
std::atomic<int> seq{0};

// The stream is a temporary, closed at the end of its statement, so the text is on disk before
// chmod and before anything runs the script.
void writeText(const std::string& p, const std::string& s, int mode) {
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), mode);
}

// Keys are tried in order: VA-API filter, hardware decode, device without encoder, then encoder.
// With "-c:v libx265 -vf format=yuv420p10le -f null -" the key is "libx265/10". A hang uses exec
// so that killing the process kills the sleep itself and leaves no child behind.
const char* kScript = R"SH(#!/bin/sh
dir=$(dirname "$0")
key=""
enc=""; dev=""; vf=""; hw=""; out=""; prev=""
for a in "$@"; do
  case "$prev" in
    -c:v) enc="$a" ;;
    -init_hw_device) [ -z "$dev" ] && dev="$a" ;;
    -vf) vf="$a" ;;
    -hwaccel) hw="$a" ;;
  esac
  prev="$a"; out="$a"
done
case " $* " in
  *" -version "*) echo "ffmpeg version $(cat "$dir/version") Copyright (c) fake"; exit 0 ;;
  *" -encoders "*) if [ -f "$dir/listslow" ]; then : > "$dir/listing"; sleep "$(cat "$dir/listslow")"; : > "$dir/listed"; fi
    echo "Encoders:"; echo " ------"; while read -r e; do [ -n "$e" ] && echo " V....D $e   fake encoder"; done < "$dir/encoders"; exit 0 ;;
  *" -filters "*) echo "Filters:"; while read -r f; do [ -n "$f" ] && echo " ... $f   V->V   fake filter"; done < "$dir/filters"; exit 0 ;;
  *" -demuxers "*) echo "File formats:"; echo " --"; echo " D  matroska,webm   fake demuxer"; exit 0 ;;
  *" -hwaccels "*) echo "Hardware acceleration methods:"; cat "$dir/hwaccels"; echo; exit 0 ;;
esac
case "$vf" in
  *tonemap_vaapi*) key="tonemap_vaapi" ;;
  *tonemap_opencl*) key="tonemap_opencl" ;;
  *scale_vaapi=w=320:h=180:mode=hq*) key="scale_vaapi" ;;
esac
if [ -z "$key" ]; then
  if [ -n "$hw" ]; then case "$vf" in *p010le*) key="decode:$hw/10" ;; *) key="decode:$hw" ;; esac
  elif [ -n "$dev" ] && [ -z "$enc" ]; then key="dev:$dev"
  else
    case "$out" in
      *.mkv) key="sample:$enc" ;;
      *) case "$vf" in *10le*) key="$enc/10" ;; *) key="$enc" ;; esac ;;
    esac
  fi
fi
echo "$key|$*" >> "$dir/calls"
what=$(awk -F'\t' -v k="$key" '$1==k {print $2; exit}' "$dir/outcomes")
case "$what" in
  ok) [ "$out" != "-" ] && head -c 2000 /dev/zero > "$out"; exit 0 ;;
  small) head -c 10 /dev/zero > "$out"; exit 0 ;;
  hang) exec sleep 1000 ;;
  slow\ *) sleep "${what#slow }"; exit 1 ;;
  slowok\ *) sleep "${what#slowok }"; [ "$out" != "-" ] && head -c 2000 /dev/zero > "$out"; exit 0 ;;
  *) echo "fake failure for $key" >&2; exit 1 ;;
esac
)SH";

// The last entry needs its newline too: the shell's read reports failure on an unfinished line,
// and the loop would drop it.
std::string lines(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += x + "\n";
  return s;
}
}  // namespace

TempDir::TempDir() {
  path = (fs::temp_directory_path() /
          ("brindel-norm-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
             .string();
  fs::create_directories(path);
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

void FakeFFmpeg::install() {
  writeText(dir.path + "/ffmpeg", kScript, 0755);
  writeText(dir.path + "/ffprobe", "#!/bin/sh\nexit 1\n", 0755);
  writeText(dir.path + "/version", version + "\n", 0644);
  writeText(dir.path + "/encoders", lines(encoders), 0644);
  writeText(dir.path + "/filters", lines(filters), 0644);
  writeText(dir.path + "/hwaccels", lines(hwaccels), 0644);
  std::string o;
  // The tab matches the awk separator, so keys may hold spaces and colons.
  for (auto& [k, v] : outcomes) o += k + "\t" + v + "\n";
  writeText(dir.path + "/outcomes", o, 0644);
  // Emptied here, so counts start again at zero after another install.
  writeText(dir.path + "/calls", "", 0644);
  if (!slowListing.empty()) writeText(dir.path + "/listslow", slowListing + "\n", 0644);
  (void)tools->locate(dir.path);
}

std::vector<std::string> FakeFFmpeg::calls() const {
  std::ifstream in(dir.path + "/calls");
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares the whole text before the first bar, so "libx265" does not count runs of "libx265/10".
int FakeFFmpeg::runs(const std::string& key) const {
  int n = 0;
  for (auto& l : calls())
    if (l.substr(0, l.find('|')) == key) ++n;
  return n;
}

// The thread keeps references to fake and clock, so both must outlive this object. stop_ is
// declared before watch_ and is therefore ready when the thread starts.
HangEnder::HangEnder(const FakeFFmpeg& fake, brindel::base::FakeClock& clock, std::vector<std::string> keys)
    : watch_([this, &fake, &clock, keys = std::move(keys)] {
        int ended = 0;
        brindel::testsupport::eventually(
            [&] {
              if (stop_) return true;
              int started = 0;
              for (auto& k : keys) started += fake.runs(k);
              // Two runs first seen in the same poll move the clock two hours.
              for (; ended < started; ++ended) clock.advance(std::chrono::hours(1));
              return false;
            },
            std::chrono::hours(24));
      }) {}

HangEnder::~HangEnder() {
  // Must come before the join, which would otherwise wait on a loop that has no reason to end.
  stop_ = true;
  watch_.join();
}

}  // namespace normtest
