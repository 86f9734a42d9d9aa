// The masking writer: one Aho-Corasick pass over the bytes, compiled to a table-driven DFA, with
// a q-gram filter that lets the scan jump over text where no value can start.
#include "app/redacting_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include "app/env_files.h"

namespace quillsafe::app {
namespace {

// The dense table is capped so that a few huge values (certificates, whole files) cannot make
// it grow without bound: states past the cap keep their trie edges and failure links and are
// stepped through those instead (slower, but they are only reached inside a long partial
// match).
constexpr std::size_t kMaxDenseEntries = std::size_t{1} << 22;  // 16 MiB of uint32
// The filter reads four bytes at a time, so it never decides about the last three bytes of a
// write: the automaton steps through those.
constexpr std::int64_t kGramRead = 4;
// Longest stride of the filter; longer strides would only swell the set of inner q-grams.
constexpr std::size_t kMaxStride = 32;

constexpr std::uint8_t kAccepting = 1;  // some value ends here
constexpr std::uint8_t kShallow = 2;    // shallower than the filter's q-gram: the filter may run
constexpr std::uint8_t kSparse = 4;     // no dense row: step through edges and failure links

// loadGram reads four bytes, the first in the low bits whatever the machine's byte order (one
// load where it is little-endian).
std::uint32_t loadGram(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// gramFilter: a bit set over q-grams (the low q bytes of loadGram). One- and two-byte grams
// index the set directly; longer ones are hashed, so a hit may be false.
struct gramFilter {
  std::uint32_t mask = 0;
  std::uint32_t mult = 1;
  unsigned shift = 0;
  std::vector<std::uint64_t> storage;
  const std::uint64_t* bits = nullptr;

  // view: a copy without the storage, for a loop to keep in registers.
  gramFilter view() const {
    gramFilter v;
    v.mask = mask;
    v.mult = mult;
    v.shift = shift;
    v.bits = bits;
    return v;
  }

  void init(std::size_t q, std::size_t entries) {
    mask = q >= 4 ? 0xffffffffu : (std::uint32_t{1} << (8 * q)) - 1;
    unsigned width = 16;
    if (q <= 2) {
      mult = 1;
      shift = 0;
    } else {
      // About sixteen bits per entry keeps false hits near one in sixteen.
      width = 10;
      while (width < 20 && (std::size_t{1} << width) < entries * 16)
        ++width;
      mult = 0x9e3779b1u;
      shift = 32 - width;
    }
    storage.assign((std::size_t{1} << width) / 64 + 1, 0);
    bits = storage.data();
  }
  std::uint32_t index(std::uint32_t gram) const { return ((gram & mask) * mult) >> shift; }
  void add(std::uint32_t gram) {
    std::uint32_t h = index(gram);
    storage[h >> 6] |= std::uint64_t{1} << (h & 63);
  }
  bool test(const unsigned char* p) const {
    std::uint32_t h = index(loadGram(p));
    return (bits[h >> 6] >> (h & 63)) & 1;
  }
};

std::uint32_t gramOf(std::string_view value, std::size_t offset, std::size_t q) {
  unsigned char b[4] = {0, 0, 0, 0};
  std::memcpy(b, value.data() + offset, q);
  return loadGram(b);
}

// automaton: every value's trie in breadth-first order (so a state's failure target always has
// a smaller number, and the dense states are a prefix of the numbering), its failure links, and
// per state the length of the longest value ending there.
struct automaton {
  std::uint16_t cls[256] = {};  // byte -> class; 0 is every byte that occurs in no value
  std::size_t classes = 1;
  std::size_t dense = 0;  // states [0, dense) have a row in `next`
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> depth;
  std::vector<std::uint32_t> longest;  // longest value ending at the state, 0 for none
  std::vector<std::uint8_t> flags;
  // For a dense state with exactly one child: the child's class above bit 32, the child below;
  // all ones otherwise. Deep in a match the next byte is nearly always that one child, and this
  // array stays in cache where the rows of deep states, visited once per occurrence, do not.
  std::vector<std::uint64_t> only;
  std::vector<std::uint32_t> fail;
  std::vector<std::uint32_t> childBegin;  // children of s: [childBegin[s], childBegin[s+1])
  std::vector<std::uint16_t> inClass;     // class of the edge into a state
  std::size_t maxLen = 0;
  // The filter: no value starts at k unless prefix.test(p+k). With a stride w > 1, no value
  // starts in [j-w+1, j] unless inner.test(p+j).
  std::size_t stride = 1;
  gramFilter prefix;
  gramFilter inner;

  explicit automaton(std::vector<std::string_view> values);
  // The filters point into their own storage: an automaton stays where it was built.
  automaton(const automaton&) = delete;
  automaton& operator=(const automaton&) = delete;

  std::uint32_t step(std::uint32_t s, std::uint16_t c) const {
    while (s >= dense) {
      auto first = inClass.begin() + childBegin[s];
      auto last = inClass.begin() + childBegin[s + 1];
      auto it = std::lower_bound(first, last, c);
      if (it != last && *it == c) return static_cast<std::uint32_t>(it - inClass.begin());
      s = fail[s];
    }
    return next[s * classes + c];
  }

  // skip returns the first k >= a at which a value may start, or the first position the filter
  // cannot judge (fewer than four bytes left before n).
  std::int64_t skip(const unsigned char* p, std::int64_t a, std::int64_t n) const {
    const std::int64_t w = static_cast<std::int64_t>(stride);
    const gramFilter inside = inner.view();
    const gramFilter first = prefix.view();
    std::int64_t k = a;
    for (;;) {
      if (w > 1) {
        while (k + w - 1 + kGramRead <= n && !inside.test(p + k + w - 1))
          k += w;
      }
      const std::int64_t end = std::min(k + w, n - kGramRead + 1);
      for (; k < end; ++k) {
        if (first.test(p + k)) return k;
      }
      if (k + kGramRead > n) return k;
    }
  }
};

automaton::automaton(std::vector<std::string_view> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());

  bool used[256] = {};
  std::size_t minLen = values.front().size();
  for (std::string_view v : values) {
    for (unsigned char b : v)
      used[b] = true;
    maxLen = std::max(maxLen, v.size());
    minLen = std::min(minLen, v.size());
  }
  for (int b = 0; b < 256; ++b) {
    if (used[b]) cls[b] = static_cast<std::uint16_t>(classes++);
  }

  // The trie level by level: the nodes at depth d are the distinct length-d prefixes, and in
  // sorted order equal prefixes are neighbours, so each level is one pass over the values that
  // are long enough. Parents are numbered in order, so children of a node are consecutive.
  std::vector<std::uint32_t> parent{0};
  std::vector<bool> terminal{false};
  depth.assign(1, 0);
  inClass.assign(1, 0);
  std::vector<std::uint32_t> at(values.size(), 0);
  std::vector<std::size_t> alive(values.size());
  for (std::size_t j = 0; j < values.size(); ++j)
    alive[j] = j;
  for (std::size_t d = 1; !alive.empty(); ++d) {
    std::uint32_t prevParent = UINT32_MAX;
    std::uint16_t prevClass = 0;
    std::size_t kept = 0;
    for (std::size_t j : alive) {
      std::uint16_t c = cls[static_cast<unsigned char>(values[j][d - 1])];
      if (at[j] != prevParent || c != prevClass) {
        parent.push_back(at[j]);
        terminal.push_back(false);
        depth.push_back(static_cast<std::uint32_t>(d));
        inClass.push_back(c);
        prevParent = at[j];
        prevClass = c;
      }
      at[j] = static_cast<std::uint32_t>(parent.size() - 1);
      if (values[j].size() == d) {
        terminal.back() = true;
      } else {
        alive[kept++] = j;
      }
    }
    alive.resize(kept);
  }
  const std::size_t states = parent.size();
  childBegin.assign(states + 1, 0);
  for (std::size_t s = 1; s < states; ++s)
    ++childBegin[parent[s] + 1];
  childBegin[0] = 1;
  for (std::size_t s = 1; s <= states; ++s)
    childBegin[s] += childBegin[s - 1];

  dense = std::clamp<std::size_t>(kMaxDenseEntries / classes, 1, states);
  next.assign(dense * classes, 0);
  fail.assign(states, 0);
  longest.assign(states, 0);
  flags.assign(states, 0);
  only.assign(dense, UINT64_MAX);

  const std::size_t q = std::min<std::size_t>(4, minLen);
  for (std::size_t s = 0; s < states; ++s) {
    if (s > 0 && parent[s] != 0) fail[s] = step(fail[parent[s]], inClass[s]);
    if (s < dense) {
      std::uint32_t* row = &next[s * classes];
      if (s > 0) std::copy_n(&next[fail[s] * classes], classes, row);
      for (std::uint32_t c = childBegin[s]; c < childBegin[s + 1]; ++c)
        row[inClass[c]] = c;
    }
    longest[s] = std::max(terminal[s] ? depth[s] : 0, longest[fail[s]]);
    if (longest[s] > 0) flags[s] |= kAccepting;
    if (depth[s] < q) flags[s] |= kShallow;
    if (s >= dense) flags[s] |= kSparse;
    if (s < dense && childBegin[s + 1] == childBegin[s] + 1) {
      only[s] = std::uint64_t{inClass[childBegin[s]]} << 32 | childBegin[s];
    }
  }

  // Filters. Every value is at least q bytes long, so its first q-gram decides whether it can
  // start at a position; the q-grams at offsets 0..w-1 of every value decide, from the single
  // q-gram at j, whether one can start anywhere in [j-w+1, j].
  stride = std::min(minLen - q + 1, kMaxStride);
  prefix.init(q, values.size());
  for (std::string_view v : values)
    prefix.add(gramOf(v, 0, q));
  if (stride > 1) {
    inner.init(q, values.size() * stride);
    for (std::string_view v : values) {
      for (std::size_t o = 0; o < stride; ++o)
        inner.add(gramOf(v, o, q));
    }
  }
}

// An occurrence of a value, or a group of overlapping ones: the bytes [start, end).
struct span {
  std::int64_t start;
  std::int64_t end;
};

}  // namespace

struct redactingWriter::State {
  OutputSink out;
  std::string maskText;
  std::unique_ptr<const automaton> dfa;  // null: no values, writes pass through
  std::uint32_t state = 0;
  // The held bytes: everything not yet decided, [-held.size(), 0) relative to the next write.
  std::string held;
  // Groups found among the held bytes whose mask cannot be written yet, because a longer
  // value still being matched may start before them: it would cover the bytes in front of
  // them, or bridge two groups into one. In order, none overlapping.
  std::vector<span> pending;
  // The group whose mask was written last, while a value still being matched could overlap
  // its end and grow it; its end is where the held bytes start.
  bool open = false;
  std::int64_t openEnd = 0;
  // The first error of the sink. The writer stops there: after a failed write it no longer
  // knows what reached the stream, and carrying on could let the rest of a split value out.
  Error failed;
};

redactingWriter::redactingWriter(OutputSink out, const std::vector<std::string>& values,
                                 std::string_view maskText)
    : state_(std::make_unique<State>()) {
  state_->out = std::move(out);
  state_->maskText = std::string(maskText);
  std::vector<std::string_view> texts;
  for (const std::string& v : values) {
    if (!v.empty()) texts.push_back(v);
  }
  if (!texts.empty()) state_->dfa = std::make_unique<const automaton>(std::move(texts));
}
redactingWriter::~redactingWriter() = default;
redactingWriter::redactingWriter(redactingWriter&&) noexcept = default;
redactingWriter& redactingWriter::operator=(redactingWriter&&) noexcept = default;

// maskPass carries one Write (or a Flush, with no new bytes). Positions are relative to the
// start of the new bytes, so the held bytes sit at [-held.size(), 0). Everything before
// `decided_` has been written out or swallowed by a mask.
class redactingWriter::maskPass {
 public:
  maskPass(State& st, std::string_view bytes)
      : st_(st),
        p_(bytes.data()),
        n_(static_cast<std::int64_t>(bytes.size())),
        decided_(-static_cast<std::int64_t>(st.held.size())) {}

  // found records an occurrence [start, end) of a value; end is the furthest position read.
  void found(std::int64_t start, std::int64_t end) {
    if (st_.open && start < st_.openEnd) {
      // It overlaps the masked group, and it covers whatever was found since.
      st_.openEnd = end;
      decided_ = end;
      st_.pending.clear();
      return;
    }
    std::vector<span>& pending = st_.pending;
    while (!pending.empty() && pending.back().end > start) {
      start = std::min(start, pending.back().start);
      pending.pop_back();
    }
    pending.push_back(span{start, end});
  }

  // release writes out what is final once no value that can still complete starts before
  // `frontier`: the bytes in front of it, and the masks of the groups starting at or before it.
  Error release(std::int64_t frontier) {
    if (st_.open && st_.openEnd <= frontier) st_.open = false;
    std::size_t done = 0;
    for (; done < st_.pending.size() && st_.pending[done].start <= frontier; ++done) {
      const span g = st_.pending[done];
      if (Error err = plain(g.start); err) return err;
      if (Error err = st_.out(st_.maskText); err) return err;
      decided_ = g.end;
      st_.open = g.end > frontier;
      st_.openEnd = g.end;
    }
    st_.pending.erase(st_.pending.begin(), st_.pending.begin() + static_cast<std::ptrdiff_t>(done));
    return plain(frontier);
  }

  // finish keeps [decided, n) as the held bytes and moves every position to the next write's.
  void finish() {
    std::string rest;
    if (decided_ < 0) {
      rest.assign(st_.held, st_.held.size() - static_cast<std::size_t>(-decided_));
      rest.append(p_, static_cast<std::size_t>(n_));
    } else {
      rest.assign(p_ + decided_, static_cast<std::size_t>(n_ - decided_));
    }
    st_.held = std::move(rest);
    for (span& g : st_.pending) {
      g.start -= n_;
      g.end -= n_;
    }
    st_.openEnd -= n_;
  }

 private:
  // plain writes [decided, to) as it is, in at most two slices: one of the held bytes, one of
  // the caller's.
  Error plain(std::int64_t to) {
    if (to <= decided_) return {};
    if (decided_ < 0) {
      const std::size_t from = st_.held.size() - static_cast<std::size_t>(-decided_);
      const std::int64_t stop = std::min<std::int64_t>(to, 0);
      if (Error err = st_.out(
              std::string_view(st_.held).substr(from, static_cast<std::size_t>(stop - decided_)));
          err) {
        return err;
      }
      decided_ = stop;
    }
    if (to > decided_) {
      if (Error err =
              st_.out(std::string_view(p_ + decided_, static_cast<std::size_t>(to - decided_)));
          err) {
        return err;
      }
      decided_ = to;
    }
    return {};
  }

  State& st_;
  const char* p_;
  std::int64_t n_;
  std::int64_t decided_;
};

Error redactingWriter::Write(std::string_view bytes) {
  State& st = *state_;
  if (st.failed) return st.failed;
  if (bytes.empty()) return {};
  if (!st.dfa) return st.out(bytes);
  st.failed = mask(bytes);
  return st.failed;
}

Error redactingWriter::mask(std::string_view bytes) {
  State& st = *state_;
  const automaton& a = *st.dfa;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::int64_t n = static_cast<std::int64_t>(bytes.size());
  maskPass pass(st, bytes);
  std::uint32_t s = st.state;
  std::int64_t i = 0;
  std::int64_t filtered = -1;  // the filter has judged every position up to here

  while (i < n) {
    if (a.flags[s] & kShallow) {
      // Every value that can still complete starts at or after i - depth: let the filter find
      // the next place one can start, unless it has already judged this one.
      const std::int64_t from = i - static_cast<std::int64_t>(a.depth[s]);
      if (from >= 0 && from > filtered) {
        const std::int64_t k = a.skip(p, from, n);
        filtered = k + kGramRead > n ? n : k;
        if (k > i) {
          // Nothing starts in [from, k): whatever the state remembered cannot complete.
          s = 0;
          i = k;
          if (i >= n) break;
        }
      }
    }
    const std::uint16_t c = a.cls[p[i++]];
    s = (a.flags[s] & kSparse) ? a.step(s, c) : a.next[s * a.classes + c];
    // Inside a partial match of a dense, deep state nothing else needs looking at.
    while (a.flags[s] == 0 && i < n) {
      const std::uint16_t d = a.cls[p[i++]];
      const std::uint64_t only = a.only[s];
      if (only >> 32 == d) {
        s = static_cast<std::uint32_t>(only);
      } else {
        s = a.next[s * a.classes + d];
      }
    }
    if (a.flags[s] & kAccepting) {
      pass.found(i - static_cast<std::int64_t>(a.longest[s]), i);
      if (Error err = pass.release(i - static_cast<std::int64_t>(a.depth[s])); err) return err;
    }
  }
  st.state = s;
  if (Error err = pass.release(n - static_cast<std::int64_t>(a.depth[s])); err) return err;
  pass.finish();
  return {};
}

Error redactingWriter::Flush() {
  State& st = *state_;
  if (st.failed) return st.failed;
  if (!st.dfa) return {};
  // No value can complete any more: everything held is final.
  maskPass pass(st, {});
  st.failed = pass.release(0);
  pass.finish();
  st.state = 0;
  st.open = false;
  return st.failed;
}

std::size_t redactingWriter::Held() const {
  return state_ ? state_->held.size() : 0;
}

std::vector<std::string> redactionValues(const std::map<std::string, std::string>& injected) {
  std::set<std::string> distinct;
  for (const auto& [key, value] : injected) {
    if (value.empty()) continue;
    if (value.size() < 4 && !looksSensitiveSeedKey(key)) continue;
    distinct.insert(value);
  }
  std::vector<std::string> out(distinct.begin(), distinct.end());
  // Longest first, so that a value containing another is the one that is seen whole; the set
  // already put equal lengths in ascending byte order and stable_sort keeps it.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
  return out;
}

}  // namespace quillsafe::app
