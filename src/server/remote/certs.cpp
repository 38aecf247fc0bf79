// The certificate of remote access: its files, the served state, the self-signed fallback and
// the issue by DNS-01.
#include "server/remote/detail/certs.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "connect/acme.h"
#include "connect/naming.h"
#include "console/console.h"
#include "server/core/app.h"
#include "server/remote/detail/state.h"

namespace brindel::server {

namespace fs = std::filesystem;
using remote_detail::stateOf;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed. An empty BIO gives an empty string.
std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// The certificate stands as both issuer and subject in the context because it signs itself.
// X509_add_ext stores a copy, so ext is freed here whether or not it was added; -1 appends it
// after the extensions already there.
bool addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Takes the errno value as an argument, because cleanup such as close or unlink may overwrite
// errno before the message is built.
base::Error fileError(const std::string& what, const std::string& path, int err) {
  return base::Error(what + " " + path + ": " + std::strerror(err));
}

// The folder `connect`, made with mode 0700 when missing.
base::Result<void> makeConnectDir(const std::string& dir) {
  // A folder that is already there keeps its mode. mkdir makes only the last part of the path, so
  // the data folder must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(fileError("cannot make", dir, errno));
  return {};
}

// Writes data to path + ".tmp" (0600) and renames it over path.
base::Result<void> writeSecretFile(const std::string& path, std::string_view data) {
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the target in one step: a reader finds the old content or the new, never half of it.
  const std::string tmp = path + ".tmp";
  // The mode given to open counts only when the file is created; the fchmod after it also narrows
  // a .tmp file left over from an earlier run, before any secret is written.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(fileError("cannot write", tmp, errno));
  ::fchmod(fd, 0600);
  size_t at = 0;
  while (at < data.size()) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::fail(fileError("cannot write", tmp, e));
    }
    at += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(fileError("cannot write", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(fileError("cannot rename", tmp, e));
  }
  return {};
}

// The day in UTC; its ten characters and the closing null fit the buffer.
std::string day(base::SysTime t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string connectDir(App& app) { return (fs::path(app.cfg.dataDir) / "connect").string(); }

std::string certFile(App& app, std::string_view fqdn) {
  return (fs::path(connectDir(app)) / (std::string(fqdn) + ".pem")).string();
}

// Makes fqdn the served name and returns the end of its certificate's validity, or a zero time
// when no fitting file was found. The name is set even then, so that connectCertificate makes its
// fallback for the right name. A fallback already made is dropped only when the name changes.
base::SysTime loadCertificate(App& app, const std::string& fqdn) {
  auto& st = stateOf(app);
  std::unique_lock lk(st.certMu);
  if (fqdn != st.certName) {
    st.certName = fqdn;
    st.certFallback.reset();
  }
  // Cleared before the file is read, so after a failed load the handshakes get the self-signed
  // certificate and not the previous one.
  st.certLoaded.reset();
  auto text = base::readFile(certFile(app, fqdn));
  if (!text) return {};
  // The chain and the key come from the same text; a key that is not the first
  // certificate's would fail every handshake, so such a file is as unfit as one for another
  // name.
  auto got = connect::readCertified(*text, *text);
  if (!got || !connect::certifiedFor(**got, fqdn)) return {};
  st.certLoaded = *got;
  return connect::notAfter(**got);
}

// Gives the loaded certificate if there is one, else the self-signed fallback, made on first need.
// The usual case takes only the shared lock, since each handshake comes through here.
base::Result<std::shared_ptr<const connect::Certified>> connectCertificate(App& app) {
  auto& st = stateOf(app);
  {
    std::shared_lock lk(st.certMu);
    if (st.certLoaded) return st.certLoaded;
    if (st.certFallback) return st.certFallback;
  }
  std::unique_lock lk(st.certMu);
  // Another task may have loaded a certificate or made the fallback between the two locks, so both
  // are looked at again. Making the fallback under the exclusive lock keeps simultaneous
  // handshakes from each generating one.
  if (st.certLoaded) return st.certLoaded;
  if (st.certFallback) return st.certFallback;
  auto made = selfSigned(st.certName);
  // A failure is not stored, so the next call tries again.
  if (!made) return made;
  st.certFallback = *made;
  return st.certFallback;
}

void forgetCertificate(App& app, const std::string& fqdn) {
  auto& st = stateOf(app);
  std::error_code ec;
  // The error code is ignored, so a file that is already gone does no harm.
  fs::remove(certFile(app, fqdn), ec);
  std::unique_lock lk(st.certMu);
  st.certLoaded.reset();
  st.certFallback.reset();
  st.certName.clear();
}

std::string pemKey(const base::EcKey& key) { return connect::pemBlock("PRIVATE KEY", key.pkcs8()); }

// The key that identifies the server's ACME account: read from account.key, or generated and saved
// when that file gives no usable private key. Keeping it matters because a new key means a new
// account with the certificate authority.
base::Result<base::EcKey> accountKey(App& app) {
  const std::string dir = connectDir(app), path = dir + "/account.key";
  if (auto text = base::readFile(path)) {
    // One PEM block whose content is a PKCS#8 P-256 key.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // On success OpenSSL hands over three allocated buffers, so the label and content are copied
    // into strings before the buffers are freed.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      std::string label = name, der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (label == "PRIVATE KEY")
        if (auto k = base::EcKey::fromPKCS8(der); k && k->hasPrivate()) return k;
    }
    // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
    // failure of a later, unrelated TLS call.
    ERR_clear_error();
  }
  auto k = base::EcKey::generate();
  if (!k) return k;
  if (auto d = makeConnectDir(dir); !d) return std::unexpected(d.error());
  // The key is returned only once it is on disk, so no account gets registered under a key that a
  // restart would lose.
  if (auto w = writeSecretFile(path, pemKey(*k)); !w) return std::unexpected(w.error());
  return k;
}

// Makes a P-256 certificate that signs itself, for use until a real one is loaded. An empty fqdn
// is allowed and gives a certificate without common name or alternative names.
base::Result<std::shared_ptr<const connect::Certified>> selfSigned(std::string_view fqdn) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) {
    ERR_clear_error();
    return base::fail("self-signed certificate: no key");
  }
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The time in nanoseconds serves as serial number, so certificates made one after another differ
  // in it.
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), ns.count());
  // Starting an hour back lets a client whose clock runs up to an hour slow accept the certificate
  // as already valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_time_adj_ex(X509_getm_notAfter(x), 365, 0, nullptr);
  const std::string d(fqdn);
  X509_NAME* name = X509_get_subject_name(x);
  if (!d.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(d.c_str()), -1, -1, 0);
  // The name is copied here, so this has to follow the common name entry; equal issuer and subject
  // mark the certificate as self-issued.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key.get());
  bool ok = addExt(x, NID_key_usage, "critical,digitalSignature") && addExt(x, NID_ext_key_usage, "serverAuth");
  // A wildcard stands for one label only: with the name home.test this covers home.test and
  // a.home.test, but not a.b.home.test.
  if (ok && !d.empty()) ok = addExt(x, NID_subject_alt_name, "DNS:" + d + ",DNS:*." + d);
  // Signing comes last, because the signature covers everything set above.
  if (!ok || X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    return base::fail("self-signed certificate: not made");
  }
  // Going through PEM lets readCertified build the same type that loadCertificate gets from a
  // file.
  std::unique_ptr<BIO, BioFree> certPEM(BIO_new(BIO_s_mem())), keyPEM(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certPEM.get(), x);
  PEM_write_bio_PrivateKey(keyPEM.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return connect::readCertified(bioText(certPEM.get()), bioText(keyPEM.get()));
}

// Gets a certificate for fqdn and its wildcard in the ACME order of steps: account, order, DNS
// records, checks, finalize, download. Then it stores chain and key in one file and puts them into
// service. The file and the served certificate are untouched until the download has succeeded.
base::Result<void> obtainCertificate(App& app, const base::Context& parent, std::string_view token,
                                     const std::string& fqdn) {
  auto& st = stateOf(app);
  auto [ctx, cancel] = base::withTimeout(parent, st.certTimeout);
  // Releases the timeout's context on every return below.
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  auto key = accountKey(app);
  if (!key) return std::unexpected(key.error());
  connect::AcmeClient::Options o;
  const char* dir = std::getenv("BRINDEL_ACME_DIRECTORY");
  // An empty variable counts as unset.
  o.directory = dir && *dir ? std::string(dir) : std::string(connect::kLetsEncrypt);
  o.caFile = st.connectCAFile;
  o.userAgent = "Brindel";
  connect::AcmeClient client(o, *key);
  if (auto d = client.directory(ctx); !d) return base::fail(base::Error::wrap("Let's Encrypt account", d.error()));
  if (auto a = client.account(ctx, ""); !a) return base::fail(base::Error::wrap("Let's Encrypt account", a.error()));
  // The wildcard needs its own authorization, yet DNS-01 checks both names at the same
  // _acme-challenge record. The values are therefore published together and removed together at
  // the end.
  const std::vector<std::string> names = {fqdn, "*." + fqdn};
  auto order = client.newOrder(ctx, names);
  if (!order) return base::fail(base::Error::wrap("Let's Encrypt order", order.error()));

  // From here on the records go on every way out, even once the time limit is spent.
  const std::string tok(token);
  // Declared after tok, whose reference it holds, and after the order, so a failure before this
  // point sends no DELETE. It uses the background context because ctx may have expired by then;
  // the result is ignored, as the outcome is already decided.
  struct CleanUp {
    const std::string& token;
    ~CleanUp() {
      base::Json body = connect::toJSON(connect::Challenge{""});
      (void)connect::call(base::background(), connect::general(), "DELETE", "/v1/mine/challenges", token, &body,
                          nullptr);
    }
  } cleanUp{tok};

  struct Pending {
    std::string authz, challenge;
  };
  std::vector<Pending> pending;
  for (const auto& url : order->authorizations) {
    auto authz = client.authorization(ctx, url);
    if (!authz) return std::unexpected(authz.error());
    // The authority may still honour an earlier check of the name; such an authorization needs no
    // record and no waiting.
    if (authz->status == "valid") continue;
    const connect::AcmeClient::Challenge* dns = nullptr;
    for (const auto& c : authz->challenges)
      if (c.type == "dns-01") dns = &c;
    if (!dns) return base::fail("Let's Encrypt offered no DNS challenge");
    // The value is derived from the challenge's token and the account key, so it has to be the key
    // the client was built with.
    base::Json body = connect::toJSON(connect::Challenge{connect::dns01Value(dns->token, *key)});
    if (auto p = connect::call(ctx, connect::general(), "POST", "/v1/mine/challenges", tok, &body, nullptr); !p)
      return std::unexpected(p.error());
    pending.push_back({url, dns->url});
  }
  // A second pass, started only when every record has been posted, since the authority may look up
  // the name as soon as a challenge is accepted.
  for (const auto& p : pending) {
    if (auto a = client.accept(ctx, p.challenge); !a) return std::unexpected(a.error());
    auto done = client.waitAuthorization(ctx, p.authz);
    if (!done) return base::fail(base::Error::wrap("Let's Encrypt could not check the name", done.error()));
    if (done->status != "valid") {
      std::string why = "authorization " + done->status;
      if (!done->error.empty()) why += ": " + done->error;
      return base::fail("Let's Encrypt could not check the name: " + why);
    }
  }
  // The order becomes ready once every authorization is valid.
  for (;;) {
    auto now = client.order(ctx, order->url);
    if (!now) return std::unexpected(now.error());
    // The polled answer may come without the order's address, so the known one is put back for the
    // next round and for finalize.
    const std::string url = order->url;
    *order = *now;
    if (order->url.empty()) order->url = url;
    if (order->status != "pending") break;
    // Sleeps a quarter of a second between polls; the end of ctx breaks off the wait, which bounds
    // the loop.
    if (!base::sleep(ctx, std::chrono::milliseconds(250))) return base::fail(base::Error("acme: order not ready", base::ErrorKind::Canceled));
  }
  if (order->status != "ready" && order->status != "valid")
    return base::fail("acme: the order is " + order->status + (order->error.empty() ? "" : ": " + order->error));

  // Each issue gets a fresh key of its own, since ACME does not allow the account key to serve as
  // the certificate's key.
  auto certKey = base::EcKey::generate();
  if (!certKey) return std::unexpected(certKey.error());
  // The request must name exactly the names of the order, hence the same list.
  auto csr = connect::makeCSR(*certKey, names, false);
  if (!csr) return std::unexpected(csr.error());
  auto final = client.finalize(ctx, *order, *csr);
  if (!final) return base::fail(base::Error::wrap("Let's Encrypt certificate", final.error()));
  if (final->status != "valid" || final->certificate.empty())
    return base::fail("Let's Encrypt certificate: the order is " + final->status);
  auto chain = client.certificate(ctx, final->certificate);
  if (!chain) return base::fail(base::Error::wrap("Let's Encrypt certificate", chain.error()));

  std::string text = *chain;
  // Without the line break the key's BEGIN line would run on from the chain's last line and not be
  // read as PEM.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += pemKey(*certKey);
  if (auto d = makeConnectDir(connectDir(app)); !d) return d;
  if (auto w = writeSecretFile(certFile(app, fqdn), text); !w) return w;
  // Takes effect without a restart, because every handshake asks for the current certificate.
  auto until = loadCertificate(app, fqdn);
  console::infof("Certificate for {} from Let's Encrypt, valid until {}", console::bold(fqdn), day(until));
  return {};
}

namespace {

// Runs during each handshake with the App given to SSL_CTX_set_cert_cb; returning 0 ends the
// handshake with an alert.
int onCertificate(SSL* s, void* arg) {
  auto got = connectCertificate(*static_cast<App*>(arg));
  if (!got || !connect::useCertified(s, **got)) return 0;
  return 1;
}

int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  // HTTP/1.1 is what the server speaks; a client offering only h2 gets no protocol named.
  constexpr std::string_view want = "http/1.1";
  const unsigned char* got = connect::alpnFind(in, inlen, want);
  // NOACK lets the handshake go on without ALPN instead of refusing the client.
  if (!got) return SSL_TLSEXT_ERR_NOACK;
  *out = got;
  *outlen = static_cast<unsigned char>(want.size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// The context holds no certificate itself; onCertificate supplies it for each connection. It keeps
// a bare pointer to app, which must therefore outlive the context and its connections.
std::shared_ptr<boost::asio::ssl::context> connectTLS(App& app) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Concerns TLS 1.2 alone, as TLS 1.3 has no renegotiation.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_cb(native, &onCertificate, &app);
  SSL_CTX_set_alpn_select_cb(native, &onALPN, nullptr);
  return ctx;
}

}  // namespace brindel::server
