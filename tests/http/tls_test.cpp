/*
 * Serves one handler over TLS with a certificate made in memory, sends three HTTPS requests
 * through a single curl handle, then tries plain HTTP on the same port. The handler counts the
 * requests that carry r.tls, which the test compares with the number it sent. serve() occupies its
 * own thread, so shutdown() has to come before the join.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "http/server.h"
#include "testkit.h"

using namespace brindel;
using namespace brindel::http;
using namespace brindel::http::testkit;

namespace {

// A self-signed certificate for 127.0.0.1, made for the test.
std::shared_ptr<boost::asio::ssl::context> selfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, signed with its own key: self-signed. The signature covers the fields
  // above, so it must come after all of them are set.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  // BIO_get_mem_data points into the BIO, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(cb, &p);
  std::string certPEM(p, size_t(n));
  n = BIO_get_mem_data(kb, &p);
  std::string keyPEM(p, size_t(n));
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain(boost::asio::buffer(certPEM));
  ctx->use_private_key(boost::asio::buffer(keyPEM), boost::asio::ssl::context::pem);
  return ctx;
}

}  // namespace

TEST(TLS, ServesOverTLSWithTheSameHandler) {
  IoRuntime io(2);
  std::atomic<int> tlsSeen{0};
  Server s(io, [&](ResponseWriter& w, Request& r) {
    if (r.tls) ++tlsSeen;
    if (r.path == "/big") {
      auto body = r.readAll(64 << 20);
      (void)w.write(std::to_string(body ? body->size() : 0) + " " + std::string(3 << 20, 'z'));
      return;
    }
    (void)w.write("secure " + r.path);
  });
  std::vector<std::string> logged;
  ASSERT_TRUE(s.listen("127.0.0.1:0", selfSigned()));
  std::thread serving([&] { (void)s.serve(); });
  std::string base = "https://127.0.0.1:" + std::to_string(s.port());

  CURL* h = curl_easy_init();
  std::string got;
  auto perform = [&](const std::string& path, const std::string* body) {
    got.clear();
    curl_easy_setopt(h, CURLOPT_URL, (base + path).c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
    // curl_easy_setopt needs.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* ud) {
      static_cast<std::string*>(ud)->append(p, sz * n);
      return sz * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A failed transfer comes back as a negative curl code, so it cannot be taken for an HTTP
    // status.
    return rc == CURLE_OK ? status : -long(rc);
  };
  EXPECT_EQ(perform("/one", nullptr), 200);
  EXPECT_EQ(got, "secure /one");
  EXPECT_EQ(perform("/two", nullptr), 200);
  EXPECT_EQ(got, "secure /two");
  // This counts the last transfer only: 0 means /two reused the connection of /one.
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0) << "the TLS session is kept alive between requests";
  std::string body = randomBytes(5 << 20, 9);
  // The handle keeps POSTFIELDS after this call, so a GET added later would still go out as a
  // POST. The answer is "5242880 " (5 << 20) and 3 MiB of z: 8 + 3145728 bytes.
  EXPECT_EQ(perform("/big", &body), 200);
  EXPECT_EQ(got.size(), std::string("5242880 ").size() + (3u << 20));
  EXPECT_TRUE(got.starts_with("5242880 "));
  curl_easy_cleanup(h);
  EXPECT_EQ(tlsSeen.load(), 3);

  // Plain HTTP to the TLS port is not served.
  RawConn raw(s.port());
  ASSERT_TRUE(raw.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer;
  EXPECT_TRUE(raw.waitClosed(3000, &answer));
  EXPECT_EQ(answer.find("secure"), std::string::npos);

  EXPECT_TRUE(s.shutdown(std::chrono::seconds(2)));
  serving.join();
}
