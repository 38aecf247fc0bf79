// Around the chat client: the models a provider offers, the JSON object inside a model's
// free-form answer, and the test that tells a provider's refusal of the account for money
// from other failures.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"
#include "llm/client.h"

namespace brindel::llm {

// The chat models the provider lists, in byte order; models for embeddings, speech,
// pictures, moderation, live sessions and search are left out.
base::Result<std::vector<std::string>> models(const base::Context& ctx, const Provider& p);

// The text of the JSON object in an answer: thought blocks ("<think>" … "</think>") removed,
// the inside of the first fenced block when there is one, then from the first "{" to the
// last "}". The view is into the answer, or into scratch when thoughts were removed.
base::Result<std::string_view> jsonObjectText(std::string_view answer, std::string& scratch);

// The JSON object in an answer, decoded.
base::Result<void> json(std::string_view answer, base::Json& dest);
template <class T>
base::Result<void> json(std::string_view answer, T& dest) {
  base::Json j;
  if (auto r = json(answer, j); !r) return r;
  try {
    dest = j.template get<T>();
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::Invalid, e.what());
  }
  return {};
}

// Whether the error is (or wraps) a provider's refusal of the account for money: any 402,
// or words of credit, quota or billing that are not about a rate limit.
bool billing(const base::Error& e);

// One GET of a provider's JSON into dest; a status other than 2xx is an Error.
base::Result<void> get(const base::Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                       base::Json& dest);

}  // namespace brindel::llm
