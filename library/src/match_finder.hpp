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

  std::uint16_t LeftChild[WindowSize + 1];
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

  void TreeInsert(std::uint16_t r) {
    const std::uint8_t* key = Window + r;
    int d = 1;
    std::uint16_t p = RootSlot(key[0]);
    std::uint16_t depth = 0;
    MatchLen = 0;
    LeftChild[r] = Nil;
    RightChild[r] = Nil;
    for (;;) {
      ++depth;
      if (d < 0) {
        if (LeftChild[p] == Nil) {
          LeftChild[p] = r;
          Parent[r] = p;
          break;
        }
        p = LeftChild[p];
      } else {
        if (RightChild[p] == Nil) {
          RightChild[p] = r;
          Parent[r] = p;
          break;
        }
        p = RightChild[p];
      }
      unsigned n = Compare(key, Window + p, d);
      if (n > MatchLen) {
        MatchPos = p;
        MatchLen = static_cast<std::uint16_t>(n);
        if (n == MaxMatch) {
          Replace(p, r);
          break;
        }
      }
    }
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
    if (RightChild[t] == p) RightChild[t] = q;
    else LeftChild[t] = q;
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
  // Compares bytes 1..17 of two strings. Gives the match length (the index of
  // the first difference, or 18) and leaves the signed difference in d.
  static unsigned Compare(const std::uint8_t* a, const std::uint8_t* b, int& d) {
    if constexpr (std::endian::native == std::endian::little) {
      for (unsigned i = 1; i < MaxMatch - 1; i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (std::uint64_t diff = x ^ y) {
          unsigned k = i + static_cast<unsigned>(std::countr_zero(diff)) / 8;
          d = int{a[k]} - int{b[k]};
          return k;
        }
      }
      d = int{a[MaxMatch - 1]} - int{b[MaxMatch - 1]};
      return d != 0 ? MaxMatch - 1 : MaxMatch;
    } else {
      for (unsigned i = 1; i < MaxMatch; ++i) {
        d = int{a[i]} - int{b[i]};
        if (d != 0) return i;
      }
      return MaxMatch;
    }
  }

  // r takes the place of p, whose string is identical; p leaves the tree.
  void Replace(std::uint16_t p, std::uint16_t r) {
    Parent[r] = Parent[p];
    LeftChild[r] = LeftChild[p];
    Parent[LeftChild[p]] = r;
    RightChild[r] = RightChild[p];
    Parent[RightChild[p]] = r;
    std::uint16_t q = Parent[p];
    if (RightChild[q] == p) RightChild[q] = r;
    else LeftChild[q] = r;
    Parent[p] = Nil;
  }
};

}  // namespace kolpack
