// The disk paths of the engine against the system's own tools, side by side in one run with
// the page cache warm for both (each measured pass follows one untimed pass):
//   - the Verifier over a torrent of two files with 1 MiB pieces against sha1sum of the files;
//   - PieceWriter writes of 1 MiB pieces, write-through, on two disk threads under a write
//     semaphore of one place (as the session runs them), against dd oflag=sync bs=1M of the
//     same size;
//   - 16 KiB CachedPiece reads served from 128 KiB cache blocks against a pread of each 16 KiB.
// Prints MB/s and ratios; asserts nothing.
//
// usage: kelvo_verify_bench [folder (default: the temporary folder)] [verify MiB (1024)]
//                           [write MiB (256)]   (0 leaves that part out)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <latch>
#include <string>
#include <unistd.h>

#include "kelvo/cachedpiece.h"
#include "kelvo/filestorage.h"
#include "kelvo/piece.h"
#include "kelvo/piecewriter.h"
#include "kelvo/verifier.h"

using namespace kelvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPiece = 1 << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
double mbps(int64_t bytes, double s) { return double(bytes) / 1e6 / s; }

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// A torrent's info over files of the given lengths, its piece hashes taken from the files.
detail::Info infoOver(const std::string& root, std::vector<std::pair<std::string, int64_t>> files) {
  detail::Info info;
  info.pieceLength = kPiece;
  std::string stream;
  kelvo::detail::Sha1 h;
  std::vector<uint8_t> buf(kPiece);
  size_t inPiece = 0;
  for (auto& [name, length] : files) {
    info.files.push_back({length, name, false});
    info.length += length;
    int fd = ::open((root + "/" + name).c_str(), O_RDONLY);
    for (int64_t off = 0; off < length;) {
      ssize_t n = ::pread(fd, buf.data(), std::min<size_t>(kPiece - inPiece, size_t(length - off)), off);
      if (n <= 0) std::abort();
      h.update(std::span<const uint8_t>(buf.data(), size_t(n)));
      inPiece += size_t(n);
      off += n;
      if (inPiece == kPiece) {
        auto s = h.sum();
        info.pieces.append(reinterpret_cast<const char*>(s.data()), 20);
        h.reset();
        inPiece = 0;
      }
    }
    ::close(fd);
  }
  if (inPiece > 0) {
    auto s = h.sum();
    info.pieces.append(reinterpret_cast<const char*>(s.data()), 20);
  }
  info.numPieces = uint32_t(info.pieces.size() / 20);
  return info;
}

struct Opened {
  std::vector<kelvo::detail::AllocatedFile> files;
  std::vector<kelvo::detail::Piece> pieces;
};

Opened openAll(const std::string& root, const detail::Info& info) {
  auto sto = kelvo::detail::makeFileStorage(root, 0755);
  Opened o;
  for (auto& f : info.files) {
    auto r = (*sto)->open(f.path, f.length);
    if (!r) {
      std::fprintf(stderr, "open %s: %s\n", f.path.c_str(), r.error().message().c_str());
      std::exit(1);
    }
    o.files.push_back({r->file, f.path, false});
  }
  o.pieces = kelvo::detail::makePieces(info, o.files);
  return o;
}

// One verifier run on this thread; the number of intact pieces.
uint32_t verifyOnce(std::span<const kelvo::detail::Piece> pieces) {
  asio::io_context ioc;
  auto v = std::make_shared<kelvo::detail::Verifier>();
  Chan<kelvo::detail::VerificationProgress> progress(pieces.size());
  Chan<std::shared_ptr<kelvo::detail::Verifier>> result(1);
  asio::co_spawn(ioc, v->run(pieces, progress, result), asio::detached);
  ioc.run();
  if (v->error) std::fprintf(stderr, "verify: %s\n", v->error.message().c_str());
  return v->bitfield.count();
}

void benchVerify(const std::string& dir, int64_t mib) {
  std::string root = dir + "/verify";
  fs::create_directories(root + "/t");
  int64_t half = mib / 2 << 20;
  int64_t other = (mib << 20) - half - 12345;  // the last piece shorter
  std::printf("making %lld MiB of random data in two files...\n", (long long)mib);
  shell("head -c " + std::to_string(half) + " /dev/urandom > " + root + "/t/one.bin");
  shell("head -c " + std::to_string(other) + " /dev/urandom > " + root + "/t/two.bin");
  auto info = infoOver(root, {{"t/one.bin", half}, {"t/two.bin", other}});
  auto o = openAll(root, info);
  std::string sha1sum = "sha1sum " + root + "/t/one.bin " + root + "/t/two.bin > /dev/null";

  shell(sha1sum);  // untimed passes: both read a warm page cache
  verifyOnce(o.pieces);
  auto t0 = Clock::now();
  uint32_t intact = verifyOnce(o.pieces);
  double engine = seconds(t0);
  t0 = Clock::now();
  shell(sha1sum);
  double tool = seconds(t0);
  std::printf("verify  %u of %u pieces intact\n", intact, info.numPieces);
  std::printf("verify  engine %8.1f MB/s   sha1sum %8.1f MB/s   ratio %.2f\n", mbps(info.length, engine),
              mbps(info.length, tool), tool / engine);
  for (auto& f : o.files) f.storage->close();
  fs::remove_all(root);
}

void benchWrite(const std::string& dir, int64_t mib) {
  std::string root = dir + "/write";
  fs::create_directories(root + "/t");
  int64_t length = mib << 20;
  // The pieces' bytes: random, and their hashes.
  std::vector<uint8_t> data(static_cast<size_t>(length));
  int rnd = ::open("/dev/urandom", O_RDONLY);
  for (size_t off = 0; off < data.size();) off += size_t(::read(rnd, data.data() + off, data.size() - off));
  ::close(rnd);
  detail::Info info;
  info.pieceLength = kPiece;
  info.length = length;
  info.files.push_back({length, "t/w.bin", false});
  kelvo::detail::Sha1 h;
  for (int64_t off = 0; off < length; off += kPiece) {
    h.reset();
    h.update(std::span<const uint8_t>(data.data() + off, kPiece));
    auto s = h.sum();
    info.pieces.append(reinterpret_cast<const char*>(s.data()), 20);
  }
  info.numPieces = uint32_t(length / kPiece);

  detail::MeterTicker ticker(false);
  auto writes = ticker.makeMeter(), speed = ticker.makeMeter();
  detail::Semaphore sem(1);
  kelvo::detail::BufferPool pool(kPiece, size_t(mib));
  // Returns the seconds of the writes alone: the pieces' buffers are filled before.
  auto writeAll = [&] {
    auto o = openAll(root, info);
    std::vector<std::shared_ptr<kelvo::detail::PieceWriter>> writers;
    for (auto& p : o.pieces) {
      auto buf = pool.get(p.length);
      std::memcpy(buf.data().data(), data.data() + int64_t(p.index) * kPiece, p.length);
      writers.push_back(std::make_shared<kelvo::detail::PieceWriter>(&p, std::any(), std::move(buf)));
    }
    // As the engine runs them: on two disk threads, the write semaphore letting one write
    // at a time while the other thread hashes the next piece.
    DiskPool disk(2);
    Chan<std::shared_ptr<kelvo::detail::PieceWriter>> result(o.pieces.size());
    Signal stop;
    std::latch ended(std::ptrdiff_t(writers.size()));
    auto t0 = Clock::now();
    for (auto& w : writers) {
      asio::co_spawn(disk.executor(), w->run(result, stop, *writes, *speed, sem),
                     [&](std::exception_ptr) { ended.count_down(); });
    }
    ended.wait();
    double s = seconds(t0);
    int failed = 0;
    for (auto& w : writers) failed += !w->hashOK || bool(w->error);
    for (auto& f : o.files) f.storage->close();
    if (failed) std::fprintf(stderr, "write: %d pieces failed\n", failed);
    return s;
  };
  std::string dd = "dd if=/dev/zero of=" + root + "/dd.bin bs=1M count=" + std::to_string(mib) +
                   " oflag=sync conv=notrunc status=none";
  shell(dd);
  writeAll();
  double engine = writeAll();
  auto t0 = Clock::now();
  shell(dd);
  double tool = seconds(t0);
  std::printf("write   engine %8.1f MB/s   dd oflag=sync %8.1f MB/s   ratio %.2f\n", mbps(length, engine),
              mbps(length, tool), tool / engine);
  fs::remove_all(root);
}

void benchCachedReads(const std::string& dir) {
  std::string root = dir + "/reads";
  fs::create_directories(root + "/t");
  const int64_t length = 256 << 20;
  shell("head -c " + std::to_string(length) + " /dev/urandom > " + root + "/t/r.bin");
  detail::Info info;
  info.pieceLength = kPiece;
  info.length = length;
  info.numPieces = uint32_t(length / kPiece);
  info.pieces.assign(size_t(info.numPieces) * 20, 'h');
  info.files.push_back({length, "t/r.bin", false});
  auto o = openAll(root, info);
  std::array<uint8_t, 20> peer{};
  std::vector<uint8_t> buf(16384);

  detail::MeterTicker ticker(false);
  auto cachedPass = [&] {
    // Smaller than the data, so that it evicts as it loads (the steady state of a session).
    auto cache = kelvo::detail::makePieceCache(64 << 20, std::chrono::minutes(1), 1, ticker);
    for (auto& p : o.pieces) {
      kelvo::detail::CachedPiece cp(p, *cache, kelvo::detail::kCachedPieceReadSize, peer);
      for (uint32_t off = 0; off < p.length; off += 16384) {
        if (cp.readAt(buf, off).err) std::abort();
      }
    }
  };
  int fd = ::open((root + "/t/r.bin").c_str(), O_RDONLY);
  auto preadPass = [&] {
    for (int64_t off = 0; off < length; off += 16384) {
      if (::pread(fd, buf.data(), buf.size(), off) != 16384) std::abort();
    }
  };
  cachedPass();
  preadPass();
  auto t0 = Clock::now();
  cachedPass();
  double engine = seconds(t0);
  t0 = Clock::now();
  preadPass();
  double plain = seconds(t0);
  ::close(fd);
  std::printf("reads   cached %8.1f MB/s   pread 16 KiB %8.1f MB/s   ratio %.2f\n", mbps(length, engine),
              mbps(length, plain), plain / engine);
  for (auto& f : o.files) f.storage->close();
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : fs::temp_directory_path().string();
  int64_t verifyMiB = argc > 2 ? std::atoll(argv[2]) : 1024;
  int64_t writeMiB = argc > 3 ? std::atoll(argv[3]) : 256;
  dir += "/kelvo-verify-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  if (verifyMiB > 0) benchVerify(dir, verifyMiB);
  if (writeMiB > 0) benchWrite(dir, writeMiB);
  benchCachedReads(dir);
  fs::remove_all(dir);
  return 0;
}
