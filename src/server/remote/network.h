// The server's addresses as seen from outside its machine, from the setting "network".
//
// Threads: any; the setting is read afresh at each call.
#pragma once

#include <string>

namespace brindel::db {
class DB;
}
namespace brindel::http {
class Request;
}

namespace brindel::server {

// The base address for absolute links built for this request: the setting's `public_url`
// without one trailing "/", else "https" (a request over TLS or forwarded with
// X-Forwarded-Proto "https") or "http", "://" and the request's Host header as received.
std::string publicBase(db::DB& db, const http::Request& r);

}  // namespace brindel::server
