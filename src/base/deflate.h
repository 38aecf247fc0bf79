// Raw DEFLATE streams (no zlib header, level 9) and a small pool that keeps a few idle
// objects for reuse, so that compressing many small documents makes no streams anew.
#pragma once

#include <zlib.h>

#include <memory>
#include <mutex>
#include <vector>

namespace brindel::base {

struct RawDeflater {
  z_stream z{};
  bool ok = false;
  RawDeflater() { ok = deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~RawDeflater() {
    if (ok) deflateEnd(&z);
  }
  RawDeflater(const RawDeflater&) = delete;
  RawDeflater& operator=(const RawDeflater&) = delete;
};

struct RawInflater {
  z_stream z{};
  bool ok = false;
  RawInflater() { ok = inflateInit2(&z, -15) == Z_OK; }
  ~RawInflater() {
    if (ok) inflateEnd(&z);
  }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;
};

// Keeps at most `keep` idle objects; take() makes a new one when none is idle.
template <class S>
class ObjectPool {
 public:
  ObjectPool(size_t keep = 8) : keep_(keep) {}  // NOLINT: pools are members built with {}
  std::unique_ptr<S> take() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return std::make_unique<S>();
  }
  void put(std::unique_ptr<S> s) {
    std::lock_guard lk(mu_);
    if (idle_.size() < keep_) idle_.push_back(std::move(s));
  }

 private:
  const size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<S>> idle_;
};

}  // namespace brindel::base
