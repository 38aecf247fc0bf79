// Pieces over files: how the stream is cut into pieces and sections, blocks around padding,
// reads and writes across files, the hash check, and the write semaphore.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "base/digest.h"
#include "kelvo/netx.h"
#include "kelvo/piece.h"
#include "kelvo/piecewriter.h"
#include "kelvo/semaphore.h"
#include "kelvo/verifier.h"
#include "storage_support.h"
#include "support.h"

namespace {

using namespace kelvo;
using kelvo::detail::PieceBlock;
using namespace std::chrono_literals;
using storagetest::Fixture;
using storagetest::fixture;
using storagetest::MemFile;

// Each piece's sections as (file index, offset, length).
std::vector<std::vector<std::tuple<int, int64_t, int64_t>>> layout(const Fixture& f) {
  std::vector<std::vector<std::tuple<int, int64_t, int64_t>>> out;
  for (auto& p : f.pieces) {
    out.emplace_back();
    // Section names look like "t/3"; dropping the first two characters leaves the file index.
    for (auto& s : p.data.sections) out.back().emplace_back(std::stoi(s.name.substr(2)), s.offset, s.length);
  }
  return out;
}

// The buffer is cut to the count the read reports, so a short read shows up as a shorter string.
// The error is stored on success too, which lets one variable serve several calls.
std::string readPiece(const kelvo::detail::Piece& p, int64_t off, size_t n, Error* err = nullptr) {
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
  // Piece 0 takes 60 + 10 + 0 + 30 bytes, leaving 20 of file 3, from offset 30, for piece 1. The
  // empty file inside the piece keeps a zero-length section, while the two after the last byte get
  // none.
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
  // File 0 now holds 50 bytes although its section still spans 60.
  auto shortFile = std::make_shared<MemFile>(cut.mem[0]->data().substr(0, 50));
  for (auto& s : cut.pieces[0].data.sections) {
    if (s.name == "t/0") s.file = shortFile;
  }
  Error err;
  // Ten bytes are left from offset 40, and stopping after some data gives UnexpectedEof. The read
  // at 55 starts past the file's end, gets nothing and gives plain Eof.
  EXPECT_EQ(readPiece(cut.pieces[0], 40, 30, &err), cut.mem[0]->data().substr(40, 10));
  EXPECT_EQ(err.code(), kelvo::Errc::UnexpectedEof);
  EXPECT_EQ(readPiece(cut.pieces[0], 55, 10, &err), "");
  EXPECT_EQ(err.code(), kelvo::Errc::Eof);
}

TEST(Pieces, BlocksAroundPadding) {
  // A negative length stands for a padding file of that size. Blocks are at most 16384 bytes and
  // never cover padding, but they do run across neighbouring data files. In "padding inside" the
  // first file leaves 20000 - 16384 = 3616 bytes, and the next block starts at 20000 + 3000 =
  // 23000.
  struct Case {
    std::string what;
    std::vector<int64_t> lengths;
    uint32_t pieceLength;
    std::vector<PieceBlock> blocks;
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
    // Padding counts towards the piece's length even though no block asks for it.
    EXPECT_EQ(f.pieces[0].length, c.pieceLength) << c.what;
    EXPECT_EQ(f.pieces[0].calculateBlocks(), c.blocks) << c.what;
  }
}

TEST(Pieces, WritesSkipPaddingAndHashesCheckTheWholePiece) {
  auto f = fixture(100, {30, -20, 40, -10});
  ASSERT_EQ(f.pieces.size(), 1u);
  auto& p = f.pieces[0];
  // The padding takes up its place in the stream as zeros, because the piece hash covers it.
  std::string stream = f.mem[0]->data() + std::string(20, '\0') + f.mem[2]->data() + std::string(10, '\0');
  kelvo::detail::Sha1 h;
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  EXPECT_TRUE(p.verifyHash(bytes, h)) << "padding reads as zeros and is hashed";
  // The same hash state serves all the checks, so it is reset between them.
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
  // Of the 100 bytes given, 30 + 40 go to data files; the 30 bytes of padding are skipped and not
  // counted.
  EXPECT_EQ(r.n, 70u);
  EXPECT_EQ(f.mem[0]->data(), std::string(30, 'z'));
  EXPECT_EQ(f.mem[2]->data(), std::string(40, 'z'));

  // The first error stops the write.
  f.mem[0]->failWrites = true;
  auto bad = p.data.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fresh.data()), 100));
  EXPECT_EQ(bad.err.message(), "disk broke");
  EXPECT_EQ(bad.n, 0u);
  // The single write is the one from the successful call above: after file 0 failed, file 2 was
  // not touched.
  EXPECT_EQ(f.mem[2]->writes, 1);

  kelvo::detail::PaddingFile pad;
  uint8_t one = 1;
  // Writing to a padding file directly is an error, which is why a piece's write has to step over
  // those sections.
  EXPECT_EQ(pad.writeAt(std::span<const uint8_t>(&one, 1), 0).err.message(), "attempt to write padding file");
}

TEST(Semaphore, CountsHoldersAndWaiters) {
  EXPECT_THROW(detail::Semaphore(0), std::logic_error);
  detail::Semaphore sem(2);
  sem.wait();
  sem.wait();
  EXPECT_EQ(sem.len(), 2);
  std::atomic<int> through{0};
  // Declared after the semaphore and the counter, so the threads are joined before the objects
  // they use are destroyed.
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] {
    sem.wait();
    ++through;
  });
  ASSERT_TRUE(kelvotest::eventually([&] { return sem.waiting() == 3; }));
  EXPECT_EQ(through.load(), 0);
  // A signal with waiters present passes the place on: one thread gets through, and len stays at 2
  // instead of dropping to 1.
  sem.signal();
  ASSERT_TRUE(kelvotest::eventually([&] { return through.load() == 1; }));
  EXPECT_EQ(sem.waiting(), 2);
  EXPECT_EQ(sem.len(), 2);
  sem.signal();
  sem.signal();
  ASSERT_TRUE(kelvotest::eventually([&] { return through.load() == 3; }));
  EXPECT_EQ(sem.waiting(), 0);
  // Five waits have succeeded against three signals, so two places are still held and two more
  // signals bring len to 0.
  EXPECT_EQ(sem.len(), 2);
  sem.signal();
  sem.signal();
  EXPECT_EQ(sem.len(), 0);
}

TEST(DiskPool, CallRunsOnAPoolThreadAndResumesTheCaller) {
  DiskPool disk(2);
  kelvotest::IoThreads io(2);
  auto strand = asio::make_strand(io.ex());
  auto caller = std::this_thread::get_id();
  // The coroutine refers to its lambda's captures. The lambda is a temporary that lives until this
  // whole statement ends, and run returns only with the finished result, so the captures outlast
  // the coroutine.
  auto [ranOn, resumedInStrand, value] = kelvotest::run(
      Executor(strand), [&]() -> Awaitable<std::tuple<std::thread::id, bool, int>> {
        std::thread::id on;
        int v = co_await disk.call([&] {
          on = std::this_thread::get_id();
          return 42;
        });
        // Evaluated after the co_await, so it tells whether the caller came back onto its strand
        // and did not go on running on the pool's thread.
        co_return std::tuple{on, strand.running_in_this_thread(), v};
      }());
  EXPECT_NE(ranOn, caller);
  EXPECT_TRUE(resumedInStrand);
  EXPECT_EQ(value, 42);
}

// A verifier's run on disk threads: its progress reports and its result as received.
struct Verification {
  // Progress is drained only after the result has arrived, so the channel must have room for all
  // the reports of a run. Without it the verifier would wait on a send and the result would not
  // come.
  Chan<kelvo::detail::VerificationProgress> progress{100};
  Chan<std::shared_ptr<kelvo::detail::Verifier>> result{1};
  std::shared_ptr<kelvo::detail::Verifier> v = std::make_shared<kelvo::detail::Verifier>();
  std::vector<uint32_t> checked;

  // The verifier gets only a span, so the caller's pieces must stay alive until this returns. A
  // null return means the result channel gave no value.
  std::shared_ptr<kelvo::detail::Verifier> run(DiskPool& disk, kelvotest::IoThreads& io, std::span<const kelvo::detail::Piece> pieces) {
    asio::co_spawn(disk.executor(), v->run(pieces, progress, result), asio::detached);
    auto got = kelvotest::run(io.ex(), result.recv());
    while (auto p = progress.tryRecv()) checked.push_back(p->checked);
    return got ? *got : nullptr;
  }
};

TEST(Verifier, SetsIntactPiecesAndSkipsUnwantedOnes) {
  DiskPool disk(2);
  kelvotest::IoThreads io;
  auto f = fixture(100, {250, 120, -30, 500});  // 9 pieces, the last of 100 bytes
  ASSERT_EQ(f.pieces.size(), 9u);
  // File 3 starts at 250 + 120 + 30 = 400 in the stream, so its offset 200 is stream byte 600, the
  // first byte of piece 6.
  f.mem[3]->writeAt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("X"), 1), 200);  // piece 6
  f.pieces[3].unwanted = true;
  f.pieces[7].unwanted = true;
  Verification run;
  auto v = run.run(disk, io, f.pieces);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->error);
  EXPECT_EQ(v->bitfield.len(), 9u);
  std::vector<bool> bits;
  for (uint32_t i = 0; i < 9; ++i) bits.push_back(v->bitfield.test(i));
  EXPECT_EQ(bits, (std::vector<bool>{true, true, true, false, true, true, false, false, true}));
  // Progress counts pieces passed, not pieces read: the unwanted 3 and 7 and the damaged 6 are
  // reported like the others.
  EXPECT_EQ(run.checked, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // File 0 covers stream bytes 0 to 250, so pieces 0, 1 and 2 each read it once.
  EXPECT_EQ(f.mem[0]->reads, 3) << "unwanted pieces are not read";

  // A read error ends the check with what was found before it.
  f.pieces[3].unwanted = false;
  // File 1 covers stream bytes 250 to 370. Piece 2 is the first to reach it, so the check ends
  // there, with bits 0 and 1 kept and no progress report for piece 2.
  f.mem[1]->failReads = true;  // pieces 2 and 3
  Verification failing;
  auto w = failing.run(disk, io, f.pieces);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->error.message(), "read broke");
  EXPECT_TRUE(w->bitfield.test(0) && w->bitfield.test(1));
  EXPECT_EQ(w->bitfield.count(), 2u);
  EXPECT_EQ(failing.checked, (std::vector<uint32_t>{1, 2}));
}

TEST(Verifier, CloseWhileProgressWaitsEndsWithoutResult) {
  DiskPool disk(1);
  kelvotest::IoThreads io;
  auto f = fixture(100, {1000});
  Chan<kelvo::detail::VerificationProgress> progress(0);  // nobody takes it
  Chan<std::shared_ptr<kelvo::detail::Verifier>> result(1);
  auto v = std::make_shared<kelvo::detail::Verifier>();
  asio::co_spawn(disk.executor(), v->run(f.pieces, progress, result), asio::detached);
  // One read means the first piece has been loaded. With an unbuffered progress channel and no
  // receiver, the verifier cannot get past reporting it, so the close finds it there.
  ASSERT_TRUE(kelvotest::eventually([&] { return f.mem[0]->reads == 1; }));
  kelvotest::run(io.ex(), v->close());
  EXPECT_FALSE(result.tryRecv());
  EXPECT_EQ(f.mem[0]->reads, 1) << "no piece is read after the stop";
}

// A piece writer's run on disk threads, its hand-over received.
std::shared_ptr<kelvo::detail::PieceWriter> writePiece(DiskPool& disk, kelvotest::IoThreads& io, kelvo::detail::Piece& p,
                                                      std::string_view bytes, detail::Meter& writes, detail::Meter& speed,
                                                      detail::Semaphore& sem) {
  // Runs one piece through a writer and blocks until the writer is handed back. The stop signal is
  // local and never fired, so the call returns only once the writer has sent its result, which
  // includes any wait for the semaphore.
  kelvo::detail::BufferPool pool(1 << 16);
  auto buf = pool.get(bytes.size());
  std::memcpy(buf.data().data(), bytes.data(), bytes.size());
  auto w = std::make_shared<kelvo::detail::PieceWriter>(&p, std::any(std::string("peer 1")), std::move(buf));
  Chan<std::shared_ptr<kelvo::detail::PieceWriter>> result(1);
  Signal stop;
  asio::co_spawn(disk.executor(), w->run(result, stop, writes, speed, sem), asio::detached);
  auto got = kelvotest::run(io.ex(), result.recv());
  return got ? *got : nullptr;
}

TEST(PieceWriter, WritesOnlyAMatchingPieceInsideTheSemaphore) {
  DiskPool disk(2);
  kelvotest::IoThreads io;
  auto f = fixture(100, {60, -10, 80});
  detail::MeterTicker ticker(false);
  auto writes = ticker.makeMeter(), speed = ticker.makeMeter();
  detail::Semaphore sem(1);

  std::string good = f.stream.substr(0, 100);
  // Dots replace the first 60 bytes, so correct content found later can only have come from the
  // writer. This also counts as one write per file, the baseline for the checks below.
  for (auto& m : f.mem) m->writeAt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(std::string(80, '.').data()), 60), 0);
  std::string bad = good;
  bad[50] ^= 1;
  // A hash mismatch is reported through hashOK, not as an error, and it leaves both the files and
  // the write meter alone.
  auto refused = writePiece(disk, io, f.pieces[0], bad, *writes, *speed, sem);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->hashOK);
  EXPECT_FALSE(refused->error);
  EXPECT_EQ(f.mem[0]->writes, 1) << "only the test's own write";
  EXPECT_EQ(writes->count(), 0);
  EXPECT_EQ(std::any_cast<std::string>(refused->source), "peer 1");

  // With the only place taken, a matching piece waits for it.
  sem.wait();
  std::future<std::shared_ptr<kelvo::detail::PieceWriter>> pending =
      std::async(std::launch::async, [&] { return writePiece(disk, io, f.pieces[0], good, *writes, *speed, sem); });
  ASSERT_TRUE(kelvotest::eventually([&] { return sem.waiting() == 1; }));
  // The writer is already queued at the semaphore and file 0 has seen no new write, so the place
  // is taken before the disk is touched.
  EXPECT_EQ(f.mem[0]->writes, 1);
  sem.signal();
  auto written = pending.get();
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->hashOK);
  EXPECT_FALSE(written->error);
  EXPECT_EQ(f.mem[0]->data(), f.stream.substr(0, 60));
  // Piece 0 is 60 bytes of file 0, 10 of padding and 30 of file 2, so file 2 begins with stream
  // byte 70.
  EXPECT_EQ(f.mem[2]->data().substr(0, 30), f.stream.substr(70, 30));
  EXPECT_EQ(writes->count(), 1);
  // The speed meter counts the full piece length, its 10 bytes of padding included, while the
  // write meter counts one per piece.
  EXPECT_EQ(speed->count(), 100);
  EXPECT_EQ(sem.len(), 0);

  // A failed write comes back in error.
  f.mem[2]->failWrites = true;
  auto broken = writePiece(disk, io, f.pieces[0], good, *writes, *speed, sem);
  ASSERT_TRUE(broken);
  // The hash was right and only the disk failed, so hashOK and error have to be read together. The
  // semaphore's place is given back on this path as well.
  EXPECT_TRUE(broken->hashOK);
  EXPECT_EQ(broken->error.message(), "disk broke");
  EXPECT_EQ(sem.len(), 0);
}

TEST(PieceWriter, StopDropsTheHandOver) {
  DiskPool disk(1);
  kelvotest::IoThreads io;
  auto f = fixture(100, {100});
  detail::MeterTicker ticker(false);
  auto writes = ticker.makeMeter(), speed = ticker.makeMeter();
  detail::Semaphore sem(1);
  kelvo::detail::BufferPool pool(100);
  auto w = std::make_shared<kelvo::detail::PieceWriter>(&f.pieces[0], std::any(), pool.get(100));
  Chan<std::shared_ptr<kelvo::detail::PieceWriter>> result(0);  // nobody takes it
  Signal stop, ended;
  // A completion handler takes the place of detached here, because the coroutine's end is what the
  // test has to observe.
  asio::co_spawn(disk.executor(), w->run(result, stop, *writes, *speed, sem), [&](std::exception_ptr) { ended.fire(); });
  // The writer waits at a channel nobody reads, and stays there until stopped.
  ASSERT_TRUE(kelvotest::eventually([&] { return result.sendersWaiting() == 1; }));
  EXPECT_FALSE(ended.fired());
  stop.fire();
  EXPECT_TRUE(kelvotest::eventually([&] { return ended.fired(); }));
  // Read only after ended has fired, when the writer no longer runs on the pool's thread.
  EXPECT_FALSE(w->hashOK) << "zeros are not the piece";
}

// A batch is hashed piece after piece with one SHA-1 state on one thread: each piece is
// checked on its own bytes (a state not reset after a piece fails every later one), written
// where it belongs, and the batch comes back once, in its order.
TEST(PieceWriter, BatchWritesEachPieceAndHandsTheBatchBackOnce) {
  DiskPool disk(1);
  kelvotest::IoThreads io;
  auto f = fixture(100, {150, 120});  // pieces [0,100) [100,200) [200,270)
  detail::MeterTicker ticker(false);
  auto writes = ticker.makeMeter(), speed = ticker.makeMeter();
  detail::Semaphore sem(1);
  kelvo::detail::BufferPool pool(100);
  // Dots mark the bytes that were not written, so a skipped piece and a piece written at the wrong
  // offset both show up in the files.
  const std::string stale0(150, '.'), stale1(120, '.');
  f.mem[0]->writeAt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stale0.data()), stale0.size()), 0);
  f.mem[1]->writeAt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stale1.data()), stale1.size()), 0);

  struct Case {
    uint32_t piece;
    bool corrupt;
  };
  // The pieces are out of index order and the corrupt one sits in the middle, so a good piece must
  // still be hashed and written correctly after a failed one.
  const std::vector<Case> order{{2, false}, {1, true}, {0, false}};
  kelvo::detail::PieceWriteBatch batch;
  for (const auto& c : order) {
    const auto& p = f.pieces[c.piece];
    // Piece 2 is the short last one, 70 bytes from stream offset 200, so its own length is used
    // instead of 100.
    std::string bytes = f.stream.substr(size_t(p.index) * 100, p.length);
    if (c.corrupt) bytes[7] ^= 1;
    auto buf = pool.get(bytes.size());
    std::memcpy(buf.data().data(), bytes.data(), bytes.size());
    batch.push_back(std::make_shared<kelvo::detail::PieceWriter>(&f.pieces[c.piece], std::any(c.piece), std::move(buf)));
  }
  Chan<kelvo::detail::PieceWriteBatch> result(4);
  Signal stop;
  asio::co_spawn(disk.executor(), kelvo::detail::runPieceWriteBatch(batch, result, stop, *writes, *speed, sem), asio::detached);
  auto got = kelvotest::run(io.ex(), result.recv());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    // Compares pointers: the batch returns the same writer objects, each in its original position.
    EXPECT_EQ((*got)[i], batch[i]) << "the batch's order";
    EXPECT_EQ((*got)[i]->hashOK, !order[i].corrupt);
    EXPECT_FALSE((*got)[i]->error);
  }
  EXPECT_EQ(result.size(), 0u) << "one hand-over for the whole batch";
  // Piece 1 would have filled the last 50 bytes of file 0 and the first 50 of file 1. It was
  // refused, so both stretches keep their dots, and piece 2 lands at offset 50 of file 1.
  EXPECT_EQ(f.mem[0]->data(), f.stream.substr(0, 100) + std::string(50, '.'));
  EXPECT_EQ(f.mem[1]->data(), std::string(50, '.') + f.stream.substr(200, 70));
  EXPECT_EQ(writes->count(), 2);
  // Only the two good pieces count: 100 + 70 bytes.
  EXPECT_EQ(speed->count(), 170);
  EXPECT_EQ(sem.len(), 0);
}

}  // namespace
