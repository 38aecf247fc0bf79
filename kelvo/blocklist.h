// The session's IP blocklist: IPv4 ranges loaded from CIDR lines, held in a
// segment tree so that a lookup walks one path of a balanced tree.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "kelvo/error.h"

namespace kelvo::detail {

// A segment tree of closed intervals of unsigned 32-bit values.
class Stree {
 public:
  struct Segment {
    uint32_t from = 0, to = 0;
  };
  struct Interval {
    uint32_t id = 0;
    Segment segment;
  };

  void addRange(uint32_t from, uint32_t to);
  void build();
  bool contains(uint32_t v) const;
  // The intervals that meet [from, to], each once.
  std::vector<Interval> query(uint32_t from, uint32_t to) const;
  void clear();
  uint32_t count() const { return count_; }

 private:
  // The tree lives in one array (children by index, -1 for none) so that a lookup walks
  // memory that sits together.
  struct Node {
    Segment segment;
    int32_t left = -1, right = -1;
    std::vector<uint32_t> overlap;  // ids of intervals stored here
  };
  int32_t buildNode(std::span<const Segment> segs);
  void insert(int32_t n, const Interval& iv);

  uint32_t count_ = 0;
  std::vector<Node> nodes_;  // nodes_[0] is the root once built
  std::vector<Interval> base_;
  uint32_t min_ = 0, max_ = 0;
};

class Blocklist {
 public:
  using LogFunc = std::function<void(const std::string&)>;
  // logger receives each rejected line's complaint; may be empty.
  explicit Blocklist(LogFunc logger = {});

  // Number of rules of the last successful load.
  int len() const;
  // Whether an IPv4 address (4 bytes, or 16 bytes of an IPv4-mapped IPv6 address) lies in
  // a range; other addresses are never blocked.
  bool blocked(std::span<const uint8_t> ip) const;
  // Replaces the set with the rules of the text; on failure the old set stays.
  Result<int> reload(std::istream& in);
  Result<int> reload(const std::string& text);

 private:
  LogFunc logger_;
  mutable std::shared_mutex m_;
  std::unique_ptr<Stree> tree_;
  int count_ = 0;
};

}  // namespace kelvo::detail
