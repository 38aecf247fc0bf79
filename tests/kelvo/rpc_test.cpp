// The remote control with curl on loopback: the JSON-RPC answers and errors, the refusals of
// another Host, an Origin, a wrong method or type, the counters, the reception's refusals in
// form order, a torrent moved between two sessions of this process with its data, and the
// completion command with its variables.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "kelvo/resumer.h"
#include "kelvo/torrent/rpc.h"
#include "peer_support.h"
#include "storage_support.h"
#include "support/eventually.h"
#include "torrent_support.h"

namespace rpctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindel::base::Json;
using brindel::testsupport::eventually;
using kelvo::TorrentStatus;
using storagetest::q;
using storagetest::sh;

// A status of 0 means that no HTTP answer came: curl then prints 000, or nothing at all.
struct Answer {
  int status = 0;
  std::string body;
};

// Each test starts with one open session, "one", whose remote control is on a port of the system's
// choosing, and with a two-file torrent that no session has yet. Tests that need a second session
// open it into other, and TearDown closes both.
class RemoteControl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v curl").empty() || sh("command -v mktorrent").empty()) GTEST_SKIP() << "needs curl and mktorrent";
    content = fs::path(tmp.path()) / "content";
    fs::create_directories(content / "f");
    int rc = 0;
    sh("head -c 100000 /dev/urandom > " + q((content / "f" / "a.bin").string()) + " && head -c 777 /dev/urandom > " +
           q((content / "f" / "b.bin").string()),
       &rc);
    ASSERT_EQ(rc, 0);
    const std::string out = (fs::path(tmp.path()) / "f.torrent").string();
    // The -l value is an exponent: 2^15 = 32768 bytes a piece. The files hold 100000 + 777 =
    // 100777 bytes, three full pieces and a short one, hence the total of 4 expected in the stats.
    sh("cd " + q(content.string()) + " && mktorrent -l 15 -o " + q(out) + " f 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    bytes = storagetest::readFile(out);
    cfg = config("one");
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
    // The port asked for is 0, so the real one is known only once the session is open.
    base = "http://" + session->rpcAddress();
  }
  void TearDown() override {
    for (auto* s : {&session, &other}) {
      // TearDown also runs after a skip or a failed ASSERT in SetUp, when there is no session yet,
      // and other is empty in most tests.
      if (*s) {
        EXPECT_TRUE((*s)->close());
      }
    }
    kelvo::setLogHandler(before);
  }
  // The name picks both the directory and the peer ports: "one" starts 300 into this process's
  // block, any other name 400. Each range ends 50 further on, so two sessions can run side by side
  // without sharing a port or a file.
  kelvo::SessionConfig config(const std::string& name) {
    auto c = torrenttest::testConfig(fs::path(tmp.path()) / name);
    c.rpcEnabled = true;
    c.rpcPort = 0;
    c.customLogHandler = log;
    c.portBegin = uint16_t(brindel::testsupport::ownPortBlock() + (name == "one" ? 300 : 400));
    c.portEnd = c.portBegin + 50;
    return c;
  }
  // A seeding torrent of the test's files.
  kelvo::Torrent seed(kelvo::Session& s, const kelvo::SessionConfig& c, const std::string& id) {
    // The data is put in place before the torrent is added, under the directory named by its id.
    // That is how it gets to seeding without any peer.
    fs::create_directories(fs::path(c.dataDir) / id);
    fs::copy(content / "f", fs::path(c.dataDir) / id / "f", fs::copy_options::recursive);
    auto a = torrenttest::addBytes(s, bytes, {.id = id});
    EXPECT_FALSE(a.error) << a.error.message();
    EXPECT_TRUE(eventually([&] { return a.torrent->stats().status == TorrentStatus::seeding; }));
    return *a.torrent;
  }
  // args goes to the shell as it stands, so callers quote their own values; only the URL is quoted
  // here. With -d or -F curl sends a POST, otherwise a GET.
  Answer curl(const std::string& args, const std::string& path = "/") {
    std::string out = sh("curl -s -m 20 -o - -w '\\n%{http_code}' " + args + " " + q(base + path));
    Answer a;
    // The status is written after the body on a line of its own, so the last newline is the one
    // that splits them. For "id required\n\n400" the body keeps its own newline and the status is
    // 400.
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
    return a;
  }
  // Expects HTTP 200 even for a method that fails, because JSON-RPC errors travel inside the body;
  // callers look for "error" or "result" themselves. A body that doesn't parse gives a null value.
  Json call(const std::string& method, const Json& params = Json::object()) {
    Json req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "Session." + method}, {"params", params}};
    auto a = curl("-H 'Content-Type: application/json' -H 'Accept: application/json' -d " +
                  q(brindel::base::dumpJSON(req)));
    EXPECT_EQ(a.status, 200) << method << ": " << a.body;
    auto j = brindel::base::parseJSON(a.body);
    EXPECT_TRUE(j) << a.body;
    return j ? *j : Json();
  }

  storagetest::TempDir tmp;
  fs::path content;
  std::string bytes, base;
  // Both sessions of a test write to this one log, so a message found here may come from either.
  std::shared_ptr<kelvotest::KeptLog> log = std::make_shared<kelvotest::KeptLog>();
  // Taken while the fixture is being built, before a session is opened with its own handler, so
  // TearDown can put it back.
  std::shared_ptr<kelvo::LogHandler> before = kelvo::currentLogHandler();
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session, other;
};

TEST_F(RemoteControl, MethodsAnswerWithTheirRecordsAndErrors) {
  EXPECT_TRUE(log->has(kelvo::LogLevel::Info, "RPC server is listening on " + session->rpcAddress()));
  EXPECT_EQ(call("Version"), (Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", "0.0.0"}}));

  auto added = torrenttest::addBytes(*session, bytes, {.id = "t1", .stopped = true});
  ASSERT_TRUE(added.torrent);
  auto stats = call("GetTorrentStats", {{"ID", "t1"}});
  ASSERT_TRUE(stats.contains("result")) << stats.dump();
  const Json& st = stats["result"]["Stats"];
  EXPECT_EQ(st["ETA"], -1) << "no remaining time known";
  EXPECT_EQ(st["Status"], "Stopped");
  EXPECT_EQ(st["InfoHash"], added.torrent->infoHash().string());
  EXPECT_EQ(st["FileCount"], 2);
  EXPECT_EQ(st["Pieces"]["Total"], 4);

  auto list = call("ListTorrents");
  ASSERT_EQ(list["result"]["Torrents"].size(), 1u);
  EXPECT_EQ(list["result"]["Torrents"][0]["ID"], "t1");
  // Twenty characters is the length of a UTC time to the second, YYYY-MM-DDTHH:MM:SSZ; a fraction
  // or a numeric offset would make it longer.
  EXPECT_EQ(list["result"]["Torrents"][0]["AddedAt"].get<std::string>().size(), 20u);

  struct Case {
    std::string method;
    Json params;
    int code;
    std::string message;  // its start
  } cases[] = {
      {"GetTorrentStats", {{"ID", "nope"}}, 1, "torrent not found"},
      {"StartTorrent", {{"ID", "nope"}}, 1, "torrent not found"},
      {"AddURI", {{"URI", "magnet:?dn=x"}}, 2, "input error: missing xt param"},
      {"AddTorrent", {{"Torrent", "!!"}}, 2, "input error:"},
      {"NoSuchMethod", Json::object(), -32601, ""},
      {"AddPeer", {{"ID", "t1"}, {"Addr", "no port"}}, -32000, ""},
  };
  // Codes 1 and 2 are the session's own, for a torrent not found and for bad input. -32601 is
  // JSON-RPC's "method not found", and -32000 lies in the range it leaves to servers. An empty
  // message matches any text, since every string starts with it.
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << c.method << ": " << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << c.method;
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with(c.message)) << c.method << ": " << r.dump();
  }
  // A notification gets no answer; parameters as a list give their first element.
  auto note = curl("-H 'Content-Type: application/json' -H 'Accept: application/json' -d " +
                   q(R"({"jsonrpc":"2.0","method":"Session.Version"})"));
  EXPECT_EQ(note.status, 204);
  EXPECT_TRUE(note.body.empty());
  auto listed = curl("-H 'Content-Type: application/json' -H 'Accept: application/json' -d " +
                     q(R"({"jsonrpc":"2.0","id":7,"method":"Session.GetMagnet","params":[{"ID":"t1"}]})"));
  EXPECT_NE(listed.body.find("magnet:?xt=urn:btih:" + added.torrent->infoHash().string()), std::string::npos)
      << listed.body;
  // Counters of the session (and of the DHT node, off here) as one object.
  auto vars = curl("", "/debug/vars");
  EXPECT_EQ(vars.status, 200);
  auto j = brindel::base::parseJSON(vars.body);
  ASSERT_TRUE(j && j->is_object()) << vars.body;
  EXPECT_EQ((*j)["Torrents"], 1);
}

TEST_F(RemoteControl, RefusalsOfTransportOriginAndForm) {
  // The pieces end in a space because the cases glue them together into one command line.
  const std::string json = "-H 'Content-Type: application/json' -H 'Accept: application/json' ";
  const std::string body = "-d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"Session.Version\"}' ";
  struct Case {
    std::string name, args, path;
    int status;
  } cases[] = {
      {"text/plain", "-H 'Content-Type: text/plain' -H 'Accept: application/json' " + body, "/", 415},
      {"accept", "-H 'Content-Type: application/json' -H 'Accept: text/html' " + body, "/", 415},
      {"GET", json, "/", 405},
      {"origin", "-H 'Origin: http://example.test' " + json + body, "/", 403},
      {"origin on the counters", "-H 'Origin: http://example.test'", "/debug/vars", 403},
      {"origin on a move", "-H 'Origin: http://example.test' -F id=x", "/move-torrent", 403},
      {"another host", "-H 'Host: example.test' " + json + body, "/", 403},
      {"a move by GET", "", "/move-torrent", 405},
  };
  // Apart from what it is named for, a POST case is well formed, so its status can only come from
  // that one fault. The "GET" case simply leaves out the body.
  for (const auto& c : cases) {
    auto a = curl(c.args, c.path);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // A refused request gets no JSON at all, unlike a failed method, which answers 200 with an
    // error object.
    EXPECT_FALSE(brindel::base::parseJSON(a.body)) << c.name << ": no JSON";
  }
  // A move's parts out of order: the first one missing is named.
  kelvo::detail::ResumeSpec spec;
  spec.infoHash = std::string(20, 'x');
  spec.name = "moved";
  // Quoted as a whole because the JSON is full of double quotes, which the shell would otherwise
  // remove.
  const std::string metadata = q("metadata=" + kelvo::detail::marshalJSON(spec));
  struct Form {
    std::string fields, want;
  } forms[] = {
      {"-F " + metadata + " -F id=a", "id expected in multipart form"},
      {"-F id=", "id required"},
      {"-F id=.. -F " + metadata, "invalid torrent id"},
      {"-F id=a/b", "invalid torrent id"},
      {"-F id=a -F data=x", "metadata expected in multipart form"},
      {"-F id=a -F " + metadata, "data expected in multipart form"},
      {"-F id=a -F " + metadata + " -F other=1", "data expected in multipart form"},
  };
  const size_t ports = session->availablePortCount();
  // curl sends the parts in the order given, and they are checked in that order: a wrong id is
  // reported even when the metadata follows. The id becomes a directory name under the data
  // directory, which is why ".." and "a/b" are refused.
  for (const auto& f : forms) {
    auto a = curl(f.fields, "/move-torrent");
    EXPECT_EQ(a.status, 400) << f.fields;
    EXPECT_EQ(a.body, f.want + "\n") << f.fields;
  }
  EXPECT_EQ(session->availablePortCount(), ports) << "every refused reception gave its port back";
  EXPECT_TRUE(session->listTorrents().empty());
}

// A connection to the remote control that sends what it is given and reads what comes back
// until the other side closes.
class Raw {
 public:
  // Takes "ip:port" with a numeric IPv4 address. A constructor can't use ASSERT, so a failed
  // connect leaves the descriptor at -1 and the caller asks connected().
  explicit Raw(const std::string& address) {
    auto colon = address.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closing here is what ends a connection for the server; the test of the cap frees its room by
  // destroying these objects.
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // Returns only when the other side closes or the read fails. A request must therefore be one the
  // server closes after, by a refusal or by "Connection: close"; on a kept-alive connection this
  // would block.
  std::string exchange(const std::string& out) {
    if (!out.empty() && ::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "";
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
    return in;
  }

 private:
  int fd_ = -1;
};

// The status line and the body of an answer read whole.
std::pair<std::string, std::string> statusAndBody(const std::string& answer) {
  auto eol = answer.find("\r\n"), body = answer.find("\r\n\r\n");
  // An incomplete answer is returned whole in place of the status line, so a failed comparison
  // prints what really came.
  if (eol == std::string::npos || body == std::string::npos) return {answer, ""};
  return {answer.substr(0, eol), answer.substr(body + 4)};
}

TEST_F(RemoteControl, AMoveGivesItsLengthFirstAndALengthTheDiskCannotTakeIsRefused) {
  // Only headers are ever sent, never a body. The refusal has to come from them alone, or the
  // exchange would wait without end. The length in the second case is 2^60 bytes, more than the
  // free room of an ordinary disk.
  const std::string head = "POST /move-torrent HTTP/1.1\r\nHost: " + session->rpcAddress() +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n";
  struct Case {
    std::string name, headers, status, body;
  } cases[] = {
      {"no length", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 411 Length Required",
       "length required: a moved torrent gives its size first\n"},
      {"past the free room", "Content-Length: 1152921504606846976\r\n", "HTTP/1.1 413 Payload Too Large",
       "request body too large: 1152921504606846976 bytes, "},
  };
  for (const auto& c : cases) {
    Raw conn(session->rpcAddress());
    ASSERT_TRUE(conn.connected());
    auto [status, body] = statusAndBody(conn.exchange(head + c.headers + "\r\n"));
    EXPECT_EQ(status, c.status) << c.name;
    // Only the start is compared, because the second message goes on after the comma.
    EXPECT_EQ(body.substr(0, c.body.size()), c.body) << c.name;
  }
  for (auto& e : fs::directory_iterator(fs::path(cfg.database).parent_path()))
    EXPECT_NE(e.path().extension(), ".part") << "a refused move left " << e.path();
  EXPECT_TRUE(session->listTorrents().empty());
}

TEST_F(RemoteControl, ConnectionsPastTheCapAreRefusedUntilOthersEnd) {
  std::vector<std::unique_ptr<Raw>> idle;
  // These send nothing: a connection counts from when it is accepted, not from its first request.
  for (size_t i = 0; i < kelvo::detail::kRpcMaxConnections; ++i) {
    idle.push_back(std::make_unique<Raw>(session->rpcAddress()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Accepted in the order they came: this one is past the cap.
  Raw past(session->rpcAddress());
  ASSERT_TRUE(past.connected());
  // Asks the server to close after answering, which ends the read loop in exchange when the
  // request is served.
  const std::string get = "GET /debug/vars HTTP/1.1\r\nHost: " + session->rpcAddress() + "\r\nConnection: close\r\n\r\n";
  auto [status, body] = statusAndBody(past.exchange(get));
  EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body, "too many connections: the remote control serves " +
                      std::to_string(kelvo::detail::kRpcMaxConnections) + " at once\n");
  idle.clear();
  // The server notices the closed connections in its own time, so this tries again with a new
  // connection each round until one is served.
  EXPECT_TRUE(eventually([&] {
    Raw again(session->rpcAddress());
    return statusAndBody(again.exchange(get)).first == "HTTP/1.1 200 OK";
  })) << "the room of ended connections was not given back";
}

TEST_F(RemoteControl, AMovedTorrentLeavesWithItsDataAndSeedsInTheOtherSession) {
  auto t = seed(*session, cfg, "mv");
  auto otherCfg = config("two");
  other = torrenttest::open(otherCfg);
  ASSERT_TRUE(other);
  // The target already has a torrent of that id: it is replaced.
  fs::create_directories(fs::path(otherCfg.dataDir) / "mv");
  std::ofstream(fs::path(otherCfg.dataDir) / "mv" / "stale.bin") << "old";
  // The info hash differs from that of the torrent being moved, so the comparison below tells the
  // new one from the one it replaced.
  auto stale = other->addURI("magnet:?xt=urn:btih:" + std::string(40, 'e'), {.id = "mv", .stopped = true});
  ASSERT_TRUE(stale.torrent);

  ASSERT_TRUE(t.move("http://" + other->rpcAddress()));
  // Checked without waiting: when move returns with success, the torrent and its data have already
  // left this session.
  EXPECT_TRUE(session->listTorrents().empty());
  EXPECT_FALSE(fs::exists(fs::path(cfg.dataDir) / "mv")) << "the data left with the torrent";
  auto moved = other->getTorrent("mv");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->infoHash(), t.infoHash());
  EXPECT_TRUE(eventually([&] { return moved->stats().status == TorrentStatus::seeding; }, 10s))
      << moved->stats().error.message();
  for (const char* f : {"a.bin", "b.bin"}) {
    EXPECT_EQ(storagetest::readFile((fs::path(otherCfg.dataDir) / "mv" / "f" / f).string()),
              storagetest::readFile((content / "f" / f).string()))
        << f;
  }
  EXPECT_FALSE(fs::exists(fs::path(otherCfg.dataDir) / "mv" / "stale.bin")) << "the replaced torrent's data went";
  EXPECT_TRUE(log->has(kelvo::LogLevel::Warning, "duplicate torrent id, removing existing one: mv"));
  // A target that refuses leaves the torrent here, stopped.
  auto back = other->getTorrent("mv");
  // The extra path leads to an address the other session doesn't serve, hence the 404. The torrent
  // must still be listed afterwards, as a failed move may not remove it.
  auto r = back->move("http://" + session->rpcAddress() + "/nowhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http error: 404");
  EXPECT_TRUE(other->getTorrent("mv"));
}

TEST_F(RemoteControl, TheCompletionCommandGetsItsVariablesAndAMissingProgramIsLogged) {
  // The command is read from the configuration at opening, so the session is closed and opened
  // again with it.
  EXPECT_TRUE(session->close());
  const fs::path out = fs::path(tmp.path()) / "hook.env";
  // The argument after the script becomes $0, so the path needs no quoting inside the script.
  // Sorting gives the variables a fixed order, the one in which the expected text lists them.
  cfg.onCompleteCmd = {"sh", "-c", "env | grep '^KELVO_TORRENT_' | sort > \"$0\"", out.string()};
  session = torrenttest::open(cfg);
  ASSERT_TRUE(session);
  auto t = seed(*session, cfg, "done");
  // The shell creates the file before sort writes to it, so its existence alone is not enough; the
  // size shows that the output has arrived.
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 10s));
  const std::string env = storagetest::readFile(out.string());
  const std::string want = "KELVO_TORRENT_ADDED=" + std::to_string(brindel::base::unixSeconds(t.addedAt())) +
                           "\nKELVO_TORRENT_DIR=" + (fs::path(cfg.dataDir) / "done").string() +
                           "\nKELVO_TORRENT_HASH=" + t.infoHash().string() + "\nKELVO_TORRENT_ID=done" +
                           "\nKELVO_TORRENT_NAME=f\n";
  EXPECT_EQ(env, want);
  // Read from the store rather than from the torrent, so it shows that the flag was saved and will
  // outlast the session.
  EXPECT_TRUE(eventually([&] { return session->resumer().read("done")->completeCmdRun; })) << "ran once";

  EXPECT_TRUE(session->close());
  cfg.onCompleteCmd = {"kelvo-no-such-program"};
  session = torrenttest::open(cfg);
  ASSERT_TRUE(session);
  // A new id, because "done" is already marked as run in the same database. The torrent still
  // reaches seeding, so a command that can't be found costs only a log entry.
  seed(*session, cfg, "again");
  EXPECT_TRUE(eventually([&] {
    return log->has(kelvo::LogLevel::Error,
                    "error resolving completion hook command path: exec: \"kelvo-no-such-program\": executable file "
                    "not found in $PATH");
  }));
}

}  // namespace rpctest
