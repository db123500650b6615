// SPDX-License-Identifier: MIT
// The match finder and the encoder written out plainly, one link update
// and one step at a time, with none of the library's speed-ups: a second,
// independent account of which bytes a compressed file must hold, which
// the fuzz targets hold the library's tree shapes and output against.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "uninstrumented.hpp"

namespace kolpack::plain {

// Turns a byte string into the token stream with a 4096-byte ring and 256 binary search trees, one
// per leading byte, whose nodes are ring positions. Encode drives everything: for each byte it
// slides past, it deletes the string about to be overwritten, stores the new byte and inserts the
// string at the coding position. That insertion also searches, and its MatchPos and MatchLen
// decide the next item. Init must come before the first insertion, and the bytes of a string must
// not change while its node is in a tree.
inline constexpr unsigned N = 4096;       // ring positions
inline constexpr unsigned F = 18;         // longest match
inline constexpr unsigned Threshold = 2;  // matches this long or shorter are literals
inline constexpr unsigned Nil = N;
inline constexpr unsigned Deep = 30;  // insertions this deep are splayed

struct Forest {
  // The last F - 1 bytes repeat the ring's first ones, so a string starting at 4095 can be read
  // straight on to index 4112.
  std::uint8_t Window[N + F - 1];
  std::uint16_t Left[N + 1];
  std::uint16_t Right[N + 1 + 256];
  // Entry Nil absorbs the writes made through empty child links, which spares a test at each
  // relinking; its value is never used.
  std::uint16_t Parent[N + 1];
  std::uint16_t MatchPos = 0, MatchLen = 0, WalkDepth = 0;
  unsigned SplayAt = Deep;  // tests lower it to splay often

  static constexpr std::uint16_t Slot(std::uint8_t c) {
    return static_cast<std::uint16_t>(N + 1 + c);
  }

  KOLPACK_CHECKER_UNINSTRUMENTED void Init() {
    for (unsigned c = 0; c < 256; ++c) Right[Slot(static_cast<std::uint8_t>(c))] = Nil;
    for (unsigned i = 0; i < N; ++i) Parent[i] = Nil;
  }

  // Walks down from the root slot, keeping the longest match met, until r finds an empty link or
  // an identical string. r must be in no tree, as its links are overwritten. In an empty tree
  // MatchLen stays 0 and MatchPos keeps its old value.
  KOLPACK_CHECKER_UNINSTRUMENTED void Insert(std::uint16_t r) {
    MatchLen = 0;
    WalkDepth = 0;
    // A root slot has only a right link, so the first step must go right.
    int d = 1;
    std::uint16_t p = Slot(Window[r]);
    Left[r] = Nil;
    Right[r] = Nil;
    for (;;) {
      ++WalkDepth;
      if (d < 0) {
        if (Left[p] == Nil) {
          Left[p] = r;
          Parent[r] = p;
          break;
        }
        p = Left[p];
      } else {
        if (Right[p] == Nil) {
          Right[p] = r;
          Parent[r] = p;
          break;
        }
        p = Right[p];
      }
      unsigned n = 1;
      for (; n < F; ++n) {
        d = int{Window[r + n]} - int{Window[p + n]};
        if (d != 0) break;
      }
      // Only a strictly longer match counts, so among equals the node nearest the top wins. The
      // sign of d still steers the next step.
      if (n <= MatchLen) continue;
      MatchPos = p;
      MatchLen = static_cast<std::uint16_t>(n);
      if (n < F) continue;
      // An identical string: r takes p's place.
      Parent[r] = Parent[p];
      Left[r] = Left[p];
      Parent[Left[p]] = r;
      Right[r] = Right[p];
      Parent[Right[p]] = r;
      std::uint16_t q = Parent[p];
      // The right link is tested first because q may be a root slot, which lies beyond the end of
      // Left.
      if (Right[q] == p)
        Right[q] = r;
      else
        Left[q] = r;
      // Marks p as being in no tree, so that the later Delete of this position does nothing.
      Parent[p] = Nil;
      break;
    }
    if (WalkDepth >= SplayAt) Splay(r);
  }

  // Lifts x two levels a round until its parent is a root slot, with a single rotation if only one
  // level remains. Each case keeps the in-order sequence.
  KOLPACK_CHECKER_UNINSTRUMENTED void Splay(std::uint16_t x) {
    for (;;) {
      std::uint16_t p = Parent[x];
      if (p > Nil) return;
      std::uint16_t g = Parent[p];
      if (g > Nil) {
        std::uint16_t m;
        if (Left[p] == x) {
          m = Right[x];
          Left[p] = m;
          Right[x] = p;
        } else {
          m = Left[x];
          Right[p] = m;
          Left[x] = p;
        }
        Right[g] = x;
        Parent[m] = p;
        Parent[p] = x;
        Parent[x] = g;
        return;
      }
      std::uint16_t gg = Parent[g];
      if (Left[p] == x) {
        // With x and p on the same side, p is turned over g before x over p, giving x, p, g
        // downwards. Turning x twice would give another shape, and so other matches later.
        if (Left[g] == p) {
          std::uint16_t a = Right[p];
          Left[g] = a;
          Parent[a] = g;
          std::uint16_t b = Right[x];
          Left[p] = b;
          Parent[b] = p;
          Right[p] = g;
          Right[x] = p;
          Parent[g] = p;
          Parent[p] = x;
        } else {
          // Here g < x < p, so x takes both as children and its own subtrees go to the sides
          // facing it.
          std::uint16_t a = Left[x];
          Right[g] = a;
          Parent[a] = g;
          std::uint16_t b = Right[x];
          Left[p] = b;
          Parent[b] = p;
          Left[x] = g;
          Right[x] = p;
          Parent[p] = x;
          Parent[g] = x;
        }
      } else {
        if (Right[g] == p) {
          std::uint16_t a = Left[p];
          Right[g] = a;
          Parent[a] = g;
          std::uint16_t b = Left[x];
          Right[p] = b;
          Parent[b] = p;
          Left[p] = g;
          Left[x] = p;
          Parent[g] = p;
          Parent[p] = x;
        } else {
          std::uint16_t a = Right[x];
          Left[g] = a;
          Parent[a] = g;
          std::uint16_t b = Left[x];
          Right[p] = b;
          Parent[b] = p;
          Right[x] = g;
          Left[x] = p;
          Parent[p] = x;
          Parent[g] = x;
        }
      }
      if (gg > Nil)
        Right[gg] = x;
      else if (Left[gg] == g)
        Left[gg] = x;
      else
        Right[gg] = x;
      Parent[x] = gg;
    }
  }

  KOLPACK_CHECKER_UNINSTRUMENTED void Delete(std::uint16_t p) {
    // Covers positions never inserted and those whose place an identical string took.
    if (Parent[p] == Nil) return;
    std::uint16_t q;
    if (Right[p] == Nil) {
      q = Left[p];
    } else if (Left[p] == Nil) {
      q = Right[p];
    } else {
      q = Left[p];
      // q becomes the largest node below p. If the left child has no right child it is q already
      // and keeps its left subtree; otherwise q is unhooked first and its left subtree fills the
      // gap.
      if (Right[q] != Nil) {
        while (Right[q] != Nil) q = Right[q];
        std::uint16_t t = Parent[q];
        Right[t] = Left[q];
        Parent[Left[q]] = t;
        Left[q] = Left[p];
        Parent[Left[p]] = q;
      }
      Right[q] = Right[p];
      Parent[Right[p]] = q;
    }
    Parent[q] = Parent[p];
    std::uint16_t t = Parent[p];
    if (Right[t] == p)
      Right[t] = q;
    else
      Left[t] = q;
    Parent[p] = Nil;
  }
};

// The token stream of `data`, by the greedy steps: fill the look-ahead,
// insert the 18 spaces before the start in falling order, then code an item
// and slide past it until the look-ahead is used up. Insertions splay from
// depth splay_at.
KOLPACK_CHECKER_UNINSTRUMENTED inline std::vector<std::uint8_t> Encode(const std::uint8_t* data,
                                                                       std::size_t size,
                                                                       unsigned splay_at = Deep) {
  std::vector<std::uint8_t> out;
  std::vector<Forest> holder(1);
  Forest& f = holder[0];
  std::size_t next = 0;
  auto get = [&](std::uint8_t& b) {
    if (next == size) return false;
    b = data[next++];
    return true;
  };
  std::memset(f.Window, 0x20, sizeof f.Window);
  f.Init();
  f.SplayAt = splay_at;
  std::uint8_t group[17] = {0};
  unsigned used = 1;
  std::uint8_t mask = 1;
  unsigned fill = 0, code = N - F;
  unsigned ahead = 0;
  std::uint8_t b;
  while (ahead < F && get(b)) f.Window[code + ahead++] = b;
  if (ahead == 0) return out;
  // The look-ahead must be loaded by now, since all but the last of these strings run into it.
  // With input of spaces only, each takes the place of the one before, leaving 4060 as the match.
  for (unsigned i = 1; i <= F; ++i) f.Insert(static_cast<std::uint16_t>(code - i));
  f.Insert(static_cast<std::uint16_t>(code));
  bool ended = false;
  do {
    // A match can run on into old ring bytes past the end of the data, so it is cut to what is
    // left.
    unsigned length = f.MatchLen > ahead ? ahead : f.MatchLen;
    if (length <= Threshold) {
      length = 1;
      group[0] |= mask;
      group[used++] = f.Window[code];
    } else {
      group[used++] = static_cast<std::uint8_t>(f.MatchPos & 0xFF);
      group[used++] =
          static_cast<std::uint8_t>(((f.MatchPos >> 4) & 0xF0) | (length - (Threshold + 1)));
    }
    mask = static_cast<std::uint8_t>(mask << 1);
    // The bit has been shifted out after eight items, so the group, at most 1 + 8 * 2 bytes, is
    // complete.
    if (mask == 0) {
      out.insert(out.end(), group, group + used);
      group[0] = 0;
      used = 1;
      mask = 1;
    }
    for (unsigned step = 0; step < length; ++step) {
      if (!ended && get(b)) {
        // fill stays F ahead of code around the ring, so this is the oldest string. It must leave
        // its tree before an insertion compares against the changed bytes.
        f.Delete(static_cast<std::uint16_t>(fill));
        f.Window[fill] = b;
        if (fill < F - 1) f.Window[fill + N] = b;
        fill = (fill + 1) % N;
        code = (code + 1) % N;
        f.Insert(static_cast<std::uint16_t>(code));
      } else {
        ended = true;
        // With no input left the ring still advances, but the look-ahead shrinks, and nothing is
        // inserted once it is empty.
        f.Delete(static_cast<std::uint16_t>(fill));
        fill = (fill + 1) % N;
        code = (code + 1) % N;
        if (--ahead != 0) f.Insert(static_cast<std::uint16_t>(code));
      }
    }
  } while (ahead > 0);
  // After a multiple of eight items this writes a lone zero flag byte.
  out.insert(out.end(), group, group + used);
  return out;
}

}  // namespace kolpack::plain
