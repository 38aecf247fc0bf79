/*
 * Answers whether an IPv4 address falls in a listed range. Text lines in CIDR form become ranges
 * of host-order integers, collected in a segment tree that must be built before it is queried. A
 * reload fills a fresh tree without the lock and swaps it in under the exclusive lock, while
 * lookups share the lock. A reload that fails leaves the current tree and count in place.
 */
#include "kelvo/blocklist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>

#include "base/text.h"

namespace kelvo::detail {



// ---- Stree ----

void Stree::addRange(uint32_t from, uint32_t to) {
  if (from > to) std::swap(from, to);
  // The id equals the interval's index in base_, which query relies on to turn ids back into
  // intervals.
  base_.push_back({count_, {from, to}});
  ++count_;
}

void Stree::clear() {
  count_ = 0;
  nodes_.clear();
  base_.clear();
  min_ = max_ = 0;
}

// Returns an index, not a reference, because the recursive calls append to nodes_ and may move it.
// The node takes its slot before its children, so the root is at 0. segs must not be empty.
int32_t Stree::buildNode(std::span<const Segment> segs) {
  auto at = static_cast<int32_t>(nodes_.size());
  nodes_.emplace_back();
  if (segs.size() == 1) {
    nodes_[at].segment = segs[0];
    return at;
  }
  nodes_[at].segment = {segs.front().from, segs.back().to};
  size_t mid = segs.size() / 2;
  int32_t l = buildNode(segs.subspan(0, mid));
  int32_t r = buildNode(segs.subspan(mid));
  nodes_[at].left = l;
  nodes_[at].right = r;
  return at;
}

// Stores the id at the highest nodes the interval covers entirely and goes no deeper there. A leaf
// that is merely touched, such as the span 1 to 3 for an interval starting at 3, records nothing.
void Stree::insert(int32_t at, const Interval& iv) {
  Node& n = nodes_[at];
  if (iv.segment.from <= n.segment.from && n.segment.to <= iv.segment.to) {
    n.overlap.push_back(iv.id);
    return;
  }
  for (int32_t c : {n.left, n.right}) {
    if (c >= 0 && nodes_[c].segment.from <= iv.segment.to && iv.segment.from <= nodes_[c].segment.to) insert(c, iv);
  }
}

// Ranges added later stay invisible to lookups until this runs again. The ranges 1-5 and 3-9 give
// the endpoints 1, 3, 5, 9 and seven segments: four single points and three spans between them.
void Stree::build() {
  nodes_.clear();
  if (base_.empty()) return;
  std::vector<uint32_t> ends;
  ends.reserve(base_.size() * 2);
  for (auto& iv : base_) {
    ends.push_back(iv.segment.from);
    ends.push_back(iv.segment.to);
  }
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  min_ = ends.front();
  max_ = ends.back();
  // Elementary segments: each endpoint alone and the span between neighbours.
  std::vector<Segment> segs;
  segs.reserve(ends.size() * 2);
  for (size_t i = 0; i < ends.size(); ++i) {
    segs.push_back({ends[i], ends[i]});
    if (i + 1 < ends.size()) segs.push_back({ends[i], ends[i + 1]});
  }
  // A binary tree over s leaves has 2s - 1 nodes, so this reservation suffices.
  nodes_.reserve(segs.size() * 2);
  buildNode(segs);
  for (auto& iv : base_) insert(0, iv);
}

std::vector<Stree::Interval> Stree::query(uint32_t from, uint32_t to) const {
  std::vector<Interval> out;
  if (nodes_.empty()) return out;
  std::vector<int32_t> stack{0};
  while (!stack.empty()) {
    const Node& n = nodes_[stack.back()];
    stack.pop_back();
    if (n.segment.to < from || to < n.segment.from) continue;
    for (uint32_t id : n.overlap) {
      // One interval can be stored at several nodes, so an id already collected is skipped.
      if (std::none_of(out.begin(), out.end(), [id](const Interval& x) { return x.id == id; })) {
        out.push_back(base_[id]);
      }
    }
    if (n.right >= 0) stack.push_back(n.right);
    if (n.left >= 0) stack.push_back(n.left);
  }
  return out;
}

bool Stree::contains(uint32_t v) const {
  if (nodes_.empty() || v < min_ || v > max_) return false;
  // The same walk as query, stopping at the first interval found. Only nodes whose span
  // holds v are pushed, at most two per level, so a small fixed stack does.
  std::array<int32_t, 256> stack;
  size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const Node& n = nodes_[stack[--top]];
    // A node's intervals cover its whole span, and v lies in that span, so a nonempty list settles
    // the answer.
    if (!n.overlap.empty()) return true;
    for (int32_t c : {n.right, n.left}) {
      if (c >= 0 && nodes_[c].segment.from <= v && v <= nodes_[c].segment.to && top < stack.size()) stack[top++] = c;
    }
  }
  return false;
}

// ---- Blocklist ----

Blocklist::Blocklist(LogFunc logger) : logger_(std::move(logger)), tree_(std::make_unique<Stree>()) {}

int Blocklist::len() const {
  std::shared_lock lk(m_);
  return count_;
}

bool Blocklist::blocked(std::span<const uint8_t> ip) const {
  uint32_t v;
  // The prefix of IPv4 addresses mapped into IPv6; such addresses are checked by their last four
  // bytes. Other 16-byte addresses and other sizes count as not blocked.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) {
    v = (uint32_t(ip[0]) << 24) | (uint32_t(ip[1]) << 16) | (uint32_t(ip[2]) << 8) | ip[3];
  } else if (ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin())) {
    v = (uint32_t(ip[12]) << 24) | (uint32_t(ip[13]) << 16) | (uint32_t(ip[14]) << 8) | ip[15];
  } else {
    return false;
  }
  std::shared_lock lk(m_);
  return tree_->contains(v);
}

namespace blocklistimpl {

// Parses "a.b.c.d/n" into its first and last address; the reason on failure.
bool parseCIDR(std::string_view s, uint32_t& from, uint32_t& to, std::string& why) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) {
    why = "invalid CIDR address: " + std::string(s);
    return false;
  }
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, addr.c_str(), &a4) != 1) {
    // Tried only to give a clearer reason; an IPv6 address is refused either way.
    if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
      why = "address is not ipv4";
    } else {
      why = "invalid CIDR address: " + std::string(s);
    }
    return false;
  }
  unsigned n = 0;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || n > 32 ||
      (bits.size() > 1 && bits[0] == '0')) {
    why = "invalid CIDR address: " + std::string(s);
    return false;
  }
  uint32_t v = ntohl(a4.s_addr);
  uint32_t mask = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
  from = v & mask;
  to = from | ~mask;
  return true;
}

}  // namespace blocklistimpl

Result<int> Blocklist::reload(std::istream& in) {
  // Parsed and built aside; lookups wait only for the swap.
  auto tree = std::make_unique<Stree>();
  int accepted = 0, rejected = 0;
  const size_t maxLine = 65536;  // bytes of one line with its line feed
  std::string pending;           // the start of a line not yet ended
  std::vector<char> chunk(1 << 16);
  auto handle = [&](std::string_view t) {
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    if (t.empty() || t[0] == '#') return;
    uint32_t from, to;
    std::string why;
    if (blocklistimpl::parseCIDR(t, from, to, why)) {
      tree->addRange(from, to);
      ++accepted;
    } else {
      ++rejected;
      if (logger_) {
        logger_(fmt::format("cannot parse blocklist line ({}): {}", brindel::base::quote(t), brindel::base::quote(why)));
      }
    }
  };
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // gcount is used and the loop condition is tested only afterwards.
    std::string_view got(chunk.data(), static_cast<size_t>(in.gcount()));
    if (in.bad()) return fail(Error("blocklist: read error"));
    while (!got.empty()) {
      auto nl = got.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(got);
        // Checked while the line is still open, so input without line feeds cannot grow pending
        // without bound. The 1 stands for the line feed, leaving 65535 bytes of content.
        if (pending.size() + 1 > maxLine) return fail(Errc::LineTooLong);
        break;
      }
      if (pending.size() + nl + 1 > maxLine) return fail(Errc::LineTooLong);
      if (pending.empty()) {
        handle(got.substr(0, nl));
      } else {
        pending.append(got.substr(0, nl));
        handle(pending);
        pending.clear();
      }
      got.remove_prefix(nl + 1);
    }
  }
  if (in.bad()) return fail(Error("blocklist: read error"));
  // A last line need not end in a line feed.
  if (!pending.empty()) handle(pending);
  // A few bad lines are tolerated as long as one is good. Input that is empty or holds only
  // comments is no error: it installs an empty list and returns 0.
  if (accepted == 0 && rejected > 0) return fail(Errc::NoValidRules);
  tree->build();
  std::unique_lock lk(m_);
  tree_ = std::move(tree);
  count_ = accepted;
  return accepted;
}

Result<int> Blocklist::reload(const std::string& text) {
  std::istringstream in(text);
  return reload(in);
}

}  // namespace kelvo::detail
