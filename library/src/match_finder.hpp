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
#include <cstdint>
#include <cstring>

#include "format.hpp"

namespace kolpack {

class MatchFinder {
 public:
  static constexpr std::uint16_t Nil = WindowSize;
  static constexpr std::uint16_t RootSlot(std::uint8_t c) { return Nil + 1 + c; }

  // The ring and its shadow bytes; owned here because every walk reads it.
  std::uint8_t Window[WindowBytes];

  // LeftChild has (unused) entries for the root slots too, so that the link
  // to a node can be chosen between its parent's two arrays without a branch.
  std::uint16_t LeftChild[WindowSize + 1 + 256];
  std::uint16_t RightChild[WindowSize + 1 + 256];
  std::uint16_t Parent[WindowSize + 1];  // Parent[Nil] is a scratch entry

  // Result of the last insertion.
  std::uint16_t MatchPos = 0;
  std::uint16_t MatchLen = 0;
  std::uint16_t WalkDepth = 0;

  // Depth from which an insertion is splayed; only tests change it.
  std::uint16_t SplayAt = SplayDepth;
  // Statistics for tests and benchmarks.
  std::uint64_t NodesVisited = 0;
  std::uint64_t Splays = 0;

  void TreeInit() {
    for (unsigned c = 0; c < 256; ++c) RightChild[RootSlot(static_cast<std::uint8_t>(c))] = Nil;
    for (unsigned i = 0; i < WindowSize; ++i) Parent[i] = Nil;
  }

  // The walk is bound by the latency of one step: from a node to its child.
  // A step therefore loads the node's eight key bytes and both its links at
  // once, compares the keys as one number, and picks the child without a
  // branch; bytes 9 to 17 are read only when the first eight agree.
  void TreeInsert(std::uint16_t r) {
    const std::uint8_t* key = Window + r;
    const std::uint64_t head = Key(key + 1);
    const std::uint16_t slot = RootSlot(key[0]);
    LeftChild[r] = Nil;
    RightChild[r] = Nil;
    // The best match is held as n - 1, its number of equal bytes after the
    // leading one, so that a node whose first eight bytes differ gets it from
    // one bit scan.
    int bestEqual = -1;
    std::uint16_t bestPos = MatchPos;
    std::uint16_t depth = 1;
    unsigned p = RightChild[slot];
    if (p == Nil) {
      RightChild[slot] = r;
      Parent[r] = slot;
    } else {
      for (;;) {
        const std::uint8_t* node = Window + p;
        unsigned left = LeftChild[p];
        unsigned right = RightChild[p];
        // x and y: the first eight bytes of the two strings that can differ,
        // as numbers.
        std::uint64_t x = head, y = NodeKey(Window, p);
        int equal;
        if (x != y) [[likely]] {
          equal = EqualBytes(x ^ y);
        } else {
          x = Key(key + 9);
          y = Key(node + 9);
          if (x != y) {
            equal = 8 + EqualBytes(x ^ y);
          } else if (key[MaxMatch - 1] != node[MaxMatch - 1]) {
            equal = MaxMatch - 2;
            x = key[MaxMatch - 1];
            y = node[MaxMatch - 1];
          } else {
            bestEqual = MaxMatch - 1;
            bestPos = static_cast<std::uint16_t>(p);
            Replace(static_cast<std::uint16_t>(p), r);
            break;
          }
        }
        // Only a strictly longer match replaces the one held: ties go to
        // the node met first.
        bool longer = equal > bestEqual;
        bestEqual = longer ? equal : bestEqual;
        bestPos = longer ? static_cast<std::uint16_t>(p) : bestPos;
        ++depth;
        unsigned next = PickIfAbove(x, y, right, left);
        if (next == Nil) {
          *PickIfAbove(x, y, RightChild + p, LeftChild + p) = r;
          Parent[r] = static_cast<std::uint16_t>(p);
          break;
        }
        p = next;
      }
    }
    MatchPos = bestPos;
    MatchLen = static_cast<std::uint16_t>(bestEqual + 1);
    WalkDepth = depth;
    NodesVisited += depth;
    if (depth >= SplayAt) {
      ++Splays;
      TreeSplay(r);
    }
  }

  void TreeDelete(std::uint16_t p) {
    if (Parent[p] == Nil) return;
    std::uint16_t q;
    if (RightChild[p] == Nil) {
      q = LeftChild[p];
    } else if (LeftChild[p] == Nil) {
      q = RightChild[p];
    } else {
      q = LeftChild[p];
      if (RightChild[q] != Nil) {
        do q = RightChild[q];
        while (RightChild[q] != Nil);
        std::uint16_t t = Parent[q];
        RightChild[t] = LeftChild[q];
        Parent[LeftChild[q]] = t;
        LeftChild[q] = LeftChild[p];
        Parent[LeftChild[p]] = q;
      }
      RightChild[q] = RightChild[p];
      Parent[RightChild[p]] = q;
    }
    Parent[q] = Parent[p];
    std::uint16_t t = Parent[p];
    *LinkTo(p, t) = q;
    Parent[p] = Nil;
  }

  void TreeSplay(std::uint16_t x) {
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
      if (gg > Nil) RightChild[gg] = x;
      else if (LeftChild[gg] == g) LeftChild[gg] = x;
      else RightChild[gg] = x;
      Parent[x] = gg;
    }
  }

 private:
  // a > b ? x : y, always without a branch: the order of two keys is a coin
  // toss that a branch would mispredict half the time, and compilers do not
  // reliably keep the conditional moves that the plain expression asks for.
  template <class T>
  static T PickIfAbove(std::uint64_t a, std::uint64_t b, T x, T y) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __asm__("cmpq %[b], %[a]\n\tcmova %[x], %[y]" : [y] "+r"(y) : [a] "r"(a), [b] "r"(b), [x] "r"(x) : "cc");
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
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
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
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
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
