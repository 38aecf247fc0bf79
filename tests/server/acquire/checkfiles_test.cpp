// A torrent's file list judged against the episodes wanted: archives and programs anywhere,
// what counts as a video, the half of the bytes, the nine tenths of a pack.
#include <gtest/gtest.h>

#include "server/acquire/detail/files.h"
#include "server/acquire/detail/take.h"
#include "torrent_kit.h"

namespace brindel {
namespace {

using server::GrabFile;
using testsupport::torrentOf;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGB = 2000 * kMiB;

// Numbers below 10 are padded, giving names such as S01E05, from which the episodes are counted.
std::vector<GrabFile> episodes(int n) {
  std::vector<GrabFile> out;
  for (int e = 1; e <= n; ++e) out.push_back({"Show.S01/Show.S01E" + std::string(e < 10 ? "0" : "") + std::to_string(e) + ".mkv", 500 * kMiB});
  return out;
}

TEST(CheckFiles, Cases) {
  struct {
    const char* name;
    std::vector<GrabFile> files;
    // The rows agree with nine tenths rounded down: 10 wanted need 9, 4 need 3, 2 need 1. So 8 of
    // 10 and 1 of 4 fall short, while 3 of 4 passes.
    int wanted;
    // Counts video files, not episodes: one file with E01-E03 gives 1. Counting stops at a refused
    // file, so a program listed after the film leaves 1 and one listed before it leaves 0.
    int videos;
    // Empty when the list is accepted; otherwise a kind, in some cases followed by details after
    // colons, such as pack_short:8:10 for 8 found and 10 wanted.
    std::string code;
  } cases[] = {
      {"a film", {{"Film.2020.mkv", kGB}, {"Film.nfo", 100}}, 1, 1, ""},
      {"an .exe after the video", {{"Film.mkv", kGB}, {"setup.exe", kMiB}}, 1, 1, "grab_archive:setup.exe"},
      {"an .EXE before it, in a folder", {{"x/Run.EXE", kMiB}, {"Film.mkv", kGB}}, 1, 0, "grab_archive:Run.EXE"},
      {"a split archive part", {{"Film.mkv", kGB}, {"Film.r00", kMiB}}, 1, 1, "grab_archive:Film.r00"},
      {"a .rar", {{"Film.rar", kGB}}, 1, 0, "grab_archive:Film.rar"},
      {"only a sample", {{"Sample/sample.mkv", 300 * kMiB}}, 1, 0, "no_video"},
      {"a video of exactly 20 MiB", {{"Film.mkv", 20 * kMiB}}, 1, 0, "no_video"},
      {"a video one byte above 20 MiB", {{"Film.mkv", 20 * kMiB + 1}}, 1, 1, ""},
      {"video bytes exactly half", {{"Film.mkv", 100 * kMiB}, {"extras.bin", 100 * kMiB}}, 1, 1, ""},
      {"video bytes one byte under half", {{"Film.mkv", 100 * kMiB - 1}, {"extras.bin", 100 * kMiB + 1}}, 1, 1,
       "no_video"},
      {"a dot in the folder only", {{"Film.v2/README", kGB}}, 1, 0, "no_video"},
      {"9 of 10", episodes(9), 10, 9, ""},
      {"8 of 10", episodes(8), 10, 8, "pack_short:8:10"},
      {"1 of 2", episodes(1), 2, 1, ""},
      {"episodes 1-3 in one file count 3", {{"Show.S01E01-E03.mkv", kGB}}, 3, 1, ""},
      {"episodes 1-3 in one file, 4 wanted", {{"Show.S01E01-E03.mkv", kGB}}, 4, 1, ""},
      {"one file without a number, 4 wanted", {{"Show.mkv", kGB}}, 4, 1, "pack_short:1:4"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const server::FilesVerdict v = server::checkFiles(c.files, c.wanted);
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.videos, c.videos);
    EXPECT_EQ(v.why.empty(), c.code.empty());
  }
  const server::FilesVerdict shortPack = server::checkFiles(episodes(8), 10);
  EXPECT_EQ(shortPack.why, "it holds 8 episodes, 10 wanted");
  EXPECT_EQ(shortPack.last, "Show.S01E08.mkv");
  // The field last holds the last video's name without its folder, and it is filled in even when a
  // later file gets the list refused.
  EXPECT_EQ(server::checkFiles({{"a/Film.mkv", kGB}, {"setup.exe", 1}}, 1).last, "Film.mkv");
  EXPECT_EQ(server::checkFiles({{"a/setup.exe", 1}}, 1).why, "it brings setup.exe: an archive or a program, not a video");
}

TEST(CheckFiles, Extensions) {
  EXPECT_EQ(server::fileExtension("a/B.MKV"), ".mkv");
  EXPECT_EQ(server::fileExtension("a.b/c"), "");
  // A backslash separates folders too, so the dot in a.b starts no extension.
  EXPECT_EQ(server::fileExtension("a.b\\c"), "");
  EXPECT_EQ(server::fileExtension("noext"), "");
}

// A release's name as a log line shows it: no control character, no invalid byte.
TEST(CheckFiles, NamesInLogLines) {
  // The newline and the escape byte each become U+FFFD, written as EF BF BD. The literal is split
  // before 2020 because a hex escape would take those digits in.
  EXPECT_EQ(server::logShown("Film\n2020\x1b[31m"), "Film\xEF\xBF\xBD" "2020\xEF\xBF\xBD[31m");
  EXPECT_EQ(server::logShown("Caf\xC3\xA9 \xFF"), "Caf\xC3\xA9 \xEF\xBF\xBD");
}

TEST(OutsidePaths, APathLeadingOutOfTheFolderIsNamed) {
  struct {
    const char* name;
    std::string file;
    std::string code;
  } cases[] = {
      {"plain files", torrentOf("Show", {{"S01", "Show.S01E01.mkv"}, {"Show.nfo"}}), ""},
      {"a single file", torrentOf("Film.mkv", {}), ""},
      {"an element ..", torrentOf("Show", {{"Show.S01E01.mkv"}, {"..", "..", "etc", "cron.d", "x"}}),
       "grab_path:../../etc/cron.d/x"},
      {"an element .. between spaces", torrentOf("Show", {{"a", " .. ", "b.mkv"}}), "grab_path:a/ .. /b.mkv"},
      {"in the UTF-8 path only", torrentOf("Show", {{"..", "b.mkv"}}, true), "grab_path:../b.mkv"},
      {"the name itself", torrentOf("..", {}), "grab_path:.."},
      {"dots in names are fine", torrentOf("Show", {{"..Show", "a..b.mkv"}}), ""},
      {"not a torrent", "<html>", ""},
  };
  // Content that is not a torrent gives an empty code here, so this check alone does not refuse
  // it.
  for (const auto& c : cases) {
    const server::FilesVerdict v = server::outsidePaths(c.file);
    EXPECT_EQ(v.code, c.code) << c.name;
    // The prefix "grab_path:" is 10 characters long; what follows is the path with its elements
    // joined by slashes. Spaces around .. do not hide it, and they are kept in the message.
    if (!c.code.empty()) EXPECT_EQ(v.why, "its file list leads out of its folder: " + c.code.substr(10)) << c.name;
  }
}

}  // namespace
}  // namespace brindel
