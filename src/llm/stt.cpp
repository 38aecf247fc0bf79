/*
 * Turns one audio file into timed words by posting it whole to a speech service. Control runs from
 * transcribe, which checks the provider, the model and the client's gate before the file is read,
 * to transcribeXAI, which builds a multipart body in memory, posts it under a cancel timer and
 * hands the answer to readHeard. Errors of the request come back through transcribe, which passes
 * them to withoutKey, so a direct call to transcribeXAI goes without that step as well as the gate
 * and the usage count.
 */
#include "llm/stt.h"

#include <cerrno>
#include <limits>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "llm/detail/wire.h"

namespace brindel::llm {

namespace {

// Bound on the size of an answer: 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB.
constexpr size_t kMaxSpeechAnswer = size_t(64) << 20;

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(base::errnoError("open " + path, errno));
  std::ostringstream s;
  // An empty file is no error here: inserting nothing sets the fail bit of s, not of in, so the
  // result is an empty string.
  s << in.rdbuf();
  if (in.bad()) return base::fail(base::errnoError("read " + path, errno));
  return std::move(s).str();
}

// A file name as a quoted form parameter: quotes and backslashes escaped, line breaks (which
// would end the part's header) left out.
std::string formName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r' || c == '\n') continue;
    // The name a"b.ogg becomes a\"b.ogg, so the quote cannot end the filename parameter early.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string baseName(std::string_view path) {
  // Only the part after the last slash is sent, which keeps local directories out of the request;
  // a path without a slash is used whole.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Builds a multipart body by appending. Parts appear in the order of the calls, each opened by the
// boundary line and ended by CRLF, and close() must come last because it writes the end marker.
class Form {
 public:
  Form() : boundary_(base::randomHex(16)) {}
  void field(std::string_view name, std::string_view value) {
    body_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary_, name);
    body_.append(value);
    body_ += "\r\n";
  }
  void file(std::string_view name, std::string_view fileName, std::string_view bytes) {
    body_ += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary_, name, formName(fileName));
    body_.append(bytes);
    body_ += "\r\n";
  }
  // Callable only on an rvalue, since it moves the body out: the caller has to write
  // std::move(form) and adds nothing afterwards.
  std::string close() && {
    body_ += fmt::format("--{}--\r\n", boundary_);
    return std::move(body_);
  }
  // The header has to carry the same boundary as the body, or the receiver cannot find the parts.
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

// A duration rounded to the whole second, halves away from zero.
base::Duration toSecond(base::Duration d) {
  using namespace std::chrono;
  // Adding half a second before the truncating division does the rounding: 2500 ms becomes 3000
  // and gives 3, while 2499 ms becomes 2999 and gives 2.
  auto s = (d + milliseconds(500)) / seconds(1);
  return seconds(s);
}

base::Result<Heard> readHeard(std::string_view body) {
  auto j = wire_detail::parseWithin(body);
  if (!j) return base::fail(base::Error::wrap("speech model: unreadable answer", j.error()));
  if (!j->is_object()) return base::fail(base::ErrorKind::Invalid, "speech model: unreadable answer: not an object");
  Heard h;
  base::readMember(*j, "language", h.lang);
  base::readMember(*j, "duration", h.duration);
  // An answer without a list of words still counts as readable and gives a Heard with no words.
  if (const base::Json* words = base::findMember(*j, "words"); words && words->is_array()) {
    for (const auto& w : *words) {
      HeardWord hw;
      base::readMember(w, "text", hw.text);
      base::readMember(w, "start", hw.start);
      base::readMember(w, "end", hw.end);
      base::readMember(w, "confidence", hw.confidence);
      // Keeps the promise that end is never before start: a word with start 2.0 and no end would
      // hold 0, and gets 2.0.
      hw.end = std::max(hw.start, hw.end);
      // The provider's numbers are outside input: a negative one names nobody, and the
      // largest one keeps its number rather than wrapping round.
      int64_t speaker = 0;
      if (base::readMember(w, "speaker", speaker) && speaker >= 0)
        hw.speaker = speaker < std::numeric_limits<int64_t>::max() ? speaker + 1 : speaker;
      h.words.push_back(std::move(hw));
    }
  }
  return h;
}

}  // namespace

bool canListen(const Provider& p) {
  if (p.kind != "openai") return false;
  const std::string b = p.base();
  const std::string listening = xaiBase();
  // The listening address itself, or a path below it: "https://api.x.ai.example" is not it.
  return b.starts_with(listening) && (b.size() == listening.size() || b[listening.size()] == '/');
}

base::Result<Heard> transcribe(Client& client, const base::Context& ctx, const Provider& p, const SpeechRequest& req) {
  if (!canListen(p)) return base::fail(base::ErrorKind::Unsupported, "this provider has no speech model Brindel can use");
  if (req.model.empty()) return base::fail(base::ErrorKind::Invalid, "no model chosen");
  // The gate comes after the cheap checks and before any work, so a closed gate costs neither a
  // file read nor a request.
  if (auto g = client.gate(); !g) return base::fail(g.error());
  auto heard = transcribeXAI(client, ctx, p, req);
  if (!heard) return base::fail(wire_detail::withoutKey(heard.error(), p.key));
  // Reached only with a readable answer, so failed calls add no seconds to the usage.
  client.countUsage(0, 0, heard->duration);
  return heard;
}

base::Result<Heard> transcribeXAI(Client& client, const base::Context& ctx, const Provider& p,
                                  const SpeechRequest& req) {
  // Read before the timer starts, so time spent on the disk does not count against the speech
  // limit.
  auto audio = readFile(req.file);
  if (!audio) return base::fail(audio.error());
  Form form;
  form.field("model", req.model);
  form.field("diarize", "true");
  form.field("filler_words", "false");
  // The format field goes out only together with a language; when none is chosen, both are left
  // out.
  if (!req.lang.empty()) {
    form.field("language", req.lang);
    form.field("format", "true");
  }
  // One part per term, all under the same name, which a multipart form allows.
  for (const auto& t : req.terms) form.field("keyterm", t);
  form.file("file", baseName(req.file), *audio);
  const std::string contentType = form.contentType();
  std::string body = std::move(form).close();
  audio->clear();

  // The time limit runs on the client's clock within the caller's context.
  auto [lctx, cancel] = base::withCancel(ctx);
  // The callback holds its own copy of cancel. It gives the Deadline kind as the cause, which sets
  // a time limit apart from a cancel by the caller.
  auto timer = client.clock().afterFunc(client.speechLimit(), [cancel = cancel] {
    cancel(base::Error(base::ErrorKind::Deadline, "context deadline exceeded"));
  });
  // Stops the timer on each way out of the function, early returns included, so that it does not
  // fire for a request that is already over.
  struct StopTimer {
    std::shared_ptr<base::Timer> t;
    ~StopTimer() { t->stop(); }
  } stopTimer{timer};

  base::HttpRequest hr;
  hr.method = "POST";
  hr.url = p.base() + "/stt";
  hr.headers.push_back("Content-Type: " + contentType);
  if (!p.key.empty()) hr.headers.push_back("Authorization: Bearer " + p.key);
  hr.body = std::move(body);
  // Left at zero because the limit comes from the timer above, through lctx.
  hr.timeout = base::Duration::zero();
  hr.ctx = lctx;
  hr.maxBody = kMaxSpeechAnswer;
  hr.cutBody = true;
  const auto began = client.clock().mono();
  auto res = base::httpDo(hr);
  // The message gives whole mebibytes, rounded down: a body of 3,500,000 bytes reads as 3 MB, and
  // one under 1,048,576 bytes as 0 MB.
  if (!res) {
    return base::fail(base::Error::wrap(fmt::format("speech model: {} MB sent, no answer after {}", hr.body.size() >> 20,
                                                    base::goDuration(toSecond(client.clock().mono() - began))),
                                        res.error()));
  }
  if (res->status < 200 || res->status > 299)
    return base::fail(providerError(static_cast<int>(res->status), errorMessage(res->body)));
  return readHeard(res->body);
}

}  // namespace brindel::llm
