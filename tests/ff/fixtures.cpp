#include "fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ff/cmd.h"
#include "platform/process.h"
#include "support/eventually.h"

namespace fftest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/brindel-ff-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path = p;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do; whatever could not be removed stays behind.
  std::error_code ec;
  fs::remove_all(path, ec);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  {
    // The inner block closes the stream before chmod. That flushes the content, and it lets a
    // script written here be run at once, since Linux refuses to execute a file that is open for
    // writing.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// Reads until the end and does not ask for the size, so it also works on /proc files, which report
// a size of 0. A file that cannot be opened gives an empty string.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string fakeTool(const std::string& dir, const std::string& name, const std::string& body) {
  std::string p = dir + "/" + name;
  writeFile(p, "#!/bin/sh\n" + body + "\n", 0755);
  return p;
}

// Uses Cmd directly, without the input guard and colour repair that ff::run is tested for. The
// function returns void because ASSERT needs that; a failure leaves this function only, and the
// caller carries on.
void ffmpegOrDie(const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-hide_banner", "-nostdin", "-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  brindel::ff::Cmd cmd(brindel::base::background(), realFFmpeg(), full);
  auto out = cmd.combinedOutput();
  ASSERT_TRUE(out.status) << out.status.error().message() << ": " << out.text;
}

// The stat line reads "pid (name) state ...", and the name may itself hold spaces and brackets, so
// the last ")" is what counts. In "42 (a) b) Z" it is at 8, which puts the state at 10.
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return false;
  char state = all[close + 2];
  return state != 'Z' && state != 'X';
}

// Polls every 10 ms, because the process may be a grandchild, which waitpid cannot wait for.
bool stopsRunning(pid_t pid) {
  return brindel::testsupport::eventually([&] { return !running(pid); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
}

// Looked up once and kept, so later changes to PATH have no effect. If nothing is found, the bare
// name is used and the run itself reports the error.
std::string realFFmpeg() {
  static std::string p = brindel::platform::lookPath("ffmpeg").value_or("ffmpeg");
  return p;
}
std::string realFFprobe() {
  static std::string p = brindel::platform::lookPath("ffprobe").value_or("ffprobe");
  return p;
}

namespace {

Media make(const std::string& dir) {
  Media m;
  auto f = [&](const char* n) { return dir + "/" + n; };
  // The subtitle and chapter files must exist before the first encode, which reads them as inputs
  // 3 and 4.
  writeFile(f("subs.srt"), "1\n00:00:00,500 --> 00:00:01,500\nHallo\n\n2\n00:00:02,000 --> 00:00:02,800\nWelt\n");
  writeFile(f("chapters.txt"),
            ";FFMETADATA1\ntitle=Fixture\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Opening\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3000\ntitle=End\n");
  m.sdr = f("sdr.mkv");
  // Inputs 1 and 2 are the two tones that become the stereo and the 5.1 track. No colour option is
  // given, which is what leaves the file untagged.
  ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=128x72:r=25:d=3", "-f", "lavfi", "-i", "sine=f=440:d=3", "-f",
               "lavfi", "-i", "sine=f=220:d=3", "-i", f("subs.srt"), "-i", f("chapters.txt"), "-map", "0:v",
               "-map", "1:a", "-map", "2:a", "-map", "3:s", "-map_metadata", "4", "-map_chapters", "4", "-c:v",
               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac:a:0", "2",
               "-ac:a:1", "6", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fre",
               "-metadata:s:a:1", "title=Surround", "-metadata:s:s:0", "language=ger", "-disposition:s:0",
               "forced", "-c:s", "srt", m.sdr});
  m.pq = f("pq.mkv");
  // The colours are given twice: to x265 for the video stream itself and to ffmpeg for its own
  // stream fields.
  ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=128x72:r=25:d=2", "-pix_fmt", "yuv420p10le", "-c:v", "libx265",
               "-x265-params",
               "log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
               "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
               "max-cll=4000,400:hdr10=1",
               "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", m.pq});
  m.hlg = f("hlg.mp4");
  ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=128x72:r=25:d=2", "-pix_fmt", "yuv420p10le", "-c:v", "libx265",
               "-x265-params", "log-level=error:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc",
               "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc", m.hlg});
  m.untagged = f("untagged.mkv");
  // Only the primaries are set. With 10-bit video and no transfer, this is the file the colour
  // repair takes for PQ.
  ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=128x72:r=25:d=2", "-pix_fmt", "yuv420p10le", "-c:v", "libx265",
               "-x265-params", "log-level=error:colorprim=bt2020", m.untagged});
  m.many = f("many.mkv");
  std::vector<std::string> many = {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "0.02"};
  // Maps the same audio 999 times. The streams are copied, so no encoder has to be opened for each
  // of them.
  for (int i = 0; i < 999; ++i) many.insert(many.end(), {"-map", "0:a"});
  many.insert(many.end(), {"-c:a", "copy", m.many});
  ffmpegOrDie(many);
  m.notMedia = f("notes.txt");
  writeFile(m.notMedia, "these are not the frames you are looking for\n");
  m.truncated = f("truncated.mp4");
  // Cut from the HLG file, so that one must have been made before this point.
  writeFile(m.truncated, readText(m.hlg).substr(0, 300));
  return m;
}

struct Store {
  // Must stay ahead of media, whose initialiser already writes into this folder.
  TempDir dir;
  Media media = make(dir.path);
};

}  // namespace

const Media& media() {
  // Built on the first call, so a run that needs no media pays nothing; initialisation of a
  // function static is also thread-safe.
  static Store s;
  return s.media;
}

namespace {
struct SourceStore {
  TempDir dir;
  Sources s;
  SourceStore() {
    s.barred = dir.file("barred.mkv");
    // The 800 picture rows are placed at row 140 of 1080, which leaves 1080 - 800 - 140 = 140
    // black rows below as well.
    ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=1920x800:rate=25", "-t", "1", "-vf", "pad=1920:1080:0:140:black",
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", s.barred});
    s.interlaced = dir.file("interlaced.mkv");
    // The source runs at 50 frames a second, and the filter weaves each pair into one frame with
    // two fields, giving 25 with real motion between the fields.
    ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=50", "-t", "2", "-vf", "interlace=scan=tff", "-c:v",
                 "libx264", "-preset", "ultrafast", "-flags", "+ildct+ilme", "-x264opts", "tff=1", s.interlaced});
    s.hd = dir.file("hd.mkv");
    // testsrc, not testsrc2: the latter's moving patterns look combed to idet at this size.
    ffmpegOrDie({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25", "-t", "2", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p", s.hd});
  }
};
}  // namespace

const Sources& sources() {
  static SourceStore s;
  return s.s;
}

}  // namespace fftest
