// Moving a torrent between sessions: the sender (Torrent::move) posts the record and a tar of
// the files as a multipart form to the target's "/move-torrent"; the receiver reads the form
// from a file, writes the files, the record, and loads the torrent. Both forms are the
// engine's own small readers and writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>

#include "base/context.h"
#include "base/digest.h"
#include "base/httpclient.h"
#include "kelvo/torrent/rpc.h"
#include "kelvo/torrent/rpc_internal.h"
#include "kelvo/torrent/session.h"

namespace kelvo {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace base = brindel::base;

namespace detail {

// A move that moves nothing for this long ends.
constexpr auto kRpcStall = std::chrono::seconds(60);

namespace {

// The tar block size that headers, padding and the two end blocks count in. Torrent::move writes
// the same 512 and 1024 as plain numbers, so they have to change together.
constexpr size_t kBlock = 512;
// FileForm::read holds the whole part in memory, so this bounds what one request can make the
// receiver allocate for the record: 512 MiB. The tar is streamed and has no such bound.
constexpr int64_t kMaxSmallPart = 512 << 20;  // the record, with the info dictionary in base64

// Pads with zeros to width - 1 digits, leaving the field's last byte to the NUL already in the
// block: octal(1000, 12) gives "00000001750", eleven digits. A value that needs more digits is not
// cut, so the caller's field must have room for it.
std::string octal(int64_t v, size_t width) {
  std::string s = fmt::format("{:o}", v);
  if (s.size() < width - 1) s.insert(0, width - 1 - s.size(), '0');
  return s;
}

// One ustar header block (or a GNU long-name block's header when type is 'L').
std::string headerBlock(std::string_view name, int64_t size, char type) {
  std::string h(kBlock, '\0');
  // Only the first 100 bytes fit the name field. A longer name reaches the reader through the
  // long-name entry before this header, and a name of exactly 100 bytes fills the field with no
  // NUL after it.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  auto put = [&](size_t at, const std::string& v) { std::memcpy(h.data() + at, v.data(), v.size()); };
  put(100, octal(0600, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(0, 12));
  h[156] = type;
  put(257, "ustar");
  put(263, "00");
  // The checksum is taken with its own eight bytes counted as spaces, so they are filled before
  // summing and the digits go in afterwards; TarWriter::header sums the same way. The sum is at
  // most 512 * 255 = 130560, octal 377000, so six digits hold it and the spaces left behind them
  // end the number.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  put(148, octal(sum, 7));
  h[155] = ' ';
  return h;
}

// Rounds up to whole blocks: 1000 becomes 1024, while 1024 and 0 stay as they are.
int64_t padded(int64_t n) { return (n + int64_t(kBlock) - 1) / int64_t(kBlock) * int64_t(kBlock); }

}  // namespace

// For a 150-byte name this gives three blocks: the long-name header with size 151 (the name and
// its NUL), the name padded to 512, then the entry's own header, 1536 bytes in all. Torrent::move
// sends exactly this string and tarLength measures it, so the two cannot drift apart.
std::string tarEntryHead(const TarEntry& e) {
  std::string out;
  if (e.name.size() > 100) {
    out += headerBlock("././@LongLink", int64_t(e.name.size() + 1), 'L');
    std::string name = e.name + '\0';
    name.resize(size_t(padded(int64_t(name.size()))), '\0');
    out += name;
  }
  out += headerBlock(e.name, e.size, '0');
  return out;
}

namespace {

// Leading spaces, NULs and zeros are passed over while the value is still 0, and the first space
// or NUL after that ends the number, so a blank field reads as 0. Any other byte gives -1, which
// callers treat as a broken header. The longest field passed in has twelve digits, 36 bits, so the
// value cannot overflow.
int64_t parseOctal(std::string_view f) {
  int64_t v = 0;
  for (char c : f) {
    if (c == '\0' || c == ' ') {
      if (v) break;
      continue;
    }
    if (c < '0' || c > '7') return -1;
    v = v * 8 + (c - '0');
  }
  return v;
}

// A relative name that stays inside the root once joined.
bool safeName(std::string_view name) {
  // The name comes from the sender's archive. A leading "/" would make the join with root_ drop
  // root_ altogether, since joining an absolute path replaces the left side.
  if (name.empty() || name.front() == '/') return false;
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(at, end - at);
    // Only a whole component equal to ".." is refused: "a/../b" fails and "a..b" passes. Empty
    // components, as in "a//b" or after a trailing "/", are let through.
    if (part == "..") return false;
    at = end + 1;
  }
  return name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<std::vector<TarEntry>> tarEntries(const std::string& root) {
  std::vector<TarEntry> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec)) files.push_back(it->path());
  }
  if (ec) return fail(Error("error walking files: " + ec.message()));
  // Depth first in lexical order: the paths' components compared one by one.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    TarEntry e;
    e.path = f.string();
    e.name = fs::relative(f, root, ec).generic_string();
    // The size is fixed here and goes into the header and the request's length. The sender later
    // reads exactly this many bytes, so the file must not shrink in between.
    e.size = int64_t(fs::file_size(f, ec));
    if (ec) return fail(Error("error walking files: " + ec.message()));
    out.push_back(std::move(e));
  }
  return out;
}

// One 1000-byte file with a short name counts 512 for the head, 1024 for the padded content and
// 1024 for the end blocks: 2560. The sender announces this number before it makes the tar, so it
// has to match what its body source yields to the byte.
int64_t tarLength(const std::vector<TarEntry>& entries) {
  int64_t n = 0;
  for (const auto& e : entries) n += int64_t(tarEntryHead(e).size()) + padded(e.size);
  return n + 2 * int64_t(kBlock);
}

// ---- the tar reader ----

TarWriter::~TarWriter() { (void)closeFile(); }

Result<void> TarWriter::closeFile() {
  if (fd_ < 0) return {};
  // fd_ is given up before anything can fail, so a second call, such as the destructor's after an
  // error, does nothing instead of closing a descriptor number that may have been reused.
  const int fd = std::exchange(fd_, -1);
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) return fail(errorf("cannot write file: {}", std::strerror(errno)));
  return {};
}

// Called by write() with a full block in block_. It sets left_ and pad_, which tell write() how to
// treat the bytes that follow, and opens fd_ when they belong to a regular file. The first zero
// block already ends the stream.
Result<void> TarWriter::header() {
  const std::string_view h(block_);
  if (h.find_first_not_of('\0') == std::string_view::npos) {
    ended_ = true;
    return {};
  }
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : uint8_t(h[i]);
  if (parseOctal(h.substr(148, 8)) != int64_t(sum)) return fail(Error("archive/tar: invalid header"));
  const int64_t size = parseOctal(h.substr(124, 12));
  if (size < 0) return fail(Error("archive/tar: invalid header"));
  const char type = h[156];
  std::string name;
  if (!longName_.empty()) {
    // The long name is taken once, so it applies to the very next entry and not to later ones.
    name = std::exchange(longName_, {});
  } else {
    name = std::string(h.substr(0, 100).substr(0, h.substr(0, 100).find('\0')));
    if (h.substr(257, 5) == "ustar") {
      std::string_view prefix = h.substr(345, 155);
      prefix = prefix.substr(0, prefix.find('\0'));
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
  }
  // Set for every type, so that an entry which is not written is still passed over by its right
  // length. A size of 1000 gives 24 bytes of padding.
  left_ = size;
  pad_ = padded(size) - size;
  if (type == 'L') {
    readingLongName_ = true;
    return {};
  }
  // fd_ stays -1 here, which is how write() knows to count the content down without storing it.
  if (type != '0' && type != '\0') return {};  // folders and others: their content, if any, is skipped
  if (!safeName(name)) return fail(errorf("invalid file name in archive: {}", name));
  const fs::path path = fs::path(root_) / name;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(errorf("cannot create folder: {}", ec.message()));
  // Walks from the file's folder up to root_, which is not itself changed: with root "/d/x" and
  // name "a/b/c", the folders "/d/x/a/b" and "/d/x/a" get the mode. It is set explicitly because
  // create_directories takes no mode, and folders that were already there get it too.
  for (fs::path at = path.parent_path(); at.string().size() > root_.size(); at = at.parent_path()) {
    ::chmod(at.c_str(), mode_t(dirMode_));
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return fail(errorf("cannot create file: {}", std::strerror(errno)));
  // write() closes a file when its content has counted down to 0, a step an empty file does not
  // reach, so it is closed here.
  if (left_ == 0) return closeFile();
  return {};
}

// Chunks may be cut anywhere, even inside a header or a long name, so all progress lives in
// members. Each pass takes what fits the current state, in stream order: content, then padding,
// then the next header block.
Result<void> TarWriter::write(std::string_view chunk) {
  while (!chunk.empty()) {
    if (ended_) return {};  // what follows the end blocks is ignored
    if (left_ > 0) {
      const size_t n = size_t(std::min<int64_t>(left_, int64_t(chunk.size())));
      if (readingLongName_) {
        longName_.append(chunk.substr(0, n));
      } else if (fd_ >= 0) {
        // A write may take fewer bytes than asked, so it goes on until the piece is stored.
        for (size_t done = 0; done < n;) {
          ssize_t w = ::write(fd_, chunk.data() + done, n - done);
          if (w < 0) return fail(errorf("cannot write file: {}", std::strerror(errno)));
          done += size_t(w);
        }
      }
      left_ -= int64_t(n);
      chunk.remove_prefix(n);
      if (left_ == 0) {
        if (readingLongName_) {
          readingLongName_ = false;
          // The entry's content includes the closing NUL, which must go before the name is used:
          // safeName refuses a name that holds one.
          longName_ = longName_.substr(0, longName_.find('\0'));
        } else if (auto r = closeFile(); !r) {
          return r;
        }
      }
      continue;
    }
    if (pad_ > 0) {
      const size_t n = size_t(std::min<int64_t>(pad_, int64_t(chunk.size())));
      pad_ -= int64_t(n);
      chunk.remove_prefix(n);
      continue;
    }
    const size_t n = std::min(kBlock - block_.size(), chunk.size());
    block_.append(chunk.substr(0, n));
    chunk.remove_prefix(n);
    if (block_.size() == kBlock) {
      auto r = header();
      // Emptied even when header() fails, and needed before the next block can be gathered.
      block_.clear();
      if (!r) return r;
    }
  }
  return {};
}

// A stream cut inside a header, content or padding fails. One that stops between two entries
// passes even without the zero blocks.
Result<void> TarWriter::finish() {
  if (left_ > 0 || pad_ > 0 || !block_.empty()) return fail(Error("unexpected EOF"));
  return closeFile();
}

// ---- the form ----

std::string formBoundary(std::string_view ct) {
  const auto semi = ct.find(';');
  std::string type(ct.substr(0, semi));
  // Only the media type is lowered, as it is compared without regard to case; the boundary is
  // case-sensitive and is taken from the untouched text.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (type != "multipart/form-data" || semi == std::string_view::npos) return {};
  auto at = ct.find("boundary=", semi);
  if (at == std::string_view::npos) return {};
  std::string b(ct.substr(at + 9));
  if (auto end = b.find(';'); end != std::string::npos) b.resize(end);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  // 70 characters is the longest boundary the multipart standard allows.
  if (b.empty() || b.size() > 70) return {};
  return b;
}

FileForm::FileForm(const std::string& path, std::string boundary)
    : f_(path, std::ios::binary), delim_("--" + std::move(boundary)) {}

int64_t FileForm::find(int64_t from, std::string_view needle) {
  constexpr size_t kChunk = 1 << 16;
  std::string buf;
  // Reading up to the end of the file leaves the stream in a failed state, in which seekg does
  // nothing, so the state is cleared before each seek.
  f_.clear();
  f_.seekg(from);
  int64_t base = from;
  for (;;) {
    // Memory stays at about one chunk however large the part is. A match can straddle two chunks,
    // so the last needle.size() - 1 bytes are carried over: with a 4-byte needle and 65536 bytes
    // read, 3 are kept and base moves on by 65533. base is always the file offset of buf's first
    // byte. The needle must not be empty.
    std::string more(kChunk, '\0');
    f_.read(more.data(), std::streamsize(kChunk));
    more.resize(size_t(f_.gcount()));
    if (more.empty()) return -1;
    buf += more;
    if (auto at = buf.find(needle); at != std::string::npos) return base + int64_t(at);
    // Keep the tail that may begin a match.
    const size_t keep = std::min(buf.size(), needle.size() - 1);
    base += int64_t(buf.size() - keep);
    buf.erase(0, buf.size() - keep);
  }
}

// pos_ stands just after the last delimiter between calls. Each call finds the part's end by
// scanning its whole content, so a large part is read once here and again by stream().
Result<std::optional<FileForm::Part>> FileForm::next() {
  if (ended_) return std::nullopt;
  if (!f_) return fail(Error("cannot read the form"));
  if (!started_) {
    // Whatever comes before the first delimiter is skipped.
    const int64_t at = find(0, delim_);
    if (at < 0) return fail(Error("multipart: NextPart: EOF"));
    pos_ = at + int64_t(delim_.size());
    started_ = true;
  }
  // After a delimiter: "--" ends the form, else the line ends and a part's head follows.
  char two[2] = {};
  f_.clear();
  f_.seekg(pos_);
  f_.read(two, 2);
  if (f_.gcount() == 2 && two[0] == '-' && two[1] == '-') {
    ended_ = true;
    return std::nullopt;
  }
  // The search starts at the line end that closes the delimiter line, so a part without any header
  // lines is found too, with an empty head.
  const int64_t headEnd = find(pos_, "\r\n\r\n");
  if (headEnd < 0) return fail(Error("multipart: NextPart: EOF"));
  std::string head(size_t(headEnd - pos_), '\0');
  f_.clear();
  f_.seekg(pos_);
  f_.read(head.data(), std::streamsize(head.size()));
  Part p;
  // The name from the Content-Disposition line.
  std::string lower = head;
  // The lowered copy only serves to find the header whatever its case; it has the same offsets as
  // head, from which the name is cut with its case kept.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (auto cd = lower.find("content-disposition:"); cd != std::string::npos) {
    // When this is the head's last line, no line end follows: npos - cd is still more than what
    // remains, so substr runs to the end.
    auto line = head.substr(cd, head.find("\r\n", cd) - cd);
    if (auto n = line.find("name=\""); n != std::string::npos) {
      auto end = line.find('"', n + 6);
      if (end != std::string::npos) p.name = line.substr(n + 6, end - n - 6);
    }
  }
  p.begin = headEnd + 4;
  // The line end before a delimiter belongs to the delimiter, not to the content, so it is part of
  // the needle and is stepped over in pos_. For an empty part begin equals end.
  const int64_t end = find(p.begin, "\r\n" + delim_);
  if (end < 0) return fail(Error("multipart: NextPart: EOF"));
  p.end = end;
  pos_ = end + 2 + int64_t(delim_.size());
  return p;
}

Result<std::string> FileForm::read(const Part& p, int64_t max) {
  // Checked against the byte range before anything is read, so an oversized part costs no memory.
  if (p.end - p.begin > max) return fail(Error("form part too large"));
  std::string out;
  auto r = stream(p, [&](std::string_view c) -> Result<void> {
    out.append(c);
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

// ---- receiving ----

RpcReply RpcServer::receiveMove(asio::ip::tcp::socket& sock, beast::flat_buffer& buf,
                          http::request_parser<http::empty_body>&& head) {
  Session& s = session_;
  const auto& req = head.get();
  // A form post from anywhere would replace a torrent: only POST.
  if (req.method() != http::verb::post) return {405, "text/plain", "method not allowed\n"};
  const std::string boundary = formBoundary(std::string(req[http::field::content_type]));
  // The body goes to a file beside the resume file, read from there part by part.
  const fs::path tmp = fs::path(s.config().database).parent_path() / ("move-" + base::randomHex(8) + ".part");
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } removeTmp{tmp};
  // The body is as long as it says, and must fit where it is written: the torrent's files
  // come in it, so no fixed size bounds it, but a length the disk cannot take is refused
  // before a byte of it is stored.
  const auto length = head.content_length();
  // A chunked request carries no length and ends here.
  if (!length) return {411, "text/plain", "length required: a moved torrent gives its size first\n"};
  {
    std::error_code ec;
    auto room = fs::space(tmp.parent_path(), ec);
    // When the free space cannot be told, the move goes on and a full disk shows up as a write
    // error.
    if (!ec && *length > room.available)
      return {413, "text/plain",
              fmt::format("request body too large: {} bytes, {} free where it is received\n", *length, room.available)};
  }
  {
    // The parser takes over the head already read, and buf goes on being used because it may hold
    // the body's first bytes. Beast caps a request body at 1 MiB by default, hence the explicit
    // limit. The block ends before the form is opened, so the file is closed by then.
    http::request_parser<http::file_body> body(std::move(head));
    body.body_limit(*length);
    boost::system::error_code ec;
    body.get().body().open(tmp.c_str(), beast::file_mode::write, ec);
    if (!ec) http::read(sock, buf, body, ec);
    if (ec) return {500, "text/plain", "cannot read request body: " + ec.message() + "\n"};
  }
  auto port = s.getPort();
  if (!port) {
    log_->error(port.error());
    return {500, "text/plain", port.error().message() + "\n"};
  }
  bool keepPort = false;
  // Gives the port back on every return until keepPort is set, which happens once the torrent is
  // loaded.
  struct Give {
    Session& s;
    int port;
    bool& keep;
    ~Give() {
      if (!keep) s.releasePort(port);
    }
  } give{s, *port, keepPort};
  auto bad = [](std::string text) { return RpcReply{400, "text/plain", text + "\n"}; };
  auto failed = [&](const Error& e) {
    log_->error(e);
    return RpcReply{500, "text/plain", e.message() + "\n"};
  };
  // The parts are taken strictly in the order id, metadata, data, the order in which Torrent::move
  // sends them; any other order is answered with 400.
  FileForm form(tmp.string(), boundary);
  auto part = form.next();
  if (!part || !*part || (*part)->name != "id") return bad("id expected in multipart form");
  auto idText = form.read(**part, 4096);
  if (!idText) return bad("id expected in multipart form");
  const std::string id = *idText;
  if (id.empty()) return bad("id required");
  // The id comes from the request and selects the data folder and the record, so it is checked
  // before anything is removed or written under it.
  if (!plainFolderName(id)) return bad("invalid torrent id");
  if (s.getTorrent(id)) {
    log_->warningln("duplicate torrent id, removing existing one:", id);
    // The old torrent goes before the new one's files and record are written under the same id.
    if (auto r = s.removeTorrent(id); !r) return failed(r.error());
  }
  part = form.next();
  if (!part || !*part || (*part)->name != "metadata") return bad("metadata expected in multipart form");
  auto json = form.read(**part, kMaxSmallPart);
  if (!json) return failed(json.error());
  auto spec = detail::unmarshalJSON(*json);
  if (!spec) return failed(spec.error());
  // The record carries the port of the sending session; the one reserved here replaces it.
  spec->port = *port;
  part = form.next();
  if (!part || !*part || (*part)->name != "data") return bad("data expected in multipart form");
  const std::string root = s.dataRoot(id);
  {
    TarWriter tar(root, s.config().filePermissions);
    auto r = form.stream(**part, [&](std::string_view c) { return tar.write(c); });
    // finish() reports a tar cut short and is asked only when every piece was taken, so the first
    // error is the one returned.
    if (r) r = tar.finish();
    if (!r) return failed(r.error());
  }
  // The record follows the files, each already flushed by TarWriter, and comes before the load,
  // which works from the id alone.
  if (auto r = s.resumer().write(id, *spec); !r) return failed(r.error());
  auto loaded = s.loadExistingTorrent(id);
  if (!loaded) return failed(loaded.error());
  keepPort = true;
  if (loaded->second) blockOn(s.executor(), loaded->first.record()->sendStart());
  return {200, "", ""};
}

}  // namespace detail

// ---- sending ----

Result<void> Torrent::move(const std::string& target) const {
  Session& s = torrent_->session;
  auto log = torrent_->log;
  blockOn(s.executor(), torrent_->sendStop());
  // The files are read once the run has let go of them.
  for (int i = 0; i < 600 && torrent_->lastStatus() != TorrentStatus::stopped && !torrent_->closed(); ++i) {
    // 600 rounds of 100 ms: after about a minute the move goes on whatever the status.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto spec = s.resumer().read(id());
  if (!spec) return fail(spec.error());
  auto entries = detail::tarEntries(s.dataRoot(id()));
  if (!entries) {
    log->errorln("error walking files:", entries.error());
    return fail(entries.error());
  }
  const std::string boundary = base::randomHex(30);
  // Opens a part: delimiter line, name, blank line. It does not begin with a line end, so each
  // part before it has to add its own "\r\n" after its content.
  auto field = [&](const char* name) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
  };
  // The parts before the tar, and after it; the tar made as it is sent.
  const std::string before = field("id") + id() + "\r\n" + field("metadata") + detail::marshalJSON(*spec) + "\r\n" +
                             field("data");
  const std::string after = "\r\n--" + boundary + "--\r\n";
  const int64_t tarLen = detail::tarLength(*entries);

  // Where the body source stands between calls. The stream runs: the parts before the tar, then
  // for each entry its head, content and padding, then the two zero blocks and the closing
  // delimiter. The destructor closes the file left open when the exchange breaks off midway.
  struct Body {
    std::string pending;  // bytes made and not sent yet
    size_t entry = 0;
    int fd = -1;
    int64_t left = 0, pad = 0;
    bool tarDone = false, afterSent = false;
    Error err;
    ~Body() {
      if (fd >= 0) ::close(fd);
    }
  } body;
  body.pending = before;
  std::mutex mu;
  std::condition_variable cv;
  auto lastMove = std::chrono::steady_clock::now();
  bool finished = false;
  auto [ctx, cancel] = base::withCancel(base::background());
  // Nothing moving for a minute ends the exchange.
  std::thread watchdog([&, cancel = cancel] {
    std::unique_lock lk(mu);
    while (!finished) {
      if (std::chrono::steady_clock::now() - lastMove > detail::kRpcStall) {
        cancel();
        return;
      }
      // Wakes each second to look at lastMove, or at once when the exchange is over, so the join
      // below does not wait long.
      cv.wait_for(lk, std::chrono::seconds(1));
    }
  });
  auto moved = [&] {
    std::lock_guard lk(mu);
    lastMove = std::chrono::steady_clock::now();
  };
  base::HttpRequest req;
  req.method = "POST";
  req.url = target + "/move-torrent?id=" + id();
  req.headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
  req.timeout = Duration::zero();
  req.ctx = ctx;
  // The receiver refuses a body without a length, and this one must equal the bytes the source
  // yields.
  req.bodyLength = int64_t(before.size()) + tarLen + int64_t(after.size());
  // Hands out at most max bytes per call. 0 means the end of the body or a failure; body.err tells
  // them apart after httpDo returns.
  req.bodySource = [&](char* out, size_t max) -> size_t {
    moved();
    while (body.pending.empty()) {
      if (body.err) return 0;
      if (body.left > 0) {
        char buf[65536];
        // Never reads past the listed size, so a file that has grown is cut to what its header
        // says; one that has shrunk gives 0 here and fails the move.
        ssize_t n = ::read(body.fd, buf, size_t(std::min<int64_t>(body.left, sizeof buf)));
        if (n <= 0) {
          body.err = Error("file changed while it was read");
          log->errorln("cannot copy storage file to tar writer:", body.err);
          return 0;
        }
        body.left -= n;
        body.pending.assign(buf, size_t(n));
        continue;
      }
      if (body.pad > 0) {
        body.pending.assign(size_t(body.pad), '\0');
        body.pad = 0;
        continue;
      }
      if (body.fd >= 0) {
        ::close(body.fd);
        body.fd = -1;
      }
      if (body.entry < entries->size()) {
        const auto& e = (*entries)[body.entry++];
        body.fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (body.fd < 0) {
          body.err = errorf("{}", std::strerror(errno));
          log->errorln("cannot open file:", body.err);
          return 0;
        }
        body.pending = detail::tarEntryHead(e);
        body.left = e.size;
        // Must agree with padded(): 1000 gives 24, and the outer remainder turns 512 into 0 for a
        // size such as 1024.
        body.pad = (512 - e.size % 512) % 512;
        continue;
      }
      if (!body.tarDone) {
        body.tarDone = true;
        body.pending.assign(1024, '\0');
        continue;
      }
      if (!body.afterSent) {
        body.afterSent = true;
        body.pending = after;
        continue;
      }
      return 0;
    }
    const size_t n = std::min(max, body.pending.size());
    std::memcpy(out, body.pending.data(), n);
    // What did not fit in max stays for the next call; the first piece, with the metadata in it,
    // can be long.
    body.pending.erase(0, n);
    return n;
  };
  req.onHead = [&](const base::HttpResponse&) -> base::Result<void> {
    moved();
    return {};
  };
  auto res = base::httpDo(req);
  {
    std::lock_guard lk(mu);
    // Set under the mutex so that the watchdog cannot miss it between its test and its wait. It
    // uses this function's locals by reference and so must be joined before any return.
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  // Comes first because a local read error also breaks the exchange, and would otherwise be
  // reported as a transport or HTTP error.
  if (body.err) return fail(body.err);
  if (!res) return fail(Error(res.error().message()));
  if (res->status != 200) return fail(errorf("http error: {}", res->status));
  // Reached only on 200, which the receiver sends after the files and the record are written and
  // the torrent is loaded. On any earlier return the torrent stays in this session, and this
  // method does not start it again.
  return s.removeTorrent(id());
}

}  // namespace kelvo
