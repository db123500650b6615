// SPDX-License-Identifier: MIT
// The match finder: a forest of 256 binary search trees over the window.
//
// Each tree holds the window positions whose strings start with one byte
// value, ordered by string bytes 1 to 17. An insertion walks down its tree,
// keeps the longest match met (the first met among equals), and hangs the new
// node where the walk ends; a node that lands 30 or more levels deep is
// splayed to the top. The tree shapes decide which position a reference
// names, so every link update below happens exactly in this order: another
// balancing or tie rule writes different (still decodable) files.
//
// Links are 16-bit: 0..4095 a node, Nil (4096) empty, 4097 + c the root slot
// of leading byte c, whose top node hangs in its RightChild entry.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu.hpp"
#include "format.hpp"

namespace kolpack {

// The ring and the forest's links, in one standard-layout block, so that
// the links lie at fixed offsets from Window (the x86-64 walk relies on it).
struct ForestArrays {
  static constexpr std::uint16_t Nil = WindowSize;
  static constexpr std::uint16_t RootSlot(std::uint8_t c) { return Nil + 1 + c; }

  // The ring and its shadow bytes; owned here because every walk reads it.
  std::uint8_t Window[WindowBytes];

  // LeftChild has (unused) entries for the root slots too, so that the link
  // to a node can be chosen between its parent's two arrays without a branch.
  std::uint16_t LeftChild[WindowSize + 1 + 256];
  std::uint16_t RightChild[WindowSize + 1 + 256];
  std::uint16_t Parent[WindowSize + 1];  // Parent[Nil] is a scratch entry
};

class MatchFinder : public ForestArrays {
 public:
  // Result of the last insertion (WalkDepth: of the last walk).
  std::uint16_t MatchPos = 0;
  std::uint16_t MatchLen = 0;
  std::uint16_t WalkDepth = 0;

  // What tests and benchmarks count: nodes that the walks compare,
  // insertions splayed.
  struct Stats {
    std::uint64_t nodes_visited = 0;
    std::uint64_t splays = 0;
  };
  Stats stats;

  // What only tests change, before TreeInit: the depth from which an
  // insertion is splayed.
  struct Tuning {
    std::uint16_t splay_at = SplayDepth;
  };
  Tuning tuning;

  void TreeInit() {
    for (unsigned c = 0; c < 256; ++c) {
      RightChild[RootSlot(static_cast<std::uint8_t>(c))] = Nil;
      SplayEra[c] = 0;
    }
    for (unsigned i = 0; i < WindowSize; ++i) Parent[i] = Nil;
  }

  // The walk is bound by the latency of one step: from a node to its child.
  // A step therefore loads the node's eight key bytes and both its links at
  // once, compares the keys as one number, and picks the child without a
  // branch; bytes 9 to 17 are read only when the first eight agree.
  // Lzcnt: the processor has LZCNT, which the steps then use.
  template <bool Lzcnt = false>
  void TreeInsert(std::uint16_t r) {
    Walk w;
    unsigned steps = 0;
    if (Begin(w, r)) WalkOn<Lzcnt>(w, steps);
    Finish(w, steps);
  }

  // TreeInsert(r) when the last insertion, that of r - 1, found its whole
  // string at a position t, no byte but r's last has been stored since, and
  // t + 1 is still in its tree with the same last byte as r: then t + 1
  // holds r's string (the rest follows from the match before). A tree holds
  // each string at most once and a walk for a string that it holds ends
  // there, so r takes t + 1's place as the walk would, with the same result
  // and the same splay. In long repeats most insertions go this way. false,
  // with nothing done, in any other case.
  bool TreeInsertAfter(std::uint16_t r) {
    if (MatchLen != MaxMatch) return false;
    const unsigned t = (MatchPos + 1u) & RingMask;
    if (Parent[t] == Nil || Window[r + MaxMatch - 1] != Window[t + MaxMatch - 1]) return false;
    TakePlace(static_cast<std::uint16_t>(t), r);
    return true;
  }

  // TreeInsert(r) when node t, in a tree, holds r's whole string: r takes
  // t's place as the walk would, with the same result and splay. false, with
  // nothing done, when t is in no tree or its string differs from r's.
  bool TreeInsertTwin(std::uint16_t r, std::uint16_t t) {
    if (Parent[t] == Nil || std::memcmp(Window + r, Window + t, MaxMatch) != 0) return false;
    TakePlace(t, r);
    MatchLen = MaxMatch;
    return true;
  }

  // The result of one insertion, and that of the last one.
  struct Match {
    std::uint16_t Pos, Len;
  };
  Match LastMatch() const { return {MatchPos, MatchLen}; }

  // TreeInsert(r0) then TreeInsert(r1), for two positions whose leading
  // bytes differ. The two insertions then touch disjoint trees, so their
  // walks are interleaved step by step: each walk is a chain of dependent
  // loads, and two chains run side by side in the time of the longer one.
  // The fields hold r1's result afterwards; r0's goes to first. Lzcnt: the
  // processor has LZCNT, which the interleaved steps then use.
  template <bool Lzcnt = false>
  void TreeInsertPair(std::uint16_t r0, std::uint16_t r1, Match& first) {
    Walk a, b;
    const bool walk0 = Begin(a, r0);
    const bool walk1 = Begin(b, r1);
    unsigned steps0 = 0, steps1 = 0;
    if (walk0 && walk1) {
      // Both walks advance together over the common steps; a step that
      // needs more (equal first eight bytes, or the end of a walk) is taken
      // alone, and a walk that has ended leaves the other to go on alone.
      for (;;) {
        unsigned k = 0;
        const bool stopped1 = WalkTogether<Lzcnt>(a, b, k);
        steps0 += k + stopped1;
        steps1 += k;
        if (!stopped1) {
          ++steps0;
          if (!Step(a)) {
            WalkOn<Lzcnt>(b, steps1);
            break;
          }
        } else {
          ++steps1;
          if (!Step(b)) {
            WalkOn<Lzcnt>(a, steps0);
            break;
          }
        }
      }
    } else if (walk0) {
      WalkOn<Lzcnt>(a, steps0);
    } else if (walk1) {
      WalkOn<Lzcnt>(b, steps1);
    }
    Finish(a, steps0);
    first = LastMatch();
    Finish(b, steps1);
  }

  void TreeDelete(std::uint16_t p) {
    if (Parent[p] == Nil) return;
    std::uint16_t q;
    const unsigned left = LeftChild[p], right = RightChild[p];
    if ((left | right) & Nil) {
      // At most one child, which takes p's place: Nil's bit marks the other.
      q = static_cast<std::uint16_t>(left + right - Nil);
    } else {
      // m: the rightmost node below left, which takes p's place. Whether m
      // is left itself and how far down it lies are coin tosses, so the
      // first three steps down are taken without a branch, and when m is
      // left the writes that would move it out of its place repeat what
      // is there (t = m) or are overwritten below.
      // A right link holds a node or Nil, so it is below Nil when it holds
      // a node.
      unsigned n = RightChild[left];
      const bool moved = n != Nil;
      unsigned m = PickIfAbove(Nil, n, n, left);
      n = RightChild[m];
      m = PickIfAbove(Nil, n, n, m);
      n = RightChild[m];
      m = PickIfAbove(Nil, n, n, m);
      while ((n = RightChild[m]) != Nil) m = n;
      const unsigned t = moved ? Parent[m] : m;
      const unsigned below = LeftChild[m];
      RightChild[t] = static_cast<std::uint16_t>(below);
      Parent[below] = static_cast<std::uint16_t>(t);
      LeftChild[m] = static_cast<std::uint16_t>(moved ? left : below);
      Parent[left] = static_cast<std::uint16_t>(m);
      RightChild[m] = static_cast<std::uint16_t>(right);
      Parent[right] = static_cast<std::uint16_t>(m);
      q = static_cast<std::uint16_t>(m);
    }
    Parent[q] = Parent[p];
    std::uint16_t t = Parent[p];
    *LinkTo(p, t) = q;
    Parent[p] = Nil;
  }

 private:
  // The number of splays of each tree (modulo 2^16), and for each node the
  // count of its tree when it took its place. A node whose count is still
  // its tree's has not been moved down since: it lies less than splay_at
  // deep. The encoder takes each node out within WindowSize insertions,
  // each splaying at most once, so a count cannot come round meanwhile.
  std::uint16_t SplayEra[256];
  std::uint16_t NodeEra[WindowSize];

  // Rare (an insertion 30 or more levels deep), so kept out of line: each
  // copy of the walk that the encoder inlines stays small.
  [[gnu::noinline]] void TreeSplay(std::uint16_t x) {
    ++SplayEra[Window[x]];
    for (;;) {
      std::uint16_t p = Parent[x];
      if (p > Nil) return;
      std::uint16_t g = Parent[p];
      if (g > Nil) {
        std::uint16_t m;
        if (LeftChild[p] == x) {
          m = RightChild[x];
          LeftChild[p] = m;
          RightChild[x] = p;
        } else {
          m = LeftChild[x];
          RightChild[p] = m;
          LeftChild[x] = p;
        }
        RightChild[g] = x;
        Parent[m] = p;
        Parent[p] = x;
        Parent[x] = g;
        return;
      }
      std::uint16_t gg = Parent[g];
      if (LeftChild[p] == x) {
        if (LeftChild[g] == p) {
          std::uint16_t a = RightChild[p];
          LeftChild[g] = a;
          Parent[a] = g;
          std::uint16_t b = RightChild[x];
          LeftChild[p] = b;
          Parent[b] = p;
          RightChild[p] = g;
          RightChild[x] = p;
          Parent[g] = p;
          Parent[p] = x;
        } else {
          std::uint16_t a = LeftChild[x];
          RightChild[g] = a;
          Parent[a] = g;
          std::uint16_t b = RightChild[x];
          LeftChild[p] = b;
          Parent[b] = p;
          LeftChild[x] = g;
          RightChild[x] = p;
          Parent[p] = x;
          Parent[g] = x;
        }
      } else {
        if (RightChild[g] == p) {
          std::uint16_t a = LeftChild[p];
          RightChild[g] = a;
          Parent[a] = g;
          std::uint16_t b = LeftChild[x];
          RightChild[p] = b;
          Parent[b] = p;
          LeftChild[p] = g;
          LeftChild[x] = p;
          Parent[g] = p;
          Parent[p] = x;
        } else {
          std::uint16_t a = RightChild[x];
          LeftChild[g] = a;
          Parent[a] = g;
          std::uint16_t b = LeftChild[x];
          RightChild[p] = b;
          Parent[b] = p;
          RightChild[x] = g;
          LeftChild[x] = p;
          Parent[p] = x;
          Parent[g] = x;
        }
      }
      if (gg > Nil)
        RightChild[gg] = x;
      else if (LeftChild[gg] == g)
        LeftChild[gg] = x;
      else
        RightChild[gg] = x;
      Parent[x] = gg;
    }
  }

  // One insertion's walk: r's key, the node it stands on, and the best match
  // so far. The match is held as n - 1, its number of equal bytes after the
  // leading one (-1 for none), so that a node whose first eight bytes
  // differ gets it from one bit scan.
  struct Walk {
    std::uint64_t head;
    unsigned r, p;
    int bestEqual;
    unsigned bestPos;
  };

  // Starts r's walk; false when r's tree was empty and r is now its top.
  bool Begin(Walk& w, std::uint16_t r) {
    const std::uint8_t* key = Window + r;
    w.head = Key(key + 1);
    w.r = r;
    w.bestEqual = -1;
    w.bestPos = 0;
    NodeEra[r] = SplayEra[key[0]];
    const std::uint16_t slot = RootSlot(key[0]);
    LeftChild[r] = Nil;
    RightChild[r] = Nil;
    w.p = RightChild[slot];
    if (w.p != Nil) return true;
    RightChild[slot] = r;
    Parent[r] = slot;
    return false;
  }

  // Compares r with the node the walk stands on and steps to its child;
  // false when r has been hung below that node or has taken its place.
  bool Step(Walk& w) {
    const unsigned p = w.p;
    unsigned left = LeftChild[p];
    unsigned right = RightChild[p];
    // x and y: the first eight bytes of the two strings that can differ,
    // as numbers.
    std::uint64_t x = w.head, y = NodeKey(Window, p);
    int equal;
    if (x != y) [[likely]] {
      equal = EqualBytes(x ^ y);
    } else {
      const std::uint8_t* key = Window + w.r;
      const std::uint8_t* node = Window + p;
      x = Key(key + 9);
      y = Key(node + 9);
      if (x != y) {
        equal = 8 + EqualBytes(x ^ y);
      } else if (key[MaxMatch - 1] != node[MaxMatch - 1]) {
        equal = MaxMatch - 2;
        x = key[MaxMatch - 1];
        y = node[MaxMatch - 1];
      } else {
        w.bestEqual = MaxMatch - 1;
        w.bestPos = p;
        Replace(static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(w.r));
        return false;
      }
    }
    // Only a strictly longer match replaces the one held: ties go to the
    // node met first.
    const bool longer = equal > w.bestEqual;
    w.bestEqual = longer ? equal : w.bestEqual;
    w.bestPos = longer ? p : w.bestPos;
    unsigned next = PickIfAbove(x, y, right, left);
    if (next == Nil) {
      *PickIfAbove(x, y, RightChild + p, LeftChild + p) = static_cast<std::uint16_t>(w.r);
      Parent[w.r] = static_cast<std::uint16_t>(p);
      return false;
    }
    w.p = next;
    return true;
  }

  // Steps a, then b, then a again and so on, for as long as each step is a
  // common one: the first eight bytes differ and the child is a node. Stops
  // before the first step that is not, leaving that walk on its node; k
  // counts the rounds in which both walks stepped, and the result tells
  // whether b stopped (after a's step of that round) or a did.
  template <bool Lzcnt>
  bool WalkTogether(Walk& a, Walk& b, unsigned& k) {
#if KOLPACK_X86_64
    // Written out because the compiler runs out of registers on this loop
    // and spills, which puts a store and a load into every step. Which walk
    // stopped goes to the top bit of k.
    std::uint64_t pa = a.p, pb = b.p, left, right, y;
    // clang-format off
#define KOLPACK_STEP(p, head, equal, pos, out, lz)           \
  "movzwl %c[lo](%[w],%[" p "],2), %k[left]\n\t"            \
  "movzwl %c[ro](%[w],%[" p "],2), %k[right]\n\t"           \
  "movq 1(%[w],%[" p "]), %[y]\n\t"                         \
  "bswapq %[y]\n\t"                                         \
  "cmpq %[y], %[" head "]\n\t"                              \
  "je " out "\n\t"                                          \
  "cmoval %k[right], %k[left]\n\t"                          \
  "cmpl $4096, %k[left]\n\t"                                \
  "je " out "\n\t"                                          \
  "xorq %[" head "], %[y]\n\t"                              \
  lz                                                        \
  "shrl $3, %k[y]\n\t"                                      \
  "cmpl %[" equal "], %k[y]\n\t"                            \
  "cmovgl %k[y], %[" equal "]\n\t"                          \
  "cmovgl %k[" p "], %[" pos "]\n\t"                        \
  "movl %k[left], %k[" p "]\n\t"
#define KOLPACK_WALK_TOGETHER(lz)                                                         \
  __asm__("1:\n\t"                                                                        \
          KOLPACK_STEP("pa", "ha", "ea", "qa", "8f", lz)                                  \
          KOLPACK_STEP("pb", "hb", "eb", "qb", "9f", lz)                                  \
          "incl %[k]\n\t"                                                                 \
          "jmp 1b\n"                                                                      \
          "9:\n\t"                                                                        \
          "orl $0x80000000, %[k]\n"                                                       \
          "8:\n"                                                                          \
          : [pa] "+r"(pa), [pb] "+r"(pb), [ea] "+r"(a.bestEqual), [eb] "+r"(b.bestEqual), \
            [qa] "+r"(a.bestPos), [qb] "+r"(b.bestPos), [k] "+r"(k), [left] "=&r"(left),  \
            [right] "=&r"(right), [y] "=&r"(y)                                            \
          : [ha] "r"(a.head), [hb] "r"(b.head), [w] "r"(Window), KOLPACK_LINKS              \
          : "cc", "memory")
// Where the links lie from the window.
#define KOLPACK_LINKS                                                             \
  [lo] "i"(offsetof(ForestArrays, LeftChild) - offsetof(ForestArrays, Window)),   \
  [ro] "i"(offsetof(ForestArrays, RightChild) - offsetof(ForestArrays, Window))
// Once the child is chosen, y takes the difference of the keys. Without
// LZCNT, 63 - BSR gives the same count for a difference that is not 0.
#define KOLPACK_LZCNT "lzcntq %[y], %[y]\n\t"
#define KOLPACK_BSR "bsrq %[y], %[y]\n\txorl $63, %k[y]\n\t"
    // clang-format on
    if constexpr (Lzcnt)
      KOLPACK_WALK_TOGETHER(KOLPACK_LZCNT);
    else
      KOLPACK_WALK_TOGETHER(KOLPACK_BSR);
#undef KOLPACK_WALK_TOGETHER
    a.p = static_cast<unsigned>(pa);
    b.p = static_cast<unsigned>(pb);
    const bool stopped1 = k >> 31;
    k &= 0x7FFFFFFFu;
    return stopped1;
#else
    for (;; ++k) {
      if (!CommonStep(a)) return false;
      if (!CommonStep(b)) return true;
    }
#endif
  }

  // The common steps of w alone, as WalkTogether takes them; returns how
  // many it took.
  template <bool Lzcnt>
  unsigned WalkAlone(Walk& w) {
    unsigned k = 0;
#if KOLPACK_X86_64
    std::uint64_t pa = w.p, left, right, y;
    // clang-format off
#define KOLPACK_WALK_ALONE(lz)                                                           \
  __asm__("1:\n\t"                                                                       \
          KOLPACK_STEP("pa", "ha", "ea", "qa", "8f", lz)                                 \
          "incl %[k]\n\t"                                                                \
          "jmp 1b\n"                                                                     \
          "8:\n"                                                                         \
          : [pa] "+r"(pa), [ea] "+r"(w.bestEqual), [qa] "+r"(w.bestPos), [k] "+r"(k),    \
            [left] "=&r"(left), [right] "=&r"(right), [y] "=&r"(y)                       \
          : [ha] "r"(w.head), [w] "r"(Window), KOLPACK_LINKS                             \
          : "cc", "memory")
    // clang-format on
    if constexpr (Lzcnt)
      KOLPACK_WALK_ALONE(KOLPACK_LZCNT);
    else
      KOLPACK_WALK_ALONE(KOLPACK_BSR);
#undef KOLPACK_WALK_ALONE
#undef KOLPACK_BSR
#undef KOLPACK_LZCNT
#undef KOLPACK_LINKS
#undef KOLPACK_STEP
    w.p = static_cast<unsigned>(pa);
#else
    while (CommonStep(w)) ++k;
#endif
    return k;
  }

  // Takes w to its end, common steps in the loop above and the others one
  // by one; steps counts them all.
  template <bool Lzcnt>
  void WalkOn(Walk& w, unsigned& steps) {
    do steps += WalkAlone<Lzcnt>(w) + 1;
    while (Step(w));
  }

  // Step(w) when it is a common step; otherwise false, w unchanged.
  bool CommonStep(Walk& w) {
    const unsigned p = w.p;
    const std::uint64_t x = w.head, y = NodeKey(Window, p);
    const unsigned next = PickIfAbove(x, y, RightChild[p], LeftChild[p]);
    if (x == y || next == Nil) return false;
    const int equal = EqualBytes(x ^ y);
    const bool longer = equal > w.bestEqual;
    w.bestEqual = longer ? equal : w.bestEqual;
    w.bestPos = longer ? p : w.bestPos;
    w.p = next;
    return true;
  }

  // Reports the walk's result and splays r when it landed deep. The depth
  // is the number of links read: the root slot's and one per step, except
  // a last step that found an identical string. An empty tree gives no
  // match and leaves MatchPos as it was.
  void Finish(const Walk& w, unsigned steps) {
    const unsigned len = static_cast<unsigned>(w.bestEqual + 1);
    const unsigned depth = 1 + steps - (len == MaxMatch);
    if (len != 0) MatchPos = static_cast<std::uint16_t>(w.bestPos);
    MatchLen = static_cast<std::uint16_t>(len);
    WalkDepth = static_cast<std::uint16_t>(depth);
    stats.nodes_visited += depth;
    if (depth >= tuning.splay_at) {
      ++stats.splays;
      TreeSplay(static_cast<std::uint16_t>(w.r));
    }
  }

  // a > b ? x : y, always without a branch: the order of two keys is a coin
  // toss that a branch would mispredict half the time, and compilers do not
  // reliably keep the conditional moves that the plain expression asks for.
  template <class T>
  static T PickIfAbove(std::uint64_t a, std::uint64_t b, T x, T y) {
#if KOLPACK_X86_64
    __asm__("cmpq %[b], %[a]\n\tcmova %[x], %[y]"
            : [y] "+r"(y)
            : [a] "r"(a), [b] "r"(b), [x] "r"(x)
            : "cc");
    return y;
#else
    return a > b ? x : y;
#endif
  }

  // The link in t (a node or a root slot) that holds its child p. Which side
  // that is, is as hard to predict as the key order.
  std::uint16_t* LinkTo(unsigned p, unsigned t) {
    std::uint16_t* right = RightChild + t;
    std::uint16_t* link = LeftChild + t;
#if KOLPACK_X86_64
    unsigned held = *right;
    __asm__("cmpl %[p], %[held]\n\tcmove %[right], %[link]"
            : [link] "+r"(link)
            : [held] "r"(held), [p] "r"(p), [right] "r"(right)
            : "cc");
#else
    if (*right == p) link = right;
#endif
    return link;
  }

  // The number of equal leading bytes, 0..7, of two keys whose difference
  // d is (not 0).
  static int EqualBytes(std::uint64_t d) { return std::countl_zero(d) >> 3; }

  // Bytes 1 to 8 of node p's string as a number, as Key gives them. The load
  // takes its address straight from the window and the node, with no
  // separate add in the step from a node to its child.
  static std::uint64_t NodeKey(const std::uint8_t* window, unsigned p) {
#if KOLPACK_X86_64
    std::uint64_t x;
    __asm__("movq 1(%[w],%[p]), %[x]\n\tbswapq %[x]"
            : [x] "=r"(x)
            : [w] "r"(window), [p] "r"(static_cast<std::uintptr_t>(p)),
              "m"(*reinterpret_cast<const std::uint8_t(*)[8]>(window + p + 1)));
    return x;
#else
    return Key(window + p + 1);
#endif
  }

  // Eight string bytes as a number whose order is the bytes' order.
  static std::uint64_t Key(const std::uint8_t* bytes) {
#if defined(__GNUC__) || defined(__clang__)
    std::uint64_t x;
    std::memcpy(&x, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    return x;
#else
    std::uint64_t x = 0;
    for (unsigned i = 0; i < 8; ++i) x = x << 8 | bytes[i];
    return x;
#endif
  }

  // r takes the place of t, whose string is identical, as a walk that ended
  // there would: the walk would splay r when t lies splay_at deep or deeper.
  // A node that has seen no splay of its tree since it took its place lies
  // less deep: each insertion landing that deep splays, and no change but a
  // splay moves a node down. For the others the depth is counted up the
  // parents.
  void TakePlace(std::uint16_t t, std::uint16_t r) {
    const std::uint16_t era = SplayEra[Window[r]];
    unsigned depth = 0;
    if (NodeEra[t] != era) {
      depth = 1;
      for (unsigned x = Parent[t]; x < Nil; x = Parent[x]) ++depth;
    }
    NodeEra[r] = era;
    Replace(t, r);
    MatchPos = t;
    if (depth >= tuning.splay_at) {
      ++stats.splays;
      TreeSplay(r);
    }
  }

  // r takes the place of p, whose string is identical; p leaves the tree.
  void Replace(std::uint16_t p, std::uint16_t r) {
    Parent[r] = Parent[p];
    LeftChild[r] = LeftChild[p];
    Parent[LeftChild[p]] = r;
    RightChild[r] = RightChild[p];
    Parent[RightChild[p]] = r;
    *LinkTo(p, Parent[p]) = r;
    Parent[p] = Nil;
  }
};

}  // namespace kolpack
