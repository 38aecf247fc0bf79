// What the VPN providers' clients share: one kind of request (20 s, 1 MiB at most, no proxy)
// and strict decoding of their answers, which are outside input.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/jsonvalue.h"

namespace brindel::vpn {

inline constexpr size_t kProviderBody = 1 << 20;

base::HttpRequest providerRequest(const base::Context& ctx);
// The text as JSON; the parser's refusal as the error.
base::Result<base::Json> decodeJSON(std::string_view text);
// The JSON as T; a missing member or one of another type as the error.
template <class T>
base::Result<T> decodeAs(const base::Json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return base::fail(base::Error(base::ErrorKind::Invalid, e.what()));
  }
}

}  // namespace brindel::vpn
