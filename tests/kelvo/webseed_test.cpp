// Web seed runs against nginx serving a torrent's files on 127.0.0.1, over torrents made by
// mktorrent: whole runs whose pieces pass their hash check and rebuild the files, the
// requests nginx's access log shows, the failures that end a run, the run's end lowered while
// it goes on, close() at each of its waits, and a download limit slower than the read
// time-out. Also the web seed client's streamed bodies against scripted answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>

#include "kelvo/allocator.h"
#include "kelvo/metainfo.h"
#include "kelvo/piece.h"
#include "kelvo/urldownloader.h"
#include "storage_support.h"
#include "support.h"
#include "support/nginx.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvotest::eventually;
using storagetest::q;
using storagetest::sh;

constexpr int64_t kPiece = 32768;
// The multi-file torrent's first file ends 1000 bytes into piece 4.
constexpr int64_t kFileA = 5 * kPiece - 1000, kFileB = 100001, kSingle = 300001;

// A torrent read back from mktorrent's file, with its pieces over no storage (a run only
// reads the pieces' file sections).
struct Torrent {
  kelvo::detail::MetaInfo mi;
  std::vector<kelvo::detail::Piece> pieces;
  bool multi() const { return mi.info.files.size() > 1; }
};

Torrent load(const std::string& path) {
  Torrent t;
  auto mi = kelvo::detail::parseMetaInfo(storagetest::readFile(path));
  EXPECT_TRUE(mi) << (mi ? "" : mi.error().message());
  if (!mi) return t;
  t.mi = std::move(*mi);
  std::vector<kelvo::detail::AllocatedFile> files;
  for (auto& f : t.mi.info.files) files.push_back({nullptr, f.path, f.padding});
  t.pieces = kelvo::detail::makePieces(t.mi.info, files);
  return t;
}

class WebseedRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/sbin/nginx", X_OK) != 0 || sh("command -v mktorrent").empty()) {
      missing_ = true;
      return;
    }
    dir_ = new storagetest::TempDir;
    const std::string d = dir_->path();
    int rc = 0;
    sh("set -e; cd " + q(d) + "; mkdir -p www/'My Torrent/sub dir' www/short www/slow out torrents;"
       " head -c " + std::to_string(kSingle) + " /dev/urandom > 'www/single file.bin';"
       " head -c " + std::to_string(kFileA) + " /dev/urandom > 'www/My Torrent/a.bin';"
       " head -c " + std::to_string(kFileB) + " /dev/urandom > 'www/My Torrent/sub dir/b.bin';"
       " head -c 100000 'www/single file.bin' > 'www/short/single file.bin';"
       " cp 'www/single file.bin' www/slow/",
       &rc);
    ASSERT_EQ(rc, 0);
    brindel::testsupport::NginxOptions opt;
    opt.http = "  log_format ranges '$request_uri|$http_range|$status';\n";
    opt.server = "    access_log " + d + "/access.log ranges;\n"
                 "    location /slow/ { limit_rate_after 1k; limit_rate 1; }\n";
    nginx_ = new brindel::testsupport::Nginx;
    ASSERT_TRUE(nginx_->start(d, d + "/www", "/single%20file.bin", opt)) << sh("cat " + q(d + "/nginx-error.log"));
    base_ = nginx_->base;
    mktorrent("single", "-w " + q(base_ + "/," + base_ + "/single%20file.bin"), "single file.bin");
    mktorrent("multi", "-w " + q(base_ + "/"), "My Torrent");
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
    nginx_ = nullptr;
    dir_ = nullptr;
  }
  static void mktorrent(const std::string& name, const std::string& args, const std::string& target) {
    int rc = 0;
    std::string log = sh("cd " + q(dir_->path() + "/www") + " && mktorrent -l 15 " + args + " -o " +
                             q(dir_->path() + "/torrents/" + name + ".torrent") + " " + q(target) + " 2>&1",
                         &rc);
    ASSERT_EQ(rc, 0) << log;
  }
  void SetUp() override {
    if (missing_) GTEST_SKIP() << "nginx or mktorrent is not installed (scripts/deps.sh installs them)";
    ASSERT_NE(nginx_, nullptr);
    single_ = load(dir_->path() + "/torrents/single.torrent");
    multi_ = load(dir_->path() + "/torrents/multi.torrent");
  }

  // One run's queue and pool of piece buffers; they outlive the run.
  struct Kit {
    kelvo::Chan<kelvo::detail::WebseedPieceResult> results;
    kelvo::detail::BufferPool pool{size_t(kPiece)};
  };

  // Starts a run of pieces [begin, end) of t from url.
  std::shared_ptr<kelvo::detail::URLDownloader> start(const Torrent& t, const std::string& url, uint32_t begin, uint32_t end,
                                           std::shared_ptr<kelvo::detail::Bucket> bucket = nullptr,
                                           kelvo::Duration readTimeout = 30s) {
    auto d = std::make_shared<kelvo::detail::URLDownloader>(url, begin, end, std::move(bucket));
    Kit& kit = kits_.emplace_back();
    kitOf_[d.get()] = &kit;
    boost::asio::co_spawn(boost::asio::make_strand(io_.ex()),
                          d->run(*client_, t.pieces, t.multi(), kit.results, kit.pool, readTimeout),
                          boost::asio::detached);
    runs_.push_back(d);
    return d;
  }
  Kit& kit(const std::shared_ptr<kelvo::detail::URLDownloader>& d) { return *kitOf_.at(d.get()); }

  // The next result of a run; none (and a failure) when none comes within a minute.
  std::optional<kelvo::detail::WebseedPieceResult> next(const std::shared_ptr<kelvo::detail::URLDownloader>& d) {
    kelvo::Signal giveUp;
    auto f = boost::asio::co_spawn(boost::asio::make_strand(io_.ex()), kit(d).results.recv(&giveUp),
                                   boost::asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) {
      giveUp.fire();
      f.wait();
      ADD_FAILURE() << "no result from the run within a minute";
      return std::nullopt;
    }
    return f.get();
  }
  // Every result up to the one that ends the run (the last piece or an error), then the
  // run's end; nothing may follow.
  std::vector<kelvo::detail::WebseedPieceResult> drain(const std::shared_ptr<kelvo::detail::URLDownloader>& d) {
    std::vector<kelvo::detail::WebseedPieceResult> out;
    while (auto r = next(d)) {
      out.push_back(std::move(*r));
      if (out.back().done || out.back().error) break;
    }
    expectEndedWithoutMore(d);
    return out;
  }
  void expectEndedWithoutMore(const std::shared_ptr<kelvo::detail::URLDownloader>& d) {
    EXPECT_TRUE(eventually([&] { return d->done().fired(); })) << "the run did not end";
    EXPECT_FALSE(kit(d).results.tryRecv()) << "a result after the run's end";
    // Every piece buffer went back to the pool.
    EXPECT_EQ(kit(d).pool.idle(), kit(d).pool.allocated() - outstanding_);
  }

  // Writes the results' pieces into out/ through their file sections; checks each hash.
  void writeOut(const Torrent& t, const std::vector<kelvo::detail::WebseedPieceResult>& results) {
    kelvo::detail::Sha1 h;
    for (auto& r : results) {
      ASSERT_FALSE(r.error) << r.error.message();
      const auto& p = t.pieces[r.index];
      h.reset();
      EXPECT_TRUE(p.verifyHash(r.buffer.data(), h)) << "piece " << r.index;
      int64_t at = 0;
      for (auto& s : p.data.sections) {
        std::string path = dir_->path() + "/out/" + s.name;
        fs::create_directories(fs::path(path).parent_path());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, r.buffer.data().data() + at, size_t(s.length), s.offset), s.length);
        ::close(fd);
        at += s.length;
      }
    }
  }
  // cmp of a file served by nginx with the one written out.
  static int cmp(const std::string& name) {
    int rc = 0;
    sh("cmp " + q(dir_->path() + "/www/" + name) + " " + q(dir_->path() + "/out/" + name) + " >/dev/null 2>&1",
       &rc);
    return rc;
  }
  static std::vector<std::string> accessLog() {
    std::ifstream in(dir_->path() + "/access.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  static inline bool missing_ = false;
  static inline storagetest::TempDir* dir_ = nullptr;
  static inline brindel::testsupport::Nginx* nginx_ = nullptr;
  static inline std::string base_;

  kelvotest::IoThreads io_{2};
  std::shared_ptr<kelvo::detail::HttpClient> client_ = kelvo::detail::makeWebseedClient(kelvo::defaultNet(io_.ex()), nullptr, {});
  Torrent single_, multi_;
  std::list<Kit> kits_;
  std::map<const kelvo::detail::URLDownloader*, Kit*> kitOf_;
  std::vector<std::shared_ptr<kelvo::detail::URLDownloader>> runs_;
  size_t outstanding_ = 0;  // buffers of results the test still holds

  void TearDown() override {
    // Whatever a failed test left running ends before its queues and pools go.
    for (auto& d : runs_) d->close();
    for (auto& d : runs_) eventually([&] { return d->done().fired(); });
  }
};

TEST_F(WebseedRun, SingleFileFromEitherAddressForm) {
  ASSERT_EQ(single_.mi.urlList, (std::vector<std::string>{base_ + "/", base_ + "/single%20file.bin"}));
  const uint32_t n = single_.mi.info.numPieces;
  ASSERT_EQ(n, uint32_t((kSingle + kPiece - 1) / kPiece));
  for (const auto& url : single_.mi.urlList) {
    SCOPED_TRACE(url);
    fs::remove_all(dir_->path() + "/out");
    auto d = start(single_, url, 0, n);
    outstanding_ = n;
    auto results = drain(d);
    ASSERT_EQ(results.size(), n);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(results[i].index, i);
      EXPECT_EQ(results[i].done, i == n - 1);
      EXPECT_EQ(results[i].downloader, d);
    }
    writeOut(single_, results);
    EXPECT_EQ(cmp("single file.bin"), 0);
    EXPECT_EQ(d->readCurrent(), n - 1);
    outstanding_ = 0;
  }
}

TEST_F(WebseedRun, MultiFileNamesAreEscapedAndEachFileIsOneRange) {
  ASSERT_EQ(multi_.mi.info.files.size(), 2u);
  ASSERT_EQ(multi_.mi.info.files[0].path, "My Torrent/a.bin");
  ASSERT_EQ(multi_.mi.info.files[1].path, "My Torrent/sub dir/b.bin");
  const uint32_t n = multi_.mi.info.numPieces;
  fs::remove_all(dir_->path() + "/out");
  auto d = start(multi_, multi_.mi.urlList.at(0), 0, n);
  outstanding_ = n;
  auto all = drain(d);
  ASSERT_EQ(all.size(), n);
  writeOut(multi_, all);
  EXPECT_EQ(cmp("My Torrent/a.bin"), 0);
  EXPECT_EQ(cmp("My Torrent/sub dir/b.bin"), 0);
  all.clear();

  // Pieces 4 to 6: the tail of a.bin and the head of b.bin, one request each.
  const size_t before = accessLog().size();
  auto part = start(multi_, multi_.mi.urlList.at(0), 4, 7);
  outstanding_ = 3;
  auto three = drain(part);
  ASSERT_EQ(three.size(), 3u);
  writeOut(multi_, three);
  const std::vector<std::string> want = {
      "/My%20Torrent/a.bin|bytes=131072-" + std::to_string(kFileA - 1) + "|206",
      "/My%20Torrent/sub%20dir/b.bin|bytes=0-" + std::to_string(1000 + 2 * kPiece - 1) + "|206"};
  std::vector<std::string> got;
  EXPECT_TRUE(eventually([&] {
    auto lines = accessLog();
    got.assign(lines.begin() + long(std::min(before, lines.size())), lines.end());
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, want);
  outstanding_ = 0;
}

TEST_F(WebseedRun, AFailureEndsTheRunWithOneError) {
  struct Case {
    std::string name, url;
    uint32_t begin;
    kelvo::Duration readTimeout;
    std::string want;  // the error's text, or its start when it ends with "*"
  } cases[] = {
      // Piece 5 starts past the end of the file served, which is cut short.
      {"cut short", base_ + "/short/", 5, 30s, "unexpected status code: 416"},
      // nginx sends a kilobyte, then a byte a second: the body stalls past the read time-out.
      {"stalled body", base_ + "/slow/", 0, 200ms, "context canceled"},
      {"nobody there", "http://127.0.0.1:" + std::to_string(brindel::testsupport::freePort()) + "/", 0, 30s,
       "Get \"http://127.0.0.1:*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = start(single_, c.url, c.begin, single_.mi.info.numPieces, nullptr, c.readTimeout);
    auto results = drain(d);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].error);
    EXPECT_TRUE(results[0].buffer.empty());
    EXPECT_EQ(results[0].index, c.begin);
    EXPECT_FALSE(results[0].done);
    const std::string msg = results[0].error.message();
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

TEST_F(WebseedRun, AnEndLoweredToTheNextPieceMakesItTheLast) {
  const uint32_t n = multi_.mi.info.numPieces;
  const size_t before = accessLog().size();
  auto d = start(multi_, multi_.mi.urlList.at(0), 0, n);
  // Piece 0 waits to be taken; the run has moved on to piece 1.
  ASSERT_TRUE(eventually([&] { return d->readCurrent() == 1; }));
  d->updateEnd(d->readCurrent() + 1);
  d->updateEnd(n);  // a higher end is ignored
  EXPECT_EQ(d->end(), 2u);
  outstanding_ = 2;
  auto results = drain(d);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].done);
  EXPECT_EQ(results[1].index, 1u);
  EXPECT_TRUE(results[1].done);
  writeOut(multi_, results);
  results.clear();
  outstanding_ = 0;
  // The one request is for a.bin (cut off after two pieces): b.bin is never asked for. Only
  // this torrent's lines count: an earlier test's stalled request is logged once nginx finds
  // its connection gone, which can be now.
  std::vector<std::string> got;
  EXPECT_TRUE(eventually([&] {
    auto lines = accessLog();
    got.clear();
    for (size_t i = std::min(before, lines.size()); i < lines.size(); ++i)
      if (lines[i].starts_with("/My%20Torrent/")) got.push_back(lines[i]);
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("/My%20Torrent/a.bin|bytes=0-" + std::to_string(kFileA - 1) + "|")) << got[0];
}

TEST_F(WebseedRun, CloseEndsTheRunAtEachOfItsWaitsWithoutAResult) {
  // Waiting for the download bucket: a token a second, and a piece needs 32768 of them.
  {
    auto bucket = std::make_shared<kelvo::detail::Bucket>(1.0, 1);
    auto d = start(single_, base_ + "/", 0, single_.mi.info.numPieces, bucket);
    ASSERT_TRUE(eventually([&] { return bucket->take(0) > 0s; })) << "the run never took from the bucket";
    d->close();
    expectEndedWithoutMore(d);
  }
  // Waiting for the queue to take piece 0.
  {
    auto d = start(single_, base_ + "/", 0, single_.mi.info.numPieces);
    ASSERT_TRUE(eventually([&] { return d->readCurrent() == 1; }));
    d->close();
    expectEndedWithoutMore(d);
  }
  // Closed before it ever ran.
  {
    auto d = std::make_shared<kelvo::detail::URLDownloader>(base_ + "/", 0, 1, nullptr);
    d->close();
    EXPECT_TRUE(d->done().fired());
  }
}

TEST_F(WebseedRun, ADownloadLimitSlowerThanTheReadTimeOutStillCompletes) {
  // Each piece waits about 2 s for the bucket; each read may take 700 ms. The wait does not
  // count against the read time-out, so the run is slow but whole.
  auto bucket = std::make_shared<kelvo::detail::Bucket>(double(kPiece) / 2.0, 1);
  auto d = start(single_, base_ + "/", 0, 2, bucket, 700ms);
  outstanding_ = 2;
  auto results = drain(d);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1].done);
  writeOut(single_, results);
  outstanding_ = 0;
}

// The web seed client's streamed bodies, against scripted answers.
TEST(WebseedClient, StreamsBodiesAndBoundsTheWaitForTheHeader) {
  kelvotest::IoThreads io(2);
  kelvotest::FakeHTTP server([](const std::string& target, const std::string&) -> std::string {
    if (target == "/chunked") return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    if (target == "/short") return "CLOSE:HTTP/1.1 206 X\r\nContent-Length: 100\r\n\r\nonly ten b";
    if (target == "/hang") return "";
    return kelvotest::httpAnswer(206, "0123456789", "application/octet-stream", false);
  });
  kelvo::detail::WebseedClientOptions opt;
  opt.responseHeaderTimeout = 300ms;
  auto client = kelvo::detail::makeWebseedClient(kelvo::defaultNet(io.ex()), nullptr, opt);
  struct Case {
    std::string path, body, end;  // the bytes read, then the error that ends the body
  } cases[] = {
      {"/chunked", "hello world", "EOF"},
      {"/plain", "0123456789", "EOF"},
      {"/plain", "0123456789", "EOF"},  // again, on the pooled connection
      {"/short", "only ten b", "unexpected EOF"},
      {"/hang", "", "Get \"*\": net/http: timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [body, end] = kelvotest::run(
        io.ex(), [](kelvo::detail::HttpClient& cl, std::string url) -> kelvo::Awaitable<std::pair<std::string, std::string>> {
          kelvo::Context ctx;
          kelvo::detail::HttpHeader range{{"Range", "bytes=0-"}};
          auto b = co_await cl.open(ctx, url, range);
          if (!b) co_return std::pair<std::string, std::string>{"", b.error().message()};
          std::string got;
          uint8_t buf[4];
          for (;;) {
            auto n = co_await (*b)->readSome(buf);
            if (!n) co_return std::pair<std::string, std::string>{got, n.error().message()};
            got.append(reinterpret_cast<char*>(buf), *n);
          }
        }(*client, server.url(c.path)));
    EXPECT_EQ(body, c.body);
    if (c.end.find('*') != std::string::npos) {
      EXPECT_TRUE(end.starts_with("Get \"")) << end;
      EXPECT_TRUE(end.ends_with("\": net/http: timeout awaiting response headers")) << end;
    } else {
      EXPECT_EQ(end, c.end);
    }
  }
  // An answer read to its end leaves its connection for the next request: the first four came
  // over one connection.
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
