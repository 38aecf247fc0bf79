// What the remote control's files share: an answer, its writer, and the multipart form of a
// moved torrent read from a file.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "kelvo/async.h"
#include "kelvo/error.h"

namespace kelvo::detail {

struct RpcReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

void writeReply(asio::ip::tcp::socket& sock, const RpcReply& rep, bool keepAlive, boost::system::error_code& ec);

// The boundary of a "multipart/form-data" Content-Type; empty when there is none.
std::string formBoundary(std::string_view contentType);

// The parts of a multipart form kept in a file, one after the other: each part's name and the
// byte range of its content, found without reading the file into memory.
class FileForm {
 public:
  struct Part {
    std::string name;
    int64_t begin = 0, end = 0;
  };
  FileForm(const std::string& path, std::string boundary);
  // The next part; none after the closing boundary. Errors: a form that does not read.
  Result<std::optional<Part>> next();
  // The content of a part (at most max bytes).
  Result<std::string> read(const Part& p, int64_t max);
  // Hands the content to sink in pieces.
  template <class Sink>
  Result<void> stream(const Part& p, Sink&& sink) {
    char buf[65536];
    f_.clear();
    f_.seekg(p.begin);
    for (int64_t at = p.begin; at < p.end;) {
      const auto n = std::streamsize(std::min<int64_t>(sizeof buf, p.end - at));
      if (!f_.read(buf, n)) return fail(Error("cannot read the form"));
      if (auto r = sink(std::string_view(buf, size_t(n))); !r) return r;
      at += n;
    }
    return {};
  }

 private:
  // The offset of needle at or after from; -1 when it does not occur.
  int64_t find(int64_t from, std::string_view needle);
  std::ifstream f_;
  std::string delim_;  // "--" and the boundary
  int64_t pos_ = 0;
  bool started_ = false, ended_ = false;
};

}  // namespace kelvo::detail
