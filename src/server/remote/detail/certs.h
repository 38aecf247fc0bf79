// The certificate of remote access (docs/network.md, "The remote-access certificate"): one
// certificate for the held name and its wildcard, obtained from Let's Encrypt by DNS-01 with
// records that the naming service publishes, kept in the data folder's `connect` folder and
// served by the remote-access listener; a self-signed one for the name serves while no stored
// certificate fits.
//
// Threads: any. The served certificate is guarded by the remote state's certificate lock:
// every handshake takes it for reading; loadCertificate, forgetCertificate and the first
// fallback for writing. obtainCertificate holds no lock while it talks to the authority.
// Secrets: the account key and the certificate's key live in files of mode 0600 in a folder
// of mode 0700 and reach no log line and no error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/ec.h"
#include "base/error.h"

namespace boost::asio::ssl {
class context;
}

namespace brindel::connect {
struct Certified;
}

namespace brindel::server {

class App;

// The folder `connect` of the data folder, and the certificate file of fqdn in it.
std::string connectDir(App& app);
std::string certFile(App& app, std::string_view fqdn);

// Reads the certificate file of fqdn into the served state; its end of validity, or the zero
// time when none fits (missing, unreadable, for another name, a key not the certificate's).
// A new fqdn drops the fallback made for the previous one.
base::SysTime loadCertificate(App& app, const std::string& fqdn);
// The certificate of a handshake: the loaded one, else the fallback, made once. The name the
// client asks for is not consulted.
base::Result<std::shared_ptr<const connect::Certified>> connectCertificate(App& app);
// Removes the certificate file of fqdn and empties the served state.
void forgetCertificate(App& app, const std::string& fqdn);

// The ACME account key of remote access, `connect/account.key`; made and stored when missing
// or unreadable.
base::Result<base::EcKey> accountKey(App& app);
// The PKCS#8 encoding of key as one PEM "PRIVATE KEY" block.
std::string pemKey(const base::EcKey& key);
// A self-signed certificate for fqdn and "*." + fqdn, valid from an hour ago for a year.
base::Result<std::shared_ptr<const connect::Certified>> selfSigned(std::string_view fqdn);

// Obtains a certificate for fqdn and "*." + fqdn with DNS-01 records published through the
// naming service under token, stores it and loads it. Bounded by the remote state's
// certificate time limit (180 s) from ctx; the records are removed on every way out once the
// order exists.
base::Result<void> obtainCertificate(App& app, const base::Context& ctx, std::string_view token,
                                     const std::string& fqdn);

// The TLS context of the remote-access listener: TLS 1.2 at least, the certificate from
// connectCertificate in every handshake, ALPN "http/1.1".
std::shared_ptr<boost::asio::ssl::context> connectTLS(App& app);

}  // namespace brindel::server
