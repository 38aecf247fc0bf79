// PIA's side of a WireGuard server for the tests: a certificate authority of the test's own
// (in place of PIA's root, through BRINDEL_PIA_CA), certificates it issues for a server name,
// and an HTTPS server of ours that answers the key registration ("/addKey") and the port
// forwarding ("/getSignature", "/bindPort") as the test scripts it, logging each request.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "http/server.h"

namespace brindel::vpn::vpntest {

// A private key and its certificate, both in PEM.
struct Issued {
  std::string certPEM, keyPEM;
};

class TestCA {
 public:
  explicit TestCA(const std::string& name = "Brindel Test Root") : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert_), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    extend(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    extend(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~TestCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string pem() const { return pemOf(cert_); }
  // The root written to a file (for BRINDEL_PIA_CA).
  std::filesystem::path write(const std::filesystem::path& file) const {
    std::ofstream(file) << pem();
    return file;
  }

  // A server certificate whose subject's common name is cn, and no other name.
  Issued issue(const std::string& cn) const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), long(++serial_));
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_set_pubkey(c, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(cert_));
    extend(cert_, c, NID_basic_constraints, "critical,CA:FALSE");
    extend(cert_, c, NID_ext_key_usage, "serverAuth");
    X509_sign(c, key_, EVP_sha256());
    Issued out{pemOf(c), keyPEMOf(key)};
    X509_free(c);
    EVP_PKEY_free(key);
    return out;
  }

  static std::shared_ptr<boost::asio::ssl::context> serverContext(const Issued& i) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain(boost::asio::buffer(i.certPEM));
    ctx->use_private_key(boost::asio::buffer(i.keyPEM), boost::asio::ssl::context::pem);
    return ctx;
  }

 private:
  static void extend(X509* issuer, X509* subject, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer, subject, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(subject, e, -1);
    X509_EXTENSION_free(e);
  }
  static std::string pemOf(X509* c) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, size_t(n));
    BIO_free(b);
    return out;
  }
  static std::string keyPEMOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string out(p, size_t(n));
    BIO_free(b);
    return out;
  }

  EVP_PKEY* key_;
  X509* cert_;
  mutable std::atomic<long> serial_{1};
};

// One request as the fake received it: the path and its query.
struct PiaSeen {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::string param(const std::string& name) const {
    for (auto& [k, v] : query)
      if (k == name) return v;
    return "";
  }
};

// An HTTPS server on one address ("127.0.0.1:1337", "10.66.0.1:19999") under a certificate;
// each request goes to answer (status, JSON body) and is logged. Listening happens on the
// calling thread, so a thread inside a namespace listens there.
class PiaServer {
 public:
  using Answer = std::function<std::pair<int, base::Json>(const PiaSeen&)>;

  PiaServer(const Issued& cert, Answer answer)
      : answer_(std::move(answer)), server_(io_, [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    tls_ = TestCA::serverContext(cert);
  }
  ~PiaServer() {
    if (serving_.joinable()) {
      (void)server_.shutdown(std::chrono::seconds(2));
      serving_.join();
    }
  }
  // Binds and serves; the listening error's text when it cannot.
  std::string listen(const std::string& addr) {
    if (auto ok = server_.listen(addr, tls_); !ok) return ok.error().message();
    serving_ = std::thread([this] { (void)server_.serve(); });
    return "";
  }
  void setAnswer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  std::vector<PiaSeen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t count(const std::string& path) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& s : seen_) n += s.path == path;
    return n;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    PiaSeen s{r.path, r.queryPairs()};
    Answer a;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      a = answer_;
    }
    auto [status, body] = a(s);
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    (void)w.write(body.is_string() ? body.get<std::string>() : body.dump());
  }

  mutable std::mutex mu_;
  Answer answer_;
  std::vector<PiaSeen> seen_;
  http::IoRuntime io_{2};
  std::shared_ptr<boost::asio::ssl::context> tls_;
  http::Server server_;
  std::thread serving_;
};

}  // namespace brindel::vpn::vpntest
