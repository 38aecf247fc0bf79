// libFuzzer target: what a remote encode worker sends the server, once signed in with its
// key: the records of the worker protocol (Hello with its capabilities, the Claim and Task
// it echoes, Progress, Done, Fail) and the file names it uploads. A record that reads is
// written back in the stored form, which reads again to the same text; a file name that
// is accepted stays inside the chunk's folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/jobs/claims.h"
#include "wproto/messages.h"

using namespace brindel;

namespace {

template <class T>
void record(std::string_view in) {
  auto v = wproto::unmarshal<T>(in);
  if (!v) return;
  std::string once = wproto::marshal(*v);
  auto back = wproto::unmarshal<T>(once);
  if (!back || wproto::marshal(*back) != once) std::abort();
}

void fileName(std::string_view in) {
  auto rel = server::safeRel(in);
  if (!rel) return;
  std::string_view r = *rel;
  if (r.empty() || r == "." || r.front() == '/' || r.find(':') != std::string_view::npos) std::abort();
  if (r == ".." || r.starts_with("../") || r.find("/../") != std::string_view::npos || r.ends_with("/..")) std::abort();
  if (r.find("//") != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  record<wproto::Hello>(in);
  record<wproto::Claim>(in);
  record<wproto::Task>(in);
  record<wproto::Progress>(in);
  record<wproto::Done>(in);
  record<wproto::Fail>(in);
  record<wproto::Signature>(in);
  fileName(in);
  if (auto done = wproto::unmarshal<wproto::Done>(in))
    for (auto& f : done->files) fileName(f);
  return 0;
}
