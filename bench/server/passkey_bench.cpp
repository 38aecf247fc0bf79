// Passkey sign-ins: the check of one assertion (client data, authenticator data, the ES256
// signature from the stored COSE key) beside a bare OpenSSL verification of the same
// signature, and the whole finish route over HTTP against a real server on 127.0.0.1 (the
// password sign-in's route is BM_SignInOverHTTP of auth_bench.cpp).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>

#include "console/console.h"
#include "db/settings.h"
#include "http/server.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/accounts.h"
#include "server/accounts/authenticator.h"
#include "server/accounts/auth.h"
#include "server/accounts/detail/webauthn.h"
#include "server/accounts/sessions.h"
#include "server/core/app.h"
#include "server/web/http.h"

using namespace brindel;
namespace fs = std::filesystem;
namespace wa = brindel::server::webauthn;

namespace {

// One registered credential and one assertion of it.
struct Signed {
  // The origin here and the one given to pk are the same string, because the client data of each
  // answer names the origin and WebAuthn has the server compare it.
  wa::RelyingParty rp{"brindel.test", "Brindel", {"https://brindel.test"}};
  softkey::Passkey pk{softkey::Alg::es256, "https://brindel.test"};
  // Filled by beginLogin and kept beside answer: the two belong together, since the answer signs
  // this session's challenge.
  wa::SessionData session;
  wa::Credential cred;
  base::Json answer;
  std::string signedBytes, signature;

  // Registers the credential first, then signs one login with it, so the benchmarks time no key
  // creation and no signing.
  Signed() {
    wa::SessionData reg;
    auto options = wa::beginRegistration(rp, {std::string(8, '\1'), "bench", "Bench"}, {}, reg);
    auto made = wa::finishRegistration(rp, reg, pk.create(options));
    if (!made) std::abort();
    cred = *made;
    answer = pk.get(wa::beginLogin(rp, session));
    const auto& r = answer["response"];
    // WebAuthn signs the raw authenticator data followed by the SHA-256 of the client data; in
    // another order the bare verification would fail.
    signedBytes = softkey::unb64(r["authenticatorData"].get<std::string>()) +
                  softkey::sha(softkey::unb64(r["clientDataJSON"].get<std::string>()));
    signature = softkey::unb64(r["signature"].get<std::string>());
  }
};

// Replays the same session and answer in each iteration, so the time is the check's alone.
void BM_PasskeyAssertionCheck(benchmark::State& state) {
  Signed s;
  // Gives the one credential for whatever handle is asked; a call copies it, and that copy counts
  // in the measured time.
  const wa::HandleLookup lookup = [&](std::string_view) -> base::Result<std::vector<wa::Credential>> {
    return std::vector<wa::Credential>{s.cred};
  };
  // The server keeps the loaded keys (range 1); range 0 loads the stored key on every check.
  wa::KeyCache keys;
  wa::KeyCache* kept = state.range(0) ? &keys : nullptr;
  for (auto _ : state) {
    auto got = wa::finishLogin(s.rp, s.session, s.answer, lookup, kept);
    if (!got) state.SkipWithError("refused");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
// The gap between the two figures is what loading the stored key costs per check.
BENCHMARK(BM_PasskeyAssertionCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The signature alone, with the key already loaded.
void BM_BareEVPVerify(benchmark::State& state) {
  Signed s;
  for (auto _ : state) {
    // The context is made and freed inside the loop, so its allocation is part of the bare figure.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, s.pk.key.raw());
    // Hashes signedBytes as well as checking the signature; the inner hash of the client data was
    // already taken in Signed.
    int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(s.signature.data()), s.signature.size(),
                              reinterpret_cast<const unsigned char*>(s.signedBytes.data()), s.signedBytes.size());
    EVP_MD_CTX_free(ctx);
    // 1 alone means a valid signature: a mismatch gives 0 and other errors may be negative, so a
    // test for nonzero would not do.
    if (ok != 1) state.SkipWithError("does not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEVPVerify)->Unit(benchmark::kMicrosecond);

// libcurl's write callback: a body may come in several pieces, hence the append, and returning
// anything but the full count makes libcurl abort the transfer.
size_t keep(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// A real server whose public address is a name, with one account and its passkey.
struct PasskeyServed {
  fs::path dir;
  std::unique_ptr<server::App> app;
  // Built over *app, so it is declared after it and destroyed before it.
  std::unique_ptr<http::Server> srv;
  std::thread serving;
  std::string address;
  std::unique_ptr<softkey::Passkey> pk;

  PasskeyServed() {
    console::setOutput([](std::string_view) {});
    dir = fs::temp_directory_path() / ("brindel-passkey-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    server::Config cfg;
    cfg.dataDir = dir.string();
    // Port 0 lets the kernel pick a free port; srv->addr() tells which one after listen.
    cfg.listen = "127.0.0.1:0";
    auto a = server::makeNew(cfg);
    if (!a) std::abort();
    app = std::move(*a);
    srv = server::httpServer(*app);
    if (!srv->listen("127.0.0.1:0")) std::abort();
    // Listening came first, so a request sent before this thread reaches serve() waits in the
    // backlog instead of being refused.
    serving = std::thread([this] { (void)srv->serve(); });
    address = "http://" + srv->addr();
    const std::string publicURL = "http://localhost:" + srv->addr().substr(srv->addr().rfind(':') + 1);
    if (!db::setSetting(*app->db, "network", base::Json{{"public_url", publicURL}})) std::abort();
    auto id = server::createUser(*app, "bench", "Bench", "user", "");
    if (!id) std::abort();
    // The session goes straight into the database, as registering a passkey needs a signed-in
    // user.
    auto tok = server::insertSession(*app->db, *id, std::nullopt, base::nowUnix());
    if (!tok) std::abort();
    pk = std::make_unique<softkey::Passkey>(softkey::Alg::es256, publicURL);
    auto begin = base::parseJSON(post("/api/auth/passkey/register/begin", "{}", *tok)).value();
    post("/api/auth/passkey/register/finish?key=" + begin["key"].get<std::string>(),
         pk->create(begin["options"]).dump(), *tok);
  }
  ~PasskeyServed() {
    // Shutdown comes before the join, which waits for serve() to return.
    server::shutdown(*app, *srv);
    serving.join();
    fs::remove_all(dir);
  }
  // Uses a new curl handle per call, so each request opens its own connection and spent includes
  // the connect; a failed transfer with no body returns an empty string.
  std::string post(const std::string& path, const std::string& body, const std::string& tok = "",
                   std::chrono::nanoseconds* spent = nullptr) {
    CURL* c = curl_easy_init();
    std::string url = address + path, out;
    curl_slist* hs = curl_slist_append(nullptr, "X-Brindel: 1");
    hs = curl_slist_append(hs, "Content-Type: application/json");
    std::string cookie = "Cookie: brindel_session=" + tok;
    if (!tok.empty()) hs = curl_slist_append(hs, cookie.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Makes the request a POST; libcurl keeps only the pointer, so body must live until the
    // transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    auto t0 = std::chrono::steady_clock::now();
    curl_easy_perform(c);
    if (spent) *spent += std::chrono::steady_clock::now() - t0;
    curl_slist_free_all(hs);
    curl_easy_cleanup(c);
    return out;
  }
};

// Begin and finish of one sign-in per iteration; the counter is the finish's time alone.
// A successful sign-in gives its attempts back, so the limiter never refuses.
void BM_PasskeySignInOverHTTP(benchmark::State& state) {
  PasskeyServed s;
  std::chrono::nanoseconds spent{};
  int64_t failed = 0;
  for (auto _ : state) {
    auto begin = base::parseJSON(s.post("/api/auth/passkey/login/begin", "{}"));
    if (!begin || !begin->contains("key")) {
      ++failed;
      continue;
    }
    // The passkey's signing happens while the arguments are built, before post starts its clock,
    // so spent leaves it out.
    auto out = s.post("/api/auth/passkey/login/finish?key=" + (*begin)["key"].get<std::string>(),
                      s.pk->get((*begin)["options"]).dump(), "", &spent);
    if (out.find("\"user\"") == std::string::npos) ++failed;
  }
  // A mean over the iterations: 300 ms spent in 200 of them gives 1.5.
  state.counters["finish_ms"] = std::chrono::duration<double, std::milli>(spent).count() / double(state.iterations());
  state.counters["failed"] = double(failed);
}
// Wall time, because the server works on other threads, whose CPU time the benchmark's own thread
// does not show.
BENCHMARK(BM_PasskeySignInOverHTTP)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
