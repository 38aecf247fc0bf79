/*
 * Runs a peer connection as cooperating tasks: the reader and the writer each get a strand, while
 * run() funnels what they report into the one messages_ channel. Its loop leaves on a close
 * request, on either side's end or when a forward is given up, and one shared teardown follows.
 * close() consults started_ to learn whether there is a run() to wait for.
 */
#include "kelvo/peerconn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace kelvo::detail {

// log is moved only into log_, which the class declares after reader_ and writer_, so both are
// built from it before it is emptied.
PeerConn::PeerConn(Executor ex, ConnPtr conn, std::shared_ptr<Logger> log, PeerConnOptions opt)
    : ex_(ex),
      conn_(conn),
      remote_(conn->remoteAddr()),
      reader_(conn, log, PeerReaderOptions{opt.pieceTimeout, opt.headerTimeout, opt.downloadBucket, opt.pool}),
      writer_(ex, conn, log,
              PeerWriterOptions{opt.maxQueuedRequests, opt.fastEnabled, opt.uploadBucket, opt.keepAlivePeriod,
                                  std::move(opt.countUpload), opt.disk}),
      log_(std::move(log)) {}

Awaitable<void> PeerConn::run() {
  started_.store(true);
  log_->debug("Communicating peer", remote_.string());
  // Each task fires its own end signal; a task that throws still ends the connection.
  asio::co_spawn(asio::make_strand(ex_), reader_.run(), [this](std::exception_ptr e) {
    if (e) reader_.done().fire();
  });
  asio::co_spawn(asio::make_strand(ex_), writer_.run(), [this](std::exception_ptr e) {
    if (e) writer_.done().fire();
  });
  for (;;) {
    Select sel;
    std::optional<Received> fromReader;
    std::optional<BlockUploaded> fromWriter;
    sel.recv(reader_.messages(), &fromReader);
    sel.recv(writer_.messages(), &fromWriter);
    sel.signal(closing_);
    sel.signal(reader_.done());
    sel.signal(writer_.done());
    size_t i = co_await sel.wait();
    if (i == 0 || i == 1) {
      std::optional<PeerConnMessage> m;
      if (fromReader) m.emplace(std::move(*fromReader));
      if (fromWriter) m.emplace(*fromWriter);
      if (m && !co_await messages_.send(std::move(*m), &closing_)) {
        reader_.stop();
        writer_.stop();
        break;
      }
      continue;
    }
    if (i == 2) {
      reader_.stop();
      writer_.stop();
    } else if (i == 3) {
      writer_.stop();
    } else {
      reader_.stop();
    }
    break;
  }
  // The reader's network read does not watch its stop signal. Closing the connection is what makes
  // a pending read return, so this comes before the waits.
  conn_->close();
  co_await writer_.done().wait();
  co_await reader_.done().wait();
  messages_.close();
  ended_.fire();
}

Awaitable<void> PeerConn::close() {
  closing_.fire();
  if (!started_.load()) {
    conn_->close();
    co_return;
  }
  co_await ended_.wait();
}

}  // namespace kelvo::detail
