// Pieces over files: how the stream is cut into pieces and sections, blocks around padding,
// reads and writes across files, the hash check, and the write semaphore.
#include <gtest/gtest.h>

#include <thread>

#include "base/digest.h"
#include "kelvo/netx.h"
#include "kelvo/piece.h"
#include "kelvo/semaphore.h"
#include "support.h"

namespace {

using namespace kelvo;
using piece::Block;

// A file in memory, counting its writes.
class MemFile : public storage::File {
 public:
  explicit MemFile(std::string data) : data_(std::move(data)) {}
  Error close() override { return {}; }
  storage::IoResult readAt(std::span<uint8_t> buf, int64_t off) override {
    std::lock_guard lk(mu_);
    if (off >= int64_t(data_.size())) return {0, netx::errEOF()};
    size_t n = std::min(buf.size(), data_.size() - size_t(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    return {n, n < buf.size() ? netx::errEOF() : Error()};
  }
  storage::IoResult writeAt(std::span<const uint8_t> buf, int64_t off) override {
    std::lock_guard lk(mu_);
    ++writes;
    if (failWrites) return {0, newError("disk broke")};
    if (data_.size() < size_t(off) + buf.size()) data_.resize(size_t(off) + buf.size());
    std::memcpy(data_.data() + off, buf.data(), buf.size());
    return {buf.size(), {}};
  }
  std::string data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  int writes = 0;
  bool failWrites = false;

 private:
  std::mutex mu_;
  std::string data_;
};

struct Fixture {
  metainfo::Info info;
  std::vector<std::shared_ptr<MemFile>> mem;
  std::vector<allocator::File> files;
  std::vector<piece::Piece> pieces;
};

// Files of the given lengths (negative: padding of that length) filled with distinct bytes,
// and the pieces over them.
Fixture fixture(uint32_t pieceLength, std::vector<int64_t> lengths) {
  Fixture f;
  std::string stream;
  for (size_t i = 0; i < lengths.size(); ++i) {
    bool pad = lengths[i] < 0;
    int64_t n = pad ? -lengths[i] : lengths[i];
    std::string data(size_t(n), pad ? '\0' : char('A' + i));
    for (size_t k = 0; !pad && k < data.size(); k += 7) data[k] = char('a' + (k / 7) % 26);
    stream += data;
    f.info.files.push_back({n, "t/" + std::to_string(i), pad});
    f.mem.push_back(std::make_shared<MemFile>(pad ? std::string() : data));
    storage::FilePtr handle = pad ? storage::FilePtr(std::make_shared<storage::PaddingFile>()) : f.mem.back();
    f.files.push_back({handle, f.info.files.back().path, pad});
  }
  f.info.pieceLength = pieceLength;
  f.info.length = int64_t(stream.size());
  f.info.numPieces = uint32_t((stream.size() + pieceLength - 1) / pieceLength);
  for (uint32_t i = 0; i < f.info.numPieces; ++i) {
    auto h = brindel::base::sha1(std::string_view(stream).substr(size_t(i) * pieceLength, pieceLength));
    f.info.pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
  }
  f.pieces = piece::newPieces(f.info, f.files);
  return f;
}

// Each piece's sections as (file index, offset, length).
std::vector<std::vector<std::tuple<int, int64_t, int64_t>>> layout(const Fixture& f) {
  std::vector<std::vector<std::tuple<int, int64_t, int64_t>>> out;
  for (auto& p : f.pieces) {
    out.emplace_back();
    for (auto& s : p.data.sections) out.back().emplace_back(std::stoi(s.name.substr(2)), s.offset, s.length);
  }
  return out;
}

std::string readPiece(const piece::Piece& p, int64_t off, size_t n, Error* err = nullptr) {
  std::string out(n, '?');
  auto r = p.data.readAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n), off);
  if (err) *err = r.err;
  out.resize(r.n);
  return out;
}

TEST(Pieces, CutOverFiles) {
  using L = std::vector<std::vector<std::tuple<int, int64_t, int64_t>>>;
  // One file, not a multiple of the piece length.
  auto single = fixture(100, {250});
  EXPECT_EQ(layout(single), (L{{{0, 0, 100}}, {{0, 100, 100}}, {{0, 200, 50}}}));
  EXPECT_EQ(single.pieces[2].length, 50u);
  EXPECT_EQ(single.pieces[1].index, 1u);

  // A piece over three files; an empty file between two; empty files after the end.
  auto three = fixture(100, {60, 10, 0, 50, 30, 0, 0});
  EXPECT_EQ(layout(three), (L{{{0, 0, 60}, {1, 0, 10}, {2, 0, 0}, {3, 0, 30}}, {{3, 30, 20}, {4, 0, 30}}}));
  EXPECT_EQ(three.pieces[1].length, 50u);

  // An empty file right on a piece boundary opens the next piece.
  auto boundary = fixture(100, {100, 0, 20});
  EXPECT_EQ(layout(boundary), (L{{{0, 0, 100}}, {{1, 0, 0}, {2, 0, 20}}}));

  for (auto& p : three.pieces) {
    auto h = three.info.pieceHash(p.index);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), p.hash.begin()));
  }
}

TEST(Pieces, ReadsAcrossFiles) {
  auto f = fixture(100, {60, 10, 0, 50, 30});
  std::string stream;
  for (auto& m : f.mem) stream += m->data();
  auto& p0 = f.pieces[0];
  // From inside the second section, on into the fourth.
  EXPECT_EQ(readPiece(p0, 65, 20), stream.substr(65, 20));
  EXPECT_EQ(readPiece(p0, 0, 100), stream.substr(0, 100));
  EXPECT_EQ(readPiece(f.pieces[1], 10, 40), stream.substr(110, 40));
  EXPECT_EQ(readPiece(p0, 100, 0), "");

  // A file shorter than its span: the read stops there and never runs on into the next
  // file's bytes.
  auto cut = fixture(100, {60, 40});
  auto shortFile = std::make_shared<MemFile>(cut.mem[0]->data().substr(0, 50));
  for (auto& s : cut.pieces[0].data.sections) {
    if (s.name == "t/0") s.file = shortFile;
  }
  Error err;
  EXPECT_EQ(readPiece(cut.pieces[0], 40, 30, &err), cut.mem[0]->data().substr(40, 10));
  EXPECT_EQ(err, netx::errUnexpectedEOF());
  EXPECT_EQ(readPiece(cut.pieces[0], 55, 10, &err), "");
  EXPECT_EQ(err, netx::errEOF());
}

TEST(Pieces, BlocksAroundPadding) {
  struct Case {
    std::string what;
    std::vector<int64_t> lengths;
    uint32_t pieceLength;
    std::vector<Block> blocks;
  } cases[] = {
      {"no padding", {40000}, 40000, {{0, 16384}, {16384, 16384}, {32768, 7232}}},
      {"padding at the end", {33768, -1000}, 34768, {{0, 16384}, {16384, 16384}, {32768, 1000}}},
      {"data ends on a block, then padding", {32768, -500}, 33268, {{0, 16384}, {16384, 16384}}},
      {"padding inside", {20000, -3000, 10000}, 33000, {{0, 16384}, {16384, 3616}, {23000, 10000}}},
      {"a block over two files", {10000, 10000}, 20000, {{0, 16384}, {16384, 3616}}},
  };
  for (auto& c : cases) {
    auto f = fixture(c.pieceLength, c.lengths);
    ASSERT_EQ(f.pieces.size(), 1u) << c.what;
    EXPECT_EQ(f.pieces[0].length, c.pieceLength) << c.what;
    EXPECT_EQ(f.pieces[0].calculateBlocks(), c.blocks) << c.what;
  }
}

TEST(Pieces, WritesSkipPaddingAndHashesCheckTheWholePiece) {
  auto f = fixture(100, {30, -20, 40, -10});
  ASSERT_EQ(f.pieces.size(), 1u);
  auto& p = f.pieces[0];
  std::string stream = f.mem[0]->data() + std::string(20, '\0') + f.mem[2]->data() + std::string(10, '\0');
  piece::Sha1 h;
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  EXPECT_TRUE(p.verifyHash(bytes, h)) << "padding reads as zeros and is hashed";
  h.reset();
  EXPECT_EQ(readPiece(p, 0, 100), stream);
  EXPECT_FALSE(p.verifyHash(bytes.first(99), h)) << "a shorter buffer is false";
  h.reset();
  std::string flipped = stream;
  flipped[3] ^= 1;
  EXPECT_FALSE(p.verifyHash(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(flipped.data()), 100), h));

  // Write new bytes: only the data sections are written, at their offsets.
  std::string fresh(100, 'z');
  auto r = p.data.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fresh.data()), 100));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 70u);
  EXPECT_EQ(f.mem[0]->data(), std::string(30, 'z'));
  EXPECT_EQ(f.mem[2]->data(), std::string(40, 'z'));

  // The first error stops the write.
  f.mem[0]->failWrites = true;
  auto bad = p.data.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fresh.data()), 100));
  EXPECT_EQ(bad.err.message(), "disk broke");
  EXPECT_EQ(bad.n, 0u);
  EXPECT_EQ(f.mem[2]->writes, 1);

  storage::PaddingFile pad;
  uint8_t one = 1;
  EXPECT_EQ(pad.writeAt(std::span<const uint8_t>(&one, 1), 0).err.message(), "attempt to write padding file");
}

TEST(Semaphore, CountsHoldersAndWaiters) {
  EXPECT_THROW(semaphore::Semaphore(0), std::logic_error);
  semaphore::Semaphore sem(2);
  sem.wait();
  sem.wait();
  EXPECT_EQ(sem.len(), 2);
  std::atomic<int> through{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    sem.wait();
    ++through;
  });
  ASSERT_TRUE(kelvotest::eventually([&] { return sem.waiting() == 3; }));
  EXPECT_EQ(through.load(), 0);
  sem.signal();
  ASSERT_TRUE(kelvotest::eventually([&] { return through.load() == 1; }));
  EXPECT_EQ(sem.waiting(), 2);
  EXPECT_EQ(sem.len(), 2);
  sem.signal();
  sem.signal();
  ASSERT_TRUE(kelvotest::eventually([&] { return through.load() == 3; }));
  EXPECT_EQ(sem.waiting(), 0);
  EXPECT_EQ(sem.len(), 2);
  sem.signal();
  sem.signal();
  EXPECT_EQ(sem.len(), 0);
}

}  // namespace
