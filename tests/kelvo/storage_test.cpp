// The files of a torrent on disk: the file storage (folders, sizes, permissions, names that
// would leave the root, shared handles) and the allocator (existing and missing files,
// kept parts, a full disk, a close while it waits).
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/allocator.h"
#include "kelvo/filesection.h"
#include "kelvo/filestorage.h"
#include "kelvo/netx.h"
#include "storage_support.h"
#include "support.h"

namespace {

using namespace kelvo;
using storagetest::readFile;
using storagetest::TempDir;
using storagetest::writeFile;
namespace fs = std::filesystem;

std::shared_ptr<kelvo::detail::FileStorage> storageAt(const std::string& dir, mode_t perm = 0755) {
  auto s = kelvo::detail::makeFileStorage(dir, perm);
  EXPECT_TRUE(s);
  return *s;
}

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the listing's own
}

std::string readAll(kelvo::detail::StorageFile& f, size_t n) {
  std::string out(n, '\0');
  auto r = f.readAt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n), 0);
  out.resize(r.n);
  return out;
}

// Runs fn in a child process and gives its exit status (0: every check held).
template <class F>
int inChild(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

TEST(FileStorage, CreatesFitsAndRefuses) {
  TempDir dir;
  auto sto = storageAt(dir.path());
  EXPECT_EQ(sto->rootDir(), dir.path());

  auto made = sto->open("t/a/b/c.bin", 5000);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(made->exists);
  EXPECT_EQ(fs::file_size(dir / "t/a/b/c.bin"), 5000u);
  auto empty = sto->open("t/empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(dir / "t/empty"), 0u);

  writeFile(dir / "t/long", std::string(300, 'L'));
  writeFile(dir / "t/short", "SS");
  auto cut = sto->open("t/long", 100);
  auto grown = sto->open("t//./short", 10);
  ASSERT_TRUE(cut && grown);
  EXPECT_TRUE(cut->exists && cut->resized);
  EXPECT_TRUE(grown->exists && grown->resized);
  EXPECT_EQ(readFile(dir / "t/long"), std::string(100, 'L'));
  EXPECT_EQ(readFile(dir / "t/short"), std::string("SS") + std::string(8, '\0'));
  auto same = sto->open("t/short", 10);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->exists);
  EXPECT_FALSE(same->resized);

  // Through the handle: a write lands in the file, a read past the end says so.
  std::string data = "hello";
  auto w = grown->file->writeAt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), 5), 3);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(readFile(dir / "t/short"), std::string("SS\0hello\0\0", 10));
  std::vector<uint8_t> buf(8);
  auto r = grown->file->readAt(buf, 6);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.err.code(), kelvo::Errc::Eof);

  // A folder where the file should be: the system's error, and nothing left open.
  fs::create_directories(dir / "t/isdir");
  int before = openDescriptors();
  auto folder = sto->open("t/isdir", 10);
  ASSERT_FALSE(folder);
  auto* pe = folder.error().as<kelvo::detail::PathError>();
  ASSERT_NE(pe, nullptr) << folder.error().message();
  EXPECT_EQ(pe->err, EISDIR);
  EXPECT_EQ(folder.error().message(), "open " + (dir / "t/isdir") + ": is a directory");
  // A file where a folder should be.
  auto underFile = sto->open("t/long/x", 1);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().as<kelvo::detail::PathError>()->err, ENOTDIR);
  EXPECT_EQ(openDescriptors(), before);

  // No name leaves the root, whatever a reader upstream let through.
  std::string escaped = fs::path(dir.path()).filename().string() + "-escaped";
  for (const std::string& bad : std::vector<std::string>{"../" + escaped, "a/../../" + escaped, "/etc/passwd", "..", ".", "", std::string("a\0b", 3)}) {
    auto e = sto->open(bad, 1);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().message().starts_with("invalid file name: ")) << e.error().message();
  }
  EXPECT_FALSE(fs::exists(fs::path(dir.path() + "-escaped")));
  auto inner = sto->open("t/a/../inner", 1);
  ASSERT_TRUE(inner);
  EXPECT_TRUE(fs::exists(dir / "t/inner"));
}

// A piece of several MiB goes to its files in bounded writes: every byte lands at its offset,
// across the boundary of two files and around a padding span, nothing past the spans.
TEST(FileStorage, LongPieceLandsWholeAcrossFiles) {
  TempDir dir;
  auto sto = storageAt(dir.path());
  constexpr int64_t kA = (1 << 20) + 100, kB = (3 << 20) + 7, kPad = 1000;
  auto a = sto->open("t/a.bin", kA);
  auto b = sto->open("t/b.bin", kB);
  ASSERT_TRUE(a && b);
  // The piece: a's last 700,013 bytes, a padding span, then b from 5 for 2 MiB + 3.
  const int64_t inA = 700013, inB = (2 << 20) + 3;
  kelvo::detail::PieceSections pc{{{a->file, kA - inA, inA, "t/a.bin", false},
                         {nullptr, 0, kPad, "pad", true},
                         {b->file, 5, inB, "t/b.bin", false}}};
  std::vector<uint8_t> bytes(size_t(inA + kPad + inB));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + i / 4099);
  auto w = pc.write(bytes);
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.n, size_t(inA + inB));
  const std::string fa = readFile(dir / "t/a.bin"), fb = readFile(dir / "t/b.bin");
  ASSERT_EQ(fa.size(), size_t(kA));
  ASSERT_EQ(fb.size(), size_t(kB));
  EXPECT_EQ(fa.substr(0, size_t(kA - inA)), std::string(size_t(kA - inA), '\0'));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + inA, fa.begin() + (kA - inA),
                         [](uint8_t x, char y) { return x == uint8_t(y); }));
  EXPECT_EQ(fb.substr(0, 5), std::string(5, '\0'));
  EXPECT_TRUE(std::equal(bytes.begin() + inA + kPad, bytes.end(), fb.begin() + 5,
                         [](uint8_t x, char y) { return x == uint8_t(y); }));
  EXPECT_EQ(fb.substr(size_t(5 + inB)), std::string(size_t(kB - 5 - inB), '\0'));
  std::vector<uint8_t> back(bytes.size());
  auto r = pc.readAt(back, 0);
  ASSERT_FALSE(r.err);
  for (int64_t i = inA; i < inA + kPad; ++i) bytes[size_t(i)] = 0;  // padding reads as zeros
  EXPECT_TRUE(back == bytes);
}

TEST(FileStorage, RelativeRootAndPermissions) {
  TempDir dir;
  int st = inChild([&] {
    ::umask(0);
    if (::chdir(dir.path().c_str()) != 0) return 1;
    auto sto = kelvo::detail::makeFileStorage("rel/root", 0750);
    if (!sto || (*sto)->rootDir() != dir / "rel/root") return 2;
    if (!(*sto)->open("d1/d2/f", 3)) return 3;
    struct stat f{}, d{};
    ::stat((dir / "rel/root/d1/d2/f").c_str(), &f);
    ::stat((dir / "rel/root/d1/d2").c_str(), &d);
    if ((f.st_mode & 07777) != 0640) return 4;
    if ((d.st_mode & 07777) != 0750) return 5;
    return 0;
  });
  EXPECT_EQ(st, 0);
}

TEST(FileStorage, ClosedHandleNeverReachesAReusedDescriptor) {
  TempDir dir;
  auto sto = storageAt(dir.path());
  writeFile(dir / "a", "AAAA");
  writeFile(dir / "b", "BBBB");
  int before = openDescriptors();
  auto a = sto->open("a", 4);
  ASSERT_TRUE(a);
  auto reader = a->file;  // another task's hold on the same handle
  EXPECT_FALSE(a->file->close());
  EXPECT_EQ(openDescriptors(), before) << "no operation was under way: the descriptor went at once";
  EXPECT_EQ(a->file->close().code(), kelvo::Errc::FileClosed);
  // b most likely gets a's old number; the old handle must not read it.
  auto b = sto->open("b", 4);
  ASSERT_TRUE(b);
  std::vector<uint8_t> buf(4);
  auto r = reader->readAt(buf, 0);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.code(), kelvo::Errc::FileClosed);
  auto w = reader->writeAt(buf, 0);
  EXPECT_EQ(w.err.code(), kelvo::Errc::FileClosed);
  EXPECT_EQ(readFile(dir / "b"), "BBBB");
}

// The allocator run on disk threads, its result taken on an I/O thread.
struct Allocation {
  std::shared_ptr<kelvo::detail::Allocator> a = std::make_shared<kelvo::detail::Allocator>();
  Chan<kelvo::detail::AllocationProgress> progress{1000};
  Chan<std::shared_ptr<kelvo::detail::Allocator>> result{1};
  std::vector<int64_t> progressSeen;

  // The allocator as handed over, or none.
  std::shared_ptr<kelvo::detail::Allocator> run(DiskPool& disk, kelvotest::IoThreads& io, const detail::Info& info,
                                            kelvo::detail::StoragePtr sto, kelvo::detail::StoragePtr parts = nullptr,
                                            std::optional<std::vector<bool>> wanted = std::nullopt) {
    asio::co_spawn(disk.executor(),
                   a->run(std::make_shared<detail::Info>(info), sto, parts, std::move(wanted), progress, result),
                   asio::detached);
    auto got = kelvotest::run(io.ex(), result.recv());
    while (auto p = progress.tryRecv()) progressSeen.push_back(p->allocatedSize);
    return got ? *got : nullptr;
  }
};

detail::Info infoOf(std::vector<detail::InfoFile> files) {
  detail::Info info;
  for (auto& f : files) info.length += f.length;
  info.pieceLength = 16384;
  info.numPieces = uint32_t((info.length + 16383) / 16384);
  info.pieces.assign(size_t(info.numPieces) * 20, 'h');
  info.files = std::move(files);
  return info;
}

TEST(Allocator, ExistingMissingAndPaddingFiles) {
  TempDir dir;
  DiskPool disk(2);
  kelvotest::IoThreads io;
  writeFile(dir / "t/a", std::string(50, 'a'));   // longer: cut
  writeFile(dir / "t/b", "b");                     // shorter: extended
  writeFile(dir / "t/c", std::string(30, 'c'));   // right
  auto info = infoOf({{40, "t/a"}, {20, "t/b"}, {30, "t/c"}, {10, "t/pad", true}});
  Allocation run;
  auto a = run.run(disk, io, info, storageAt(dir.path()));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->error);
  EXPECT_TRUE(a->hasExisting);
  EXPECT_FALSE(a->hasMissing) << "a padding file is neither existing nor missing";
  EXPECT_EQ(a->resized, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(fs::file_size(dir / "t/a"), 40u);
  EXPECT_EQ(fs::file_size(dir / "t/b"), 20u);
  EXPECT_FALSE(fs::exists(dir / "t/pad"));
  EXPECT_EQ(run.progressSeen, (std::vector<int64_t>{40, 60, 90, 100}));
  ASSERT_EQ(a->files.size(), 4u);
  EXPECT_EQ(a->files[3].name, "t/pad");
  EXPECT_TRUE(a->files[3].padding);
  EXPECT_EQ(readAll(*a->files[3].storage, 4), std::string(4, '\0'));
  EXPECT_EQ(readAll(*a->files[0].storage, 3), "aaa");

  writeFile(dir / "u/x", "x");
  Allocation second;
  auto b = second.run(disk, io, infoOf({{1, "u/x"}, {5, "u/new"}}), storageAt(dir.path()));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->hasExisting && b->hasMissing);
  EXPECT_TRUE(b->resized.empty());
}

TEST(Allocator, KeptParts) {
  TempDir dir;
  DiskPool disk(2);
  kelvotest::IoThreads io;
  auto sto = storageAt(dir / "dest");
  auto parts = storageAt(dir / "parts");
  const int64_t big = 3 * int64_t(kelvo::detail::kPartChunk) + 100;
  auto info = infoOf({{10, "t/wanted"}, {big, "t/later"}, {20, "t/there"}});
  writeFile(dir / "dest/t/there", std::string(20, 'T'));

  // Not wanted: a missing file is kept as its part, an existing one is used in place.
  Allocation first;
  auto a = first.run(disk, io, info, sto, parts, std::vector<bool>{true, false, false});
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->error) << a->error.message();
  EXPECT_TRUE(fs::exists(dir / "dest/t/wanted"));
  EXPECT_FALSE(fs::exists(dir / "dest/t/later"));
  EXPECT_EQ(fs::file_size(dir / "parts/1"), uint64_t(big));
  EXPECT_FALSE(fs::exists(dir / "parts/2"));
  // What pieces write to the unwanted file goes to the part: data in the first and the
  // last chunk, zeros between.
  std::string head = "first chunk", tail = "last chunk";
  a->files[1].storage->writeAt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()), 5);
  a->files[1].storage->writeAt(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()), big - 10);
  for (auto& f : a->files) f.storage->close();

  // Wanted now: the real file is made and the part's data moved in.
  writeFile(dir / "dest/t/later", "");
  fs::remove(dir / "dest/t/later");
  Allocation second;
  auto b = second.run(disk, io, info, sto, parts, std::vector<bool>{true, true, true});
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->error) << b->error.message();
  EXPECT_FALSE(fs::exists(dir / "parts/1"));
  EXPECT_TRUE(b->hasExisting);
  EXPECT_FALSE(b->hasMissing) << "the later file was filled from its part";
  std::string later = readFile(dir / "dest/t/later");
  ASSERT_EQ(later.size(), size_t(big));
  EXPECT_EQ(later.substr(5, head.size()), head);
  EXPECT_EQ(later.substr(size_t(big) - 10), tail);
  EXPECT_EQ(std::count(later.begin(), later.end(), '\0'), big - int64_t(head.size() + tail.size()));

  // Without a wanted list, a part left on disk is still taken in.
  writeFile(dir / "parts/0", "PART");
  Allocation third;
  auto c = third.run(disk, io, info, sto, parts);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->error);
  EXPECT_EQ(readFile(dir / "dest/t/wanted").substr(0, 4), "PART");
  EXPECT_FALSE(fs::exists(dir / "parts/0"));

  // A part that cannot be read ends the run; it stays, and the real file is closed.
  fs::create_directories(dir / "parts/2");
  int before = openDescriptors();
  Allocation fourth;
  auto d = fourth.run(disk, io, info, sto, parts, std::vector<bool>{true, true, true});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->error);
  EXPECT_EQ(d->error.as<kelvo::detail::PathError>()->err, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir / "parts/2"));
  EXPECT_EQ(readAll(*d->files[0].storage, 1), "") << "files opened before the failure are closed";
  EXPECT_EQ(d->files[0].storage->readAt(std::span<uint8_t>(), 0).err.code(), kelvo::Errc::FileClosed);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Allocator, FullDiskEndsTheRunAndClosesWhatItOpened) {
  TempDir dir;
  int st = inChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto sto = kelvo::detail::makeFileStorage(dir.path(), 0755);
    auto info = infoOf({{1000, "t/small"}, {int64_t(8) << 20, "t/huge"}, {10, "t/after"}});
    int before = openDescriptors();
    asio::io_context ioc;
    auto a = std::make_shared<kelvo::detail::Allocator>();
    Chan<kelvo::detail::AllocationProgress> progress(10);
    Chan<std::shared_ptr<kelvo::detail::Allocator>> result(1);
    asio::co_spawn(ioc, a->run(std::make_shared<detail::Info>(info), *sto, nullptr, std::nullopt, progress, result),
                   asio::detached);
    ioc.run();
    auto got = result.tryRecv();
    if (!got || *got != a) return 1;
    auto* pe = a->error.as<kelvo::detail::PathError>();
    if (!pe || pe->err != EFBIG) return 2;
    if (openDescriptors() != before) return 3;
    if (a->files[0].storage->readAt(std::span<uint8_t>(), 0).err.code() != kelvo::Errc::FileClosed) return 4;
    if (fs::exists(dir / "t/after")) return 5;
    if (progress.size() != 1) return 6;
    return 0;
  });
  EXPECT_EQ(st, 0);
}

TEST(Allocator, CloseWhileProgressWaitsLetsTheRunFinishWithoutResult) {
  TempDir dir;
  DiskPool disk(1);
  kelvotest::IoThreads io;
  auto a = std::make_shared<kelvo::detail::Allocator>();
  Chan<kelvo::detail::AllocationProgress> progress(0);  // nobody takes it
  Chan<std::shared_ptr<kelvo::detail::Allocator>> result(1);
  auto info = infoOf({{10, "t/1"}, {10, "t/2"}, {10, "t/3"}});
  asio::co_spawn(disk.executor(),
                 a->run(std::make_shared<detail::Info>(info), storageAt(dir.path()), nullptr, std::nullopt, progress, result),
                 asio::detached);
  ASSERT_TRUE(kelvotest::eventually([&] { return fs::exists(dir / "t/1"); }));
  EXPECT_FALSE(fs::exists(dir / "t/3"));
  kelvotest::run(io.ex(), a->close());
  EXPECT_TRUE(fs::exists(dir / "t/2") && fs::exists(dir / "t/3")) << "the remaining files are still opened";
  EXPECT_FALSE(result.tryRecv());
  EXPECT_FALSE(a->error);
  for (auto& f : a->files) EXPECT_EQ(f.storage->close().code(), kelvo::Errc::FileClosed) << f.name;
}

}  // namespace
