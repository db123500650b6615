// SPDX-License-Identifier: MIT
// The match finder: a forest of 256 binary search trees over the window.
//
// Algorithm
//   Each tree holds the window positions whose strings (MaxMatch bytes) start
//   with one byte value, ordered by string bytes 1 to 17. TreeInsert walks
//   down its tree, keeps the longest match met (the first met among equals),
//   and hangs the new node where the walk ends; a node that lands SplayDepth
//   (30) or more levels deep is splayed to the top. A walk that meets its own
//   string puts the new node in the old one's place. TreeDelete puts the
//   rightmost node of the left subtree in the place of a node with two
//   children. The tree shapes decide which position a reference names, so
//   every link update happens exactly in this order: another balancing or tie
//   rule writes different (still decodable) files.
//
//   Links are 16-bit: 0..Size - 1 a node (Size: the ring's positions, 4096
//   in the encoder), Nil (Size) empty, Size + 1 + c the root slot of leading
//   byte c, whose top node hangs in its RightChild entry.
//   Parent[Nil] is a scratch entry: writes to the parent of an empty subtree
//   land there, and nothing reads it.
//
// Invariants
//   - Search order: a left subtree's strings are smaller, a right subtree's
//     larger, comparing bytes 1 to 17 as unsigned values.
//   - A tree holds each string at most once, and a node's bytes do not change
//     while it is in a tree (the encoder stores a byte only at a position it
//     has just taken out).
//   - Depth: a walk's depth is the number of links it read, the root slot's
//     and one per step, except a last step that found the identical string.
//     It is the depth of the place the node takes.
//   - Eras: SplayEra[c] counts the splays of tree c (modulo 2^16), NodeEra[n]
//     is its tree's count when n took its place. Only a splay moves a node
//     down, and an insertion that lands splay_at deep or deeper splays, so a
//     node whose era is still its tree's lies less than splay_at deep. The
//     encoder takes each node out within WindowSize insertions, each splaying
//     at most once, so a count cannot come round meanwhile.
//
// Optimisations (each one does the same link updates in fewer cycles)
//   - The walk is bound by the latency of one step, from a node to its child.
//     A step loads the node's key bytes 1 to 8 and both its links at once,
//     compares the keys as one big-endian number, and picks the child without
//     a branch; bytes 9 to 17 are read only when the first eight agree. The
//     match is held as n - 1, its equal bytes after the leading one (-1 for
//     none), so that a node whose first eight bytes differ gets it from one
//     bit scan. The loop of such common steps is written in assembly on
//     x86-64 (match_finder_x86.hpp).
//   - TreeInsertPair: the insertions of two positions with different leading
//     bytes touch disjoint trees, so their walks, two chains of dependent
//     loads, are interleaved and run in the time of the longer one.
//   - TreeInsertAfter: when the insertion of r - 1 found its whole string at
//     t, no byte but r's last has been stored since, and t + 1 is in its tree
//     with the same last byte as r, then t + 1 holds r's string. The walk for
//     a string that a tree holds ends at it, so r takes t + 1's place as the
//     walk would, with the same result and splay (the eras tell whether it
//     would splay). In long repeats most insertions go this way.
//     TreeInsertTwin does the same for a twin that the caller names.
//   - The orders of keys and the sides of links are coin tosses, which a
//     branch would mispredict half the time: the child, the link to a node
//     (LeftChild has unused root-slot entries for that) and the first steps
//     of TreeDelete's descent are chosen by conditional moves.
//   - TreeSplay is rare and kept out of line, so that each copy of the walk
//     that the encoder inlines stays small.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu.hpp"
#include "format.hpp"

#if KOLPACK_X86_64
#include "match_finder_x86.hpp"
#endif

namespace kolpack {

// The ring and the forest's links, in one standard-layout block, so that
// the links lie at fixed offsets from Window (the x86-64 walk relies on it).
// Size: the ring's positions, a power of two. The encoder's ring is the
// format's 4096; the threaded workers number the same strings in a ring
// twice as wide (a tree's shapes and results do not depend on the labels).
template <unsigned Size>
struct BasicForestArrays {
  static_assert((Size & (Size - 1)) == 0 && Size >= WindowSize);
  static_assert(Size + 1 + 256 <= 0x10000, "links are 16-bit");
  static constexpr unsigned RingSize = Size;
  static constexpr unsigned Mask = Size - 1;
  static constexpr std::uint16_t Nil = Size;
  static constexpr std::uint16_t RootSlot(std::uint8_t c) { return Nil + 1 + c; }

  // The ring and its shadow bytes; owned here because every walk reads it.
  std::uint8_t Window[Size + MaxMatch - 1];

  std::uint16_t LeftChild[Size + 1 + 256];
  std::uint16_t RightChild[Size + 1 + 256];
  std::uint16_t Parent[Size + 1];
};

using ForestArrays = BasicForestArrays<WindowSize>;

template <unsigned Size>
class BasicMatchFinder : public BasicForestArrays<Size> {
  using Arrays = BasicForestArrays<Size>;

 public:
  using Arrays::LeftChild;
  using Arrays::Mask;
  using Arrays::Nil;
  using Arrays::Parent;
  using Arrays::RightChild;
  using Arrays::RootSlot;
  using Arrays::Window;

  // Result of the last insertion (WalkDepth: of the last walk).
  std::uint16_t MatchPos = 0;
  std::uint16_t MatchLen = 0;
  std::uint16_t WalkDepth = 0;

  // What tests and benchmarks count: nodes that the walks compare,
  // insertions splayed. Always counted: an add per walk, about 1% of the
  // encoder's instructions and no time that can be measured.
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

  // The eras, for the forest checker.
  std::uint16_t TreeEra(std::uint8_t c) const { return SplayEra[c]; }
  std::uint16_t PlaceEra(std::uint16_t n) const { return NodeEra[n]; }

  void TreeInit() {
    for (unsigned c = 0; c < 256; ++c) {
      RightChild[RootSlot(static_cast<std::uint8_t>(c))] = Nil;
      SplayEra[c] = 0;
    }
    for (unsigned i = 0; i < Size; ++i) Parent[i] = Nil;
  }

  // Lzcnt: the processor has LZCNT, which the steps then use.
  template <bool Lzcnt = false>
  void TreeInsert(std::uint16_t r) {
    Walk w;
    unsigned steps = 0;
    if (Begin(w, r)) WalkOn<Lzcnt>(w, steps);
    Finish(w, steps);
  }

  // TreeInsert(r) without a walk, when the last insertion (of r - 1) found
  // its whole string at t and t + 1 still holds r's string; false, with
  // nothing done, otherwise.
  bool TreeInsertAfter(std::uint16_t r) {
    if (MatchLen != MaxMatch) return false;
    const unsigned t = (MatchPos + 1u) & Mask;
    if (Parent[t] == Nil || Window[r + MaxMatch - 1] != Window[t + MaxMatch - 1]) return false;
    TakePlace(static_cast<std::uint16_t>(t), r);
    return true;
  }

  // TreeInsert(r) without a walk, when node t holds r's whole string; false,
  // with nothing done, when t is in no tree or its string differs.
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
  // bytes differ, with the walks interleaved. The fields hold r1's result
  // afterwards; r0's goes to first.
  template <bool Lzcnt = false>
  void TreeInsertPair(std::uint16_t r0, std::uint16_t r1, Match& first) {
    Walk a, b;
    const bool walk0 = Begin(a, r0);
    const bool walk1 = Begin(b, r1);
    unsigned steps0 = 0, steps1 = 0;
    if (walk0 && walk1) {
      // The common steps together; a step that needs more is taken alone,
      // and once one walk ends the other goes on alone.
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

  // Takes tree c over from a forest over the same ring bytes: its root
  // link, its splay count, and its nodes' links and eras, which keep their
  // meaning; `from` is left without the tree.
  void TakeTree(BasicMatchFinder& from, std::uint8_t c) {
    const std::uint16_t slot = RootSlot(c);
    std::uint16_t stack[Size];
    unsigned size = 0;
    if (from.RightChild[slot] != Nil) stack[size++] = from.RightChild[slot];
    RightChild[slot] = from.RightChild[slot];
    from.RightChild[slot] = Nil;
    SplayEra[c] = from.SplayEra[c];
    while (size > 0) {
      const std::uint16_t n = stack[--size];
      LeftChild[n] = from.LeftChild[n];
      RightChild[n] = from.RightChild[n];
      Parent[n] = from.Parent[n];
      NodeEra[n] = from.NodeEra[n];
      from.Parent[n] = Nil;
      if (LeftChild[n] != Nil) stack[size++] = LeftChild[n];
      if (RightChild[n] != Nil) stack[size++] = RightChild[n];
    }
  }

  void TreeDelete(std::uint16_t p) {
    if (Parent[p] == Nil) return;
    std::uint16_t q;
    const unsigned left = LeftChild[p], right = RightChild[p];
    if ((left | right) & Nil) {
      // At most one child, which takes p's place: Nil's bit marks the other.
      q = static_cast<std::uint16_t>(left + right - Nil);
    } else {
      // m, the rightmost node below left, takes p's place. The first three
      // steps down are branch-free (a right link is below Nil when it holds
      // a node); when m is left itself (first == Nil), the writes that would
      // move it repeat what is there (t = m) or are overwritten below. Which
      // case it is goes by conditional moves too: a coin toss on every file.
      const unsigned first = RightChild[left];
      unsigned n = first;
      unsigned m = PickIfAbove(Nil, n, n, left);
      n = RightChild[m];
      m = PickIfAbove(Nil, n, n, m);
      n = RightChild[m];
      m = PickIfAbove(Nil, n, n, m);
      while ((n = RightChild[m]) != Nil) m = n;
      const unsigned t = PickIfAbove(Nil, first, unsigned{Parent[m]}, m);
      const unsigned below = LeftChild[m];
      RightChild[t] = static_cast<std::uint16_t>(below);
      Parent[below] = static_cast<std::uint16_t>(t);
      LeftChild[m] = static_cast<std::uint16_t>(PickIfAbove(Nil, first, left, below));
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
  // The eras (see Invariants at the top).
  std::uint16_t SplayEra[256];
  std::uint16_t NodeEra[Size];

  // The mirrored cases are written out: folded into one by choosing the two
  // link arrays from the side of x, the splay takes a third more
  // instructions for the same updates.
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

  // One insertion's walk: r's key bytes 1 to 8, the node p it stands on, and
  // the best match so far as best_equal (its length - 1) at best_pos.
  struct Walk {
    std::uint64_t head;
    unsigned r, p;
    int best_equal;
    unsigned best_pos;
  };

  // Starts r's walk; false when r's tree was empty and r is now its top.
  bool Begin(Walk& w, std::uint16_t r) {
    const std::uint8_t* key = Window + r;
    w.head = Key(key + 1);
    w.r = r;
    w.best_equal = -1;
    w.best_pos = 0;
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
    // x, y: the first eight bytes of the two strings that differ.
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
        w.best_equal = MaxMatch - 1;
        w.best_pos = p;
        Replace(static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(w.r));
        return false;
      }
    }
    // Only a strictly longer match replaces the one held.
    const bool longer = equal > w.best_equal;
    w.best_equal = longer ? equal : w.best_equal;
    w.best_pos = longer ? p : w.best_pos;
    unsigned next = PickIfAbove(x, y, right, left);
    if (next == Nil) {
      *PickIfAbove(x, y, RightChild + p, LeftChild + p) = static_cast<std::uint16_t>(w.r);
      Parent[w.r] = static_cast<std::uint16_t>(p);
      return false;
    }
    w.p = next;
    return true;
  }

  // The common steps of a and b in turn (CommonStep), stopping before the
  // first that is not; k counts the rounds both stepped, and the result
  // tells whether b stopped (after a's step of that round) or a did.
  template <bool Lzcnt>
  bool WalkTogether(Walk& a, Walk& b, unsigned& k) {
#if KOLPACK_X86_64
    return x86::CommonSteps<Lzcnt>(static_cast<const Arrays&>(*this), a, b, k);
#else
    for (;; ++k) {
      if (!CommonStep(a)) return false;
      if (!CommonStep(b)) return true;
    }
#endif
  }

  // The common steps of w alone; returns how many it took.
  template <bool Lzcnt>
  unsigned WalkAlone(Walk& w) {
#if KOLPACK_X86_64
    return x86::LoneSteps<Lzcnt>(static_cast<const Arrays&>(*this), w);
#else
    unsigned k = 0;
    while (CommonStep(w)) ++k;
    return k;
#endif
  }

  // Takes w to its end; steps counts every step.
  template <bool Lzcnt>
  void WalkOn(Walk& w, unsigned& steps) {
    do steps += WalkAlone<Lzcnt>(w) + 1;
    while (Step(w));
  }

  // Step(w) when it is a common step (the first eight bytes differ and the
  // child is a node); otherwise false, w unchanged.
  bool CommonStep(Walk& w) {
    const unsigned p = w.p;
    const std::uint64_t x = w.head, y = NodeKey(Window, p);
    const unsigned next = PickIfAbove(x, y, RightChild[p], LeftChild[p]);
    if (x == y || next == Nil) return false;
    const int equal = EqualBytes(x ^ y);
    const bool longer = equal > w.best_equal;
    w.best_equal = longer ? equal : w.best_equal;
    w.best_pos = longer ? p : w.best_pos;
    w.p = next;
    return true;
  }

  // Reports the walk's result and splays r when it landed deep. An empty
  // tree gives no match and leaves MatchPos as it was.
  void Finish(const Walk& w, unsigned steps) {
    const unsigned len = static_cast<unsigned>(w.best_equal + 1);
    const unsigned depth = 1 + steps - (len == MaxMatch);
    if (len != 0) MatchPos = static_cast<std::uint16_t>(w.best_pos);
    MatchLen = static_cast<std::uint16_t>(len);
    WalkDepth = static_cast<std::uint16_t>(depth);
    stats.nodes_visited += depth;
    if (depth >= tuning.splay_at) {
      ++stats.splays;
      TreeSplay(static_cast<std::uint16_t>(w.r));
    }
  }

  // a > b ? x : y, without a branch.
  template <class T>
  static T PickIfAbove(std::uint64_t a, std::uint64_t b, T x, T y) {
#if KOLPACK_X86_64
    return x86::PickIfAbove(a, b, x, y);
#else
    return a > b ? x : y;
#endif
  }

  // The link in t (a node or a root slot) that holds its child p.
  std::uint16_t* LinkTo(unsigned p, unsigned t) {
#if KOLPACK_X86_64
    return x86::PickLink(LeftChild + t, RightChild + t, p);
#else
    return RightChild[t] == p ? RightChild + t : LeftChild + t;
#endif
  }

  // The number of equal leading bytes, 0..7, of two keys whose difference
  // d is not 0.
  static int EqualBytes(std::uint64_t d) { return std::countl_zero(d) >> 3; }

  // Bytes 1 to 8 of node p's string, as Key gives them.
  static std::uint64_t NodeKey(const std::uint8_t* window, unsigned p) {
#if KOLPACK_X86_64
    return x86::NodeKey(window, p);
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
  // there would, splaying when t lies splay_at deep or deeper: t lies less
  // deep while its era is its tree's; otherwise its depth is counted.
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

using MatchFinder = BasicMatchFinder<WindowSize>;

}  // namespace kolpack
