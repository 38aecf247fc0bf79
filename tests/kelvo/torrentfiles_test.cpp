// Torrents made by mktorrent and transmission-create over data from /dev/urandom: what the
// engine reads of them matches transmission-show (hash, files, trackers, web seeds,
// privacy), what it writes back reads the same there, and the pieces over the files on disk
// hash as sha1sum hashes their byte ranges.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/digest.h"
#include "base/text.h"
#include "kelvo/allocator.h"
#include "kelvo/filestorage.h"
#include "kelvo/metainfo.h"
#include "kelvo/piece.h"
#include "kelvo/verifier.h"
#include "storage_support.h"
#include "support.h"

namespace {

using namespace kelvo;
using storagetest::q;
using storagetest::sh;
using storagetest::TempDir;
namespace fs = std::filesystem;

// What transmission-show lists of a torrent file.
struct Shown {
  // In hex. It stays empty when the output had no hash line, which ReadAsTransmissionShowReadsThem
  // takes as a failed listing.
  std::string hash;
  bool isPrivate = false;
  std::vector<std::vector<std::string>> tiers;
  std::vector<std::string> seeds;
  std::vector<std::pair<std::string, std::string>> files;  // path, size as shown
};

std::string trimmed(const std::string& s) { return std::string(brindel::base::trimSpace(s)); }

// An unindented line names a section and the indented lines after it belong to that section.
// Errors of the tool are merged into the text, and a line that fits no known section adds nothing,
// so a failed run shows up as empty fields.
Shown show(const std::string& torrent) {
  Shown out;
  std::string text = sh("transmission-show " + q(torrent) + " 2>&1");
  std::string section;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A blank line is not a heading: it falls through to the check below and leaves the current
    // section open.
    if (!line.empty() && line[0] != ' ') {
      section = line;
      continue;
    }
    std::string t = trimmed(line);
    if (t.empty()) continue;
    if (section == "GENERAL") {
      if (t.starts_with("Hash: ")) out.hash = t.substr(6);
      if (t == "Privacy: Private torrent") out.isPrivate = true;
    } else if (section == "TRACKERS") {
      if (t.starts_with("Tier #")) {
        out.tiers.emplace_back();
      } else if (!out.tiers.empty()) {
        out.tiers.back().push_back(t);
      }
    } else if (section == "WEBSEEDS") {
      out.seeds.push_back(t);
    } else if (section == "FILES") {
      // The last " (" is taken, so a path may hold one itself. For "a (1.00 kB)" at is 1 and the
      // size has 11 - 1 - 3 = 7 characters, "1.00 kB", without the brackets.
      auto at = t.rfind(" (");
      out.files.emplace_back(t.substr(0, at), t.substr(at + 2, t.size() - at - 3));
    }
  }
  return out;
}

// A size as transmission-show prints it: powers of 1000, two decimals below 100.
std::string shownSize(int64_t n) {
  // 70001 gives "70.00 kB", 300000 gives "300.0 kB" and 1000003 gives "1.00 MB". There is no unit
  // above MB, so test data of 1 GB or more would need another step here.
  double v = double(n) / 1000;
  const char* unit = "kB";
  if (v >= 1000) {
    v /= 1000;
    unit = "MB";
  }
  return v < 100 ? fmt::format("{:.2f} {}", v, unit) : fmt::format("{:.1f} {}", v, unit);
}

// The data and the torrents made from it are shared by the tests of the suite, so a test must not
// change anything under data. When a tool is missing the tests skip instead of failing.
class TorrentFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto tool : {"mktorrent", "transmission-create", "transmission-show", "sha1sum"}) {
      // A missing tool prints nothing here. When several are missing, the last one is the one
      // named in the skip message.
      if (sh(std::string("command -v ") + tool).empty()) missing_ = tool;
    }
    // Returning early leaves dir_ null. That holds up because SetUp then skips each test before
    // make() can use it, and deleting a null pointer does nothing.
    if (!missing_.empty()) return;
    dir_ = new TempDir;
    std::string d = dir_->path();
    int rc = 0;
    // With set -e the first failing command ends the script, so rc covers all of them. The
    // folder's files add up to 375001 bytes, no multiple of a piece length used below, so pieces
    // cross file borders and the last one is short. One path has a space and non-ASCII letters to
    // exercise quoting and UTF-8.
    sh("set -e; cd " + q(d) + "; mkdir -p data/multi/'a b' data/multi/deep/er/est out;"
       " head -c 1000003 /dev/urandom > data/single.bin;"
       " head -c 5000 /dev/urandom > data/multi/top.txt;"
       " head -c 300000 /dev/urandom > 'data/multi/a b/ünï çødé.bin';"
       " head -c 70001 /dev/urandom > data/multi/deep/er/est/z.dat",
       &rc);
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << missing_ << " is not installed (scripts/deps.sh installs it)";
  }

  // Makes a torrent with the command (given the output path and the data path), once, and
  // gives its path.
  static std::string make(const std::string& name, const std::string& cmd, const std::string& target) {
    std::string out = dir_->path() + "/out/" + name + ".torrent";
    // The name alone is the key: two entries with the same name but different commands would share
    // the first one's torrent.
    if (fs::exists(out)) return out;
    int rc = 0;
    std::string log = sh(cmd + " -o " + q(out) + " " + q(dir_->path() + "/data/" + target) + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << log;
    return out;
  }

  static std::string missing_;
  static TempDir* dir_;
};
std::string TorrentFiles::missing_;
TempDir* TorrentFiles::dir_ = nullptr;

// One tool command together with what the parser must find in the torrent it makes.
struct Made {
  std::string name, cmd, target;
  std::vector<std::vector<std::string>> tiers;
  std::vector<std::string> seeds;
  bool isPrivate;
  uint32_t pieceLength;
};

const std::string kT1 = "http://127.0.0.1:9/announce", kT2 = "https://127.0.0.1:9/b", kT3 = "udp://127.0.0.1:9";
// One seed lacks the final slash and the other has it, so both outcomes of seedsShown are met.
const std::string kW1 = "http://127.0.0.1:9/seed", kW2 = "http://127.0.0.1:9/other/";

// The two tools count differently. For mktorrent -l is an exponent, so 15 means 2^15 = 32768
// bytes, each -a opens a tier and commas join trackers within it. For transmission-create -s is in
// KiB, so 16 means 16384 bytes, and each -t is a tier of its own. Names must stay unique, and the
// "tc" prefix and some full names are matched by the tests.
std::vector<Made> madeByTools() {
  return {
      {"mk-single-32k", "mktorrent -l 15 -a " + kT1, "single.bin", {{kT1}}, {}, false, 32768},
      {"mk-multi-4m", "mktorrent -l 22 -p -a " + kT1 + "," + kT2 + " -a " + kT3 + " -w " + kW1 + " -w " + kW2, "multi",
       {{kT1, kT2}, {kT3}}, {kW1, kW2}, true, 4 << 20},
      {"mk-multi-256k", "mktorrent -l 18 -a " + kT3 + " -w " + kW1, "multi", {{kT3}}, {kW1}, false, 256 << 10},
      {"mk-single-seeds", "mktorrent -l 16 -a " + kT2 + " -w " + kW1 + "," + kW2, "single.bin", {{kT2}}, {kW1, kW2}, false,
       64 << 10},
      {"tc-single-16k", "transmission-create -s 16 -t " + kT1 + " -t " + kT3, "single.bin", {{kT1}, {kT3}}, {}, false, 16384},
      {"tc-multi-4m", "transmission-create -s 4096 -p -t " + kT2, "multi", {{kT2}}, {}, true, 4 << 20},
      {"tc-multi-16k", "transmission-create -s 16 -t " + kT1, "multi", {{kT1}}, {}, false, 16384},
  };
}

// Web seeds as transmission-show lists them: with a final "/" for a torrent of a folder.
std::vector<std::string> seedsShown(const std::vector<std::string>& seeds, bool folder) {
  std::vector<std::string> out;
  for (auto s : seeds) out.push_back(folder && !s.ends_with('/') ? s + "/" : s);
  return out;
}

// Leaves the files to the caller, because the listing holds rounded sizes that cannot be compared
// with byte lengths directly.
void expectSameAsShown(const detail::MetaInfo& mi, const Shown& shown, bool folder, const std::string& what) {
  EXPECT_EQ(brindel::base::hexLower(mi.info.hash.data(), 20), shown.hash) << what;
  EXPECT_EQ(mi.announceList, shown.tiers) << what;
  EXPECT_EQ(seedsShown(mi.urlList, folder), shown.seeds) << what;
  EXPECT_EQ(mi.info.isPrivate, shown.isPrivate) << what;
}

// Each torrent is checked twice, against the tool's listing and against the table in madeByTools.
// The table also holds the web seeds as they were given, before any slash is added for display.
TEST_F(TorrentFiles, ReadAsTransmissionShowReadsThem) {
  for (auto& m : madeByTools()) {
    std::string path = make(m.name, m.cmd, m.target);
    auto mi = detail::parseMetaInfo(storagetest::readFile(path));
    ASSERT_TRUE(mi) << m.name << ": " << mi.error().message();
    Shown shown = show(path);
    ASSERT_FALSE(shown.hash.empty()) << m.name;
    bool folder = m.target == "multi";
    expectSameAsShown(*mi, shown, folder, m.name);
    EXPECT_EQ(mi->announceList, m.tiers) << m.name;
    EXPECT_EQ(mi->urlList, m.seeds) << m.name;
    EXPECT_EQ(mi->info.isPrivate, m.isPrivate) << m.name;
    EXPECT_EQ(mi->info.pieceLength, m.pieceLength) << m.name;

    // The files: the same paths as listed, each as long as on disk.
    std::vector<std::pair<std::string, std::string>> files;
    int64_t total = 0;
    for (auto& f : mi->info.files) {
      // The path inside the torrent starts with the name of the file or folder it was made from,
      // so it can be joined to data as it is.
      EXPECT_EQ(f.length, int64_t(fs::file_size(dir_->path() + "/data/" + f.path))) << f.path;
      EXPECT_FALSE(f.padding);
      files.emplace_back(f.path, shownSize(f.length));
      total += f.length;
    }
    // Both sides are sorted because only the set of files is compared, not their order.
    std::sort(files.begin(), files.end());
    auto listed = shown.files;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(files, listed) << m.name;
    EXPECT_EQ(mi->info.length, total);
    // Rounded up, as the last piece may be short: 375001 bytes in pieces of 16384 make 23, and in
    // pieces of 4 MiB make 1.
    EXPECT_EQ(mi->info.numPieces, uint32_t((total + m.pieceLength - 1) / m.pieceLength));
    if (folder) {
      EXPECT_EQ(mi->info.files.size(), 3u);
    }
  }
}

// The info dictionary is handed on as the bytes that were read. Its hash depends on every one of
// them, so the hash must survive while the trackers and seeds around it are replaced.
TEST_F(TorrentFiles, WrittenBackReadsTheSameInTransmissionShow) {
  for (auto& m : madeByTools()) {
    std::string path = make(m.name, m.cmd, m.target);
    auto mi = detail::parseMetaInfo(storagetest::readFile(path));
    ASSERT_TRUE(mi) << m.name;
    // Trackers and web seeds of the test's own, replacing the tool's.
    std::vector<std::vector<std::string>> trackers = {{"http://127.0.0.1:7/x"}, {kT3, kT2}};
    // These entries are written with a single tracker, so the tool reads back both a lone tracker
    // and several tiers.
    if (m.name.starts_with("tc")) trackers = {{kT1}};
    std::vector<std::string> seeds = m.seeds.empty() ? std::vector<std::string>{kW2} : m.seeds;
    auto bytes = detail::makeTorrentFile(mi->info.bytes, trackers, seeds, "");
    ASSERT_TRUE(bytes);
    std::string back = dir_->path() + "/out/" + m.name + "-back.torrent";
    storagetest::writeFile(back, *bytes);
    Shown shown = show(back);
    EXPECT_EQ(shown.hash, brindel::base::hexLower(mi->info.hash.data(), 20)) << m.name;
    EXPECT_EQ(shown.tiers, trackers) << m.name;
    EXPECT_EQ(shown.seeds, seedsShown(seeds, m.target == "multi")) << m.name;
    EXPECT_EQ(shown.isPrivate, m.isPrivate) << m.name;
    auto again = detail::parseMetaInfo(*bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->info.bytes, mi->info.bytes);
  }
}

// The SHA-1 of each piece of the files laid end to end, as sha1sum gives it.
std::vector<std::string> sha1sumPieces(const std::string& dataDir, const detail::Info& info) {
  // Pieces ignore file borders, so the files are joined in the torrent's own order; any other
  // order would change the sums.
  std::string cat = "cat";
  for (auto& f : info.files) cat += " " + q(dataDir + "/" + f.path);
  // Kept beside the data folder, not in it, and overwritten by each call.
  std::string stream = dataDir + "/../stream";
  sh(cat + " > " + q(stream));
  // With the piece length as block size, skip=i lands on the start of piece i, and the last read
  // is simply shorter: 14553 bytes for piece 22 of the folder at 16 KiB. seq includes its end,
  // hence the minus one, which needs at least one piece.
  std::string out = sh("for i in $(seq 0 " + std::to_string(info.numPieces - 1) + "); do dd if=" + q(stream) +
                       " bs=" + std::to_string(info.pieceLength) + " skip=$i count=1 2>/dev/null | sha1sum; done");
  std::vector<std::string> sums;
  std::istringstream in(out);
  // The digest is the first 40 characters; the input's name follows it.
  for (std::string line; std::getline(in, line);) sums.push_back(line.substr(0, 40));
  return sums;
}

// Three sources must agree for each piece: the hash stored in the torrent, sha1sum over the joined
// files, and the engine's own hash of the bytes it reads through the piece's file sections.
TEST_F(TorrentFiles, PiecesOverTheFilesHashAsSha1sum) {
  DiskPool disk(2);
  kelvotest::IoThreads io;
  for (auto& m : madeByTools()) {
    // Leaves out the two entries with 4 MiB pieces.
    if (m.pieceLength > (256 << 10)) continue;
    std::string path = make(m.name, m.cmd, m.target);
    auto mi = detail::parseMetaInfo(storagetest::readFile(path));
    ASSERT_TRUE(mi);
    auto info = std::make_shared<detail::Info>(mi->info);
    auto sto = kelvo::detail::makeFileStorage(dir_->path() + "/data", 0755);
    auto a = std::make_shared<kelvo::detail::Allocator>();
    Chan<kelvo::detail::AllocationProgress> progress(100);
    Chan<std::shared_ptr<kelvo::detail::Allocator>> result(1);
    // The run is detached, so receiving its result is the only wait for it. Nothing reads the
    // progress channel.
    asio::co_spawn(disk.executor(), a->run(info, *sto, nullptr, std::nullopt, progress, result), asio::detached);
    auto got = kelvotest::run(io.ex(), result.recv());
    ASSERT_TRUE(got && !a->error);
    // The allocator must find the tool's data whole. A missing or resized file would mean that the
    // hashes below are taken over something else.
    EXPECT_TRUE(a->hasExisting && !a->hasMissing && a->resized.empty()) << m.name;

    auto sums = sha1sumPieces(dir_->path() + "/data", *info);
    ASSERT_EQ(sums.size(), info->numPieces) << m.name;
    auto pieces = kelvo::detail::makePieces(*info, a->files);
    kelvo::detail::Sha1 h;
    for (auto& p : pieces) {
      auto want = info->pieceHash(p.index);
      EXPECT_EQ(brindel::base::hexLower(want.data(), 20), sums[p.index]) << m.name << " piece " << p.index;
      std::vector<uint8_t> buf(p.length);
      auto r = p.data.readAt(buf, 0);
      ASSERT_FALSE(r.err) << r.err.message();
      // One hasher serves all the pieces, so it starts afresh for each.
      h.reset();
      EXPECT_TRUE(p.verifyHash(buf, h)) << m.name << " piece " << p.index;
    }
    for (auto& f : a->files) f.storage->close();
  }
}

// The torrent's files under root allocated, and the verifier's bitfield over them.
struct Checked {
  std::vector<bool> bits;
  // Indexes into the torrent's files of those whose length the allocation had to change.
  std::vector<size_t> resized;
};
// Opens the files anew and closes them before returning, so a caller can damage them on disk
// between two calls. Allocation comes first because the pieces are built over the files it opened.
Checked allocateAndVerify(DiskPool& disk, kelvotest::IoThreads& io, std::shared_ptr<const detail::Info> info,
                          const std::string& root) {
  auto sto = kelvo::detail::makeFileStorage(root, 0755);
  auto a = std::make_shared<kelvo::detail::Allocator>();
  Chan<kelvo::detail::AllocationProgress> aprogress(100);
  Chan<std::shared_ptr<kelvo::detail::Allocator>> aresult(1);
  asio::co_spawn(disk.executor(), a->run(info, *sto, nullptr, std::nullopt, aprogress, aresult), asio::detached);
  EXPECT_TRUE(kelvotest::run(io.ex(), aresult.recv()));
  EXPECT_FALSE(a->error) << a->error.message();
  auto pieces = kelvo::detail::makePieces(*info, a->files);
  auto v = std::make_shared<kelvo::detail::Verifier>();
  Chan<kelvo::detail::VerificationProgress> vprogress(info->numPieces);
  Chan<std::shared_ptr<kelvo::detail::Verifier>> vresult(1);
  asio::co_spawn(disk.executor(), v->run(pieces, vprogress, vresult), asio::detached);
  EXPECT_TRUE(kelvotest::run(io.ex(), vresult.recv()));
  EXPECT_FALSE(v->error) << v->error.message();
  for (auto& f : a->files) f.storage->close();
  Checked out{{}, a->resized};
  for (uint32_t i = 0; i < info->numPieces; ++i) out.bits.push_back(v->bitfield.test(i));
  return out;
}

// Three rounds run over one copy of the data: intact, one byte flipped, first file cut. The damage
// adds up, so the piece lost in the second round is still lost in the third.
TEST_F(TorrentFiles, VerifierFindsFlippedAndTruncatedPieces) {
  DiskPool disk(2);
  kelvotest::IoThreads io;
  for (auto& m : madeByTools()) {
    if (m.name != "mk-multi-256k" && m.name != "tc-multi-16k" && m.name != "tc-single-16k") continue;
    auto mi = detail::parseMetaInfo(storagetest::readFile(make(m.name, m.cmd, m.target)));
    ASSERT_TRUE(mi);
    auto info = std::make_shared<const detail::Info>(mi->info);
    std::string root = dir_->path() + "/verify-" + m.name;
    // A copy keeps the shared data intact for the other tests, and clearing the folder first drops
    // whatever an earlier run left there.
    sh("rm -rf " + q(root) + "; mkdir -p " + q(root) + "; cp -r " + q(dir_->path() + "/data/" + m.target) + " " + q(root));

    auto intact = allocateAndVerify(disk, io, info, root);
    EXPECT_EQ(std::count(intact.bits.begin(), intact.bits.end(), true), info->numPieces) << m.name;

    // One byte flipped in the last file clears exactly the piece that holds it.
    const auto& last = info->files.back();
    // The last file ends the stream, so its start is the total less its length. For single.bin
    // that is 0, at is 500001, and the piece hit is 500001 / 16384 = 30.
    int64_t fileStart = info->length - last.length;
    int64_t at = last.length / 2;
    std::string byte = sh("dd if=" + q(root + "/" + last.path) + " bs=1 skip=" + std::to_string(at) + " count=1 2>/dev/null");
    ASSERT_EQ(byte.size(), 1u);
    // XOR with a value other than zero changes the byte whatever it was.
    byte[0] = char(byte[0] ^ 0x5a);
    storagetest::writeFile(root + "/flip", byte);
    int rc = 0;
    // Without notrunc dd would cut the file off after the written byte, and more than one piece
    // would be lost.
    sh("dd if=" + q(root + "/flip") + " of=" + q(root + "/" + last.path) + " bs=1 seek=" + std::to_string(at) +
           " conv=notrunc 2>/dev/null",
       &rc);
    ASSERT_EQ(rc, 0);
    auto flipped = allocateAndVerify(disk, io, info, root);
    uint32_t hit = uint32_t((fileStart + at) / info->pieceLength);
    for (uint32_t i = 0; i < info->numPieces; ++i) EXPECT_EQ(flipped.bits[i], i != hit) << m.name << " piece " << i;

    // The first file cut short: allocation extends it again (and says so), and the pieces
    // it no longer fills are cleared.
    const auto& first = info->files.front();
    int64_t keep = first.length / 3;
    sh("truncate -s " + std::to_string(keep) + " " + q(root + "/" + first.path), &rc);
    ASSERT_EQ(rc, 0);
    auto truncated = allocateAndVerify(disk, io, info, root);
    EXPECT_EQ(truncated.resized, std::vector<size_t>{0});
    for (uint32_t i = 0; i < info->numPieces; ++i) {
      // Widened before the multiplication, so that the offset is not computed in 32 bits.
      int64_t begin = int64_t(i) * info->pieceLength;
      int64_t end = std::min<int64_t>(begin + info->pieceLength, info->length);
      // A piece is lost if it overlaps the bytes from keep up to the first file's length. For
      // single.bin keep is 333334: piece 19 ends at 327680 and stays, piece 20 ends at 344064 and
      // goes. Files after the first are untouched, so pieces wholly within them stay, apart from
      // the one hit by the flip.
      bool lost = (begin < first.length && end > keep) || i == hit;
      EXPECT_EQ(truncated.bits[i], !lost) << m.name << " piece " << i;
    }
  }
}

}  // namespace
