// The session's remote control: JSON-RPC 2.0 over HTTP on rpcHost:rpcPort ("/"), the
// process's counters ("/debug/vars") and the receiving end of a moved torrent
// ("/move-torrent"). It has no accounts: it listens on the configured host only (loopback by
// default), and refuses with 403 every request whose Host is not the listening address or
// that carries an Origin (a page of some site), so that no web page can drive it.
//
// Threads: an accept thread and one thread per connection, at most kRpcMaxConnections at once (a
// connection past them is answered 503 "too many connections" and closed); handlers reach
// torrents only through the session's operations and the handles' commands. stop() closes the
// listener and every connection and joins the threads, waiting for a request being served at
// most the given time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "kelvo/async.h"
#include "kelvo/error.h"
#include "kelvo/logger.h"

namespace kelvo {

class Session;

namespace detail {

// What the remote control's writers and readers of a moved torrent share with its tests.
// A tar stream of regular files: ustar headers (a longer name in a GNU long-name entry),
// mode 0600, the content padded to 512 bytes, two zero blocks at the end.
struct TarEntry {
  std::string name;  // relative, "/" between folders
  std::string path;  // the file read for the content
  int64_t size = 0;
};
// Every file under root, depth first in lexical order; none when root does not exist.
Result<std::vector<TarEntry>> tarEntries(const std::string& root);
// The stream's length for those entries.
int64_t tarLength(const std::vector<TarEntry>& entries);
// The blocks before an entry's content (a long-name entry first when the name needs one).
std::string tarEntryHead(const TarEntry& e);

// Reads a tar stream given piece by piece and writes each regular entry as a file under
// root: missing folders made with dirMode, files created or emptied with 0666 (less the
// umask), flushed and closed. A name that is absolute or leads outside root is an error.
class TarWriter {
 public:
  TarWriter(std::string root, uint32_t dirMode) : root_(std::move(root)), dirMode_(dirMode) {}
  ~TarWriter();
  Result<void> write(std::string_view chunk);
  // The stream ended: an entry cut short is an error.
  Result<void> finish();

 private:
  Result<void> header();
  Result<void> closeFile();
  std::string root_;
  uint32_t dirMode_;
  std::string block_;       // the header block being gathered
  std::string longName_;    // a GNU long name for the next entry
  bool readingLongName_ = false;
  int64_t left_ = 0;        // content bytes of the current entry still to come
  int64_t pad_ = 0;         // padding after it
  int fd_ = -1;
  bool ended_ = false;      // the zero blocks came
};

struct RpcReply;

// The connections served at once.
inline constexpr size_t kRpcMaxConnections = 32;

class RpcServer {
 public:
  // Listens on host:port (an IPv6 host in brackets in the address) and starts serving.
  static Result<std::unique_ptr<RpcServer>> start(Session& s, const std::string& host, int port);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;
  // Closes the listener, lets the requests being served end within timeout, then closes
  // every connection and joins its thread.
  void stop(Duration timeout);
  // "host:port" as bound (the host as configured).
  const std::string& address() const { return address_; }

 private:
  RpcServer(Session& s) : session_(s) {}
  void acceptLoop();
  void serve(std::shared_ptr<asio::ip::tcp::socket> sock);
  // "/move-torrent" (rpc_move.cpp): the body read into a file, then the form's parts in order.
  RpcReply receiveMove(asio::ip::tcp::socket& sock, boost::beast::flat_buffer& buf,
                    boost::beast::http::request_parser<boost::beast::http::empty_body>&& head);

  Session& session_;
  std::shared_ptr<Logger> log_ = session_.logger("rpc server");
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::string address_;
  asio::ip::tcp::endpoint endpoint_;
  std::thread acceptThread_;
  // Answers a connection past the cap and closes it.
  void refuse(std::shared_ptr<asio::ip::tcp::socket> sock);

  std::mutex mu_;
  // A connection's socket lives as long as its thread runs: an expired one has ended.
  struct Conn {
    std::weak_ptr<asio::ip::tcp::socket> sock;
    std::thread thread;
  };
  std::vector<Conn> conns_;
  struct Refusal {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Refusal> refusals_;  // each ends within a second
  std::atomic<int> refusing_{0};
  std::atomic<int> busy_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace detail
}  // namespace kelvo
