// A keep-alive HTTP client for the server benchmarks that measures the server's time to the
// first body byte of each answer.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace brindel::benchkit {

// One keep-alive connection; each get answers the time to the first body byte in ms.
struct TtfbClient {
  CURL* h = curl_easy_init();
  std::string body;
  long status = 0;
  ~TtfbClient() { curl_easy_cleanup(h); }
  static size_t sink(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  }
  double get(const std::string& url, const std::string& range = "", bool keep = true,
             std::vector<std::string> headers = {}) {
    body.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TtfbClient::sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, keep ? &body : &discard);
    curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_slist* list = nullptr;
    for (auto& x : headers) list = curl_slist_append(list, x.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_perform(h);
    curl_slist_free_all(list);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t ttfb = 0;
    curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &ttfb);
    curl_off_t pre = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
    discard.clear();
    return double(ttfb - pre) / 1000.0;
  }
  std::string discard;
};

}  // namespace brindel::benchkit
