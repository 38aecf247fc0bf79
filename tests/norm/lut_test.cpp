/*
 * Pins down the 65-point cube tables that turn PQ and HLG into SDR: their names, their text and
 * how they reach the disk. A peak goes through lutPeak and lutName to give a file name; lutPathFor
 * takes a folder and a peak, writes the table when it is absent and returns its path. The tests
 * read the file back and compare chosen entries with fixed text, so a change in the maths or the
 * number format shows here. The transfer curves and the roll-off are also checked directly,
 * without files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakeff.h"
#include "norm/lut.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty list, not an error. getline drops the line feeds, so
// a missing last one does not show in the result.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The data line for the input indexes r, g, b (red fastest, blue slowest).
const std::string& entry(const std::vector<std::string>& lines, int r, int g, int b) {
  // The 2 skips the title and size lines. For (45, 13, 13) the index is 2 + 13*4225 + 13*65 + 45 =
  // 55817; at() throws when the table is shorter.
  return lines.at(2 + size_t(b) * 65 * 65 + size_t(g) * 65 + size_t(r));
}

TEST(LUTNames, PeaksRoundedToHundredsAndAtLeast200) {
  struct Case {
    std::string range, primaries;
    double peak;
    std::string name;
  };
  // Halves round up: 1049 falls to 1000 and 1050 climbs to 1100. 149 would round to 100, so the
  // minimum lifts it to 200.
  const Case cases[] = {
      {"pq", "bt2020", 0, "pq_0200_sdr.cube"},     {"pq", "bt2020", 149, "pq_0200_sdr.cube"},
      {"pq", "bt2020", 150, "pq_0200_sdr.cube"},   {"pq", "", 250, "pq_0300_sdr.cube"},
      {"pq", "bt2020", 1049, "pq_1000_sdr.cube"},  {"pq", "bt2020", 1050, "pq_1100_sdr.cube"},
      {"pq", "bt2020", 4000, "pq_4000_sdr.cube"},  {"pq", "smpte432", 10000, "pq_10000_sdr.cube"},
      {"hlg", "bt709", 1000, "hlg_1000_p709_sdr.cube"}, {"pq", "BT709", 1000, "pq_1000_sdr.cube"},
  };
  for (auto& c : cases) {
    double p = norm::lutPeak(c.peak);
    EXPECT_EQ(norm::lutName(c.range, c.primaries == "bt709", p), c.name) << c.peak;
  }
}

TEST(LUTFile, GoldenLinesOfThePQTable) {
  normtest::TempDir d;
  std::string folder = d.path + "/luts/deeper";
  auto path = norm::lutPathFor(folder, "pq", "bt2020", 1000);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, folder + "/pq_1000_sdr.cube");
  auto lines = readLines(*path);
  ASSERT_EQ(lines.size(), 2u + 65 * 65 * 65);
  EXPECT_EQ(lines[0], "TITLE \"brindel pq 1000 nits to SDR\"");
  EXPECT_EQ(lines[1], "LUT_3D_SIZE 65");
  EXPECT_EQ(entry(lines, 0, 0, 0), "0.000000 0.000000 0.000000");
  EXPECT_EQ(entry(lines, 64, 64, 64), "1.000000 1.000000 1.000000");
  EXPECT_EQ(entry(lines, 32, 32, 32), "0.719378 0.719348 0.719318");
  // Unequal indexes catch a swap of the red and blue axes, which the grey entries above cannot.
  EXPECT_EQ(entry(lines, 45, 13, 13), "1.000000 0.826670 0.838441");
  // Every line ends with a line feed, and nothing but the table is left in the folder.
  std::ifstream in(*path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all.back(), '\n');
  EXPECT_EQ(size_t(std::count(all.begin(), all.end(), '\n')), lines.size());
  size_t files = 0;
  for (auto& e : fs::directory_iterator(folder)) ++files, (void)e;
  EXPECT_EQ(files, 1u);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LUTFile, HLGTablesAreComputedForAThousandNits) {
  normtest::TempDir d;
  auto p600 = norm::lutPathFor(d.path, "hlg", "bt2020", 600);
  auto p1000 = norm::lutPathFor(d.path, "hlg", "bt2020", 1000);
  ASSERT_TRUE(p600 && p1000);
  EXPECT_EQ(fs::path(*p600).filename(), "hlg_0600_sdr.cube");
  auto a = readLines(*p600), b = readLines(*p1000);
  EXPECT_EQ(a[0], "TITLE \"brindel hlg 600 nits to SDR\"");
  EXPECT_EQ(entry(a, 48, 48, 48), "0.901796 0.901759 0.901721");
  // The titles differ in their nits, 600 against 1000, so they are dropped before comparing.
  a.erase(a.begin());
  b.erase(b.begin());
  EXPECT_TRUE(a == b);  // the same table under another name
}

TEST(LUTFile, ExistingTableIsReturnedAsItIsAndFailuresAreReported) {
  normtest::TempDir d;
  std::string path = d.path + "/pq_4000_sdr.cube";
  std::ofstream(path) << "damaged";
  // 3999 rounds to 4000, which names the file planted above; its unchanged text shows that an
  // existing table is not rewritten.
  auto got = norm::lutPathFor(d.path, "pq", "bt2020", 3999);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, path);
  EXPECT_EQ(readLines(path), std::vector<std::string>{"damaged"});

  // A regular file stands where a parent folder is needed, so making the folder fails even for
  // root.
  std::string blocker = d.path + "/file";
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(norm::lutPathFor(blocker + "/luts", "pq", "bt2020", 1000));

  std::string readOnly = d.path + "/ro";
  fs::create_directories(readOnly);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anywhere
    auto r = norm::lutPathFor(readOnly, "pq", "bt2020", 1000);
    EXPECT_FALSE(r);
  }
  fs::permissions(readOnly, fs::perms::owner_all);
}

TEST(LUTFile, ConcurrentFirstCallersWriteTheSameTable) {
  normtest::TempDir d;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed.
  // The index is captured by value because the loop goes on changing it.
  std::vector<std::string> got(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      auto p = norm::lutPathFor(d.path, "pq", "bt709", 2000);
      got[i] = p ? *p : "error";
    });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, d.path + "/pq_2000_p709_sdr.cube");
  size_t files = 0;
  for (auto& e : fs::directory_iterator(d.path)) ++files, (void)e;
  EXPECT_EQ(files, 1u);  // no temporary file left
  EXPECT_EQ(readLines(got[0]).size(), 2u + 65 * 65 * 65);
}

TEST(ToneCurves, TransferFunctionsAndRollOff) {
  EXPECT_NEAR(norm::pqEOTF(1), 10000, 1e-6);
  EXPECT_EQ(norm::pqEOTF(-0.5), 0);
  for (double nits : {0.1, 1.0, 100.0, 203.0, 1000.0, 4000.0}) EXPECT_NEAR(norm::pqEOTF(norm::pqInv(nits)), nits, nits * 1e-9);
  EXPECT_NEAR(norm::pqInv(100), 0.508078, 1e-6);
  auto hlg = norm::hlgToNits({0.75, 0.75, 0.75});
  EXPECT_NEAR(hlg[0], hlg[1], 1e-9);
  EXPECT_NEAR(norm::hlgToNits({1, 1, 1})[0], 1000, 1);  // peak white at a 1000-nit display
  EXPECT_EQ(norm::bt2390(0, 1000, 100), 0);
  EXPECT_NEAR(norm::bt2390(1000, 1000, 100), 100, 1e-9);  // the source peak lands on the target
  EXPECT_NEAR(norm::bt2390(5, 1000, 100), 5, 1e-9);       // below the knee nothing changes
  // 80 nits is under the 100-nit target but already above the knee, so it is compressed too.
  EXPECT_LT(norm::bt2390(80, 1000, 100), 80);
}

}  // namespace
