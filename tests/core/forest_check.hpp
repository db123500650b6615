// SPDX-License-Identifier: MIT
// A debug checker of the match finder's forest, for fuzzers and tests.
//
// CheckForest walks all 256 trees from their root slots and confirms what
// the encoder relies on: every node sits under the root slot of its leading
// byte, parent and child links agree, no node is reached twice, no node at
// the splay depth or deeper has its tree's era (a twin taking its place would
// then skip the splay), the in-order sequence of each tree rises strictly on
// bytes 1 to 17 (which is the search order and rules out two equal strings in
// one tree), and every position whose Parent is set is reached from a root.
// It costs one visit per node and one 17-byte compare per neighbour pair, so
// it can run after every change.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "match_finder.hpp"
#include "uninstrumented.hpp"

namespace kolpack::check {

// A set of window positions.
struct NodeSet {
  std::uint64_t Words[WindowSize / 64] = {};

  KOLPACK_CHECKER_UNINSTRUMENTED bool Has(unsigned p) const {
    return Words[p >> 6] >> (p & 63) & 1;
  }
  KOLPACK_CHECKER_UNINSTRUMENTED void Add(unsigned p) {
    Words[p >> 6] |= std::uint64_t{1} << (p & 63);
  }
  KOLPACK_CHECKER_UNINSTRUMENTED void Remove(unsigned p) {
    Words[p >> 6] &= ~(std::uint64_t{1} << (p & 63));
  }
  KOLPACK_CHECKER_UNINSTRUMENTED void Clear() { std::memset(Words, 0, sizeof Words); }
  KOLPACK_CHECKER_UNINSTRUMENTED unsigned Count() const {
    unsigned n = 0;
    for (std::uint64_t w : Words) n += static_cast<unsigned>(__builtin_popcountll(w));
    return n;
  }
  KOLPACK_CHECKER_UNINSTRUMENTED bool operator==(const NodeSet& o) const {
    return std::memcmp(Words, o.Words, sizeof Words) == 0;
  }
};

namespace detail {

inline std::string Describe(const char* what, unsigned node) {
  return std::string(what) + " at node " + std::to_string(node);
}

// Bytes 1..17 of the string at `a` against those at `b`, as unsigned bytes.
KOLPACK_CHECKER_UNINSTRUMENTED inline int CompareTail(const MatchFinder& f, unsigned a,
                                                      unsigned b) {
  for (unsigned i = 1; i < MaxMatch; ++i)
    if (f.Window[a + i] != f.Window[b + i]) return f.Window[a + i] < f.Window[b + i] ? -1 : 1;
  return 0;
}

}  // namespace detail

// Gives an empty string when the forest is sound, otherwise the first fault
// found. The nodes reached are left in `nodes`.
KOLPACK_CHECKER_UNINSTRUMENTED inline std::string CheckForest(const MatchFinder& f,
                                                              NodeSet& nodes) {
  constexpr std::uint16_t Nil = MatchFinder::Nil;
  nodes.Clear();
  std::uint16_t stack[WindowSize];  // a path of distinct nodes is never longer
  unsigned levels[WindowSize];      // the depth of each node on the stack
  unsigned depth = 0;
  for (unsigned c = 0; c < 256; ++c) {
    const std::uint16_t slot = MatchFinder::RootSlot(static_cast<std::uint8_t>(c));
    const std::uint16_t top = f.RightChild[slot];
    if (top == Nil) continue;
    if (top > Nil) return "root slot " + std::to_string(c) + " holds a root slot";
    if (f.Parent[top] != slot)
      return detail::Describe("top node whose Parent is not its root slot", top);

    // In-order walk with an explicit stack; `previous` is the node before,
    // `level` the depth of n (the top node's is 1).
    int previous = -1;
    std::uint16_t n = top;
    unsigned level = 1;
    depth = 0;
    while (n != Nil || depth > 0) {
      while (n != Nil) {
        if (n > Nil)
          return detail::Describe("child link holding a root slot below",
                                  depth == 0 ? top : stack[depth - 1]);
        if (nodes.Has(n))
          return detail::Describe("node reached twice (cycle or shared subtree)", n);
        nodes.Add(n);
        if (f.Window[n] != c)
          return detail::Describe(
              ("node in the tree of byte " + std::to_string(c) + " with another leading byte")
                  .c_str(),
              n);
        for (std::uint16_t child : {f.LeftChild[n], f.RightChild[n]})
          if (child < Nil && f.Parent[child] != n)
            return detail::Describe("child whose Parent is not its parent", child);
        if (level >= f.tuning.splay_at && f.PlaceEra(n) == f.TreeEra(static_cast<std::uint8_t>(c)))
          return detail::Describe("node at the splay depth whose era says it lies above", n);
        levels[depth] = level++;
        stack[depth++] = n;
        n = f.LeftChild[n];
      }
      n = stack[--depth];
      level = levels[depth] + 1;
      if (previous >= 0) {
        int order = detail::CompareTail(f, static_cast<unsigned>(previous), n);
        if (order == 0) return detail::Describe("two equal strings in one tree", n);
        if (order > 0) return detail::Describe("search order broken", n);
      }
      previous = n;
      n = f.RightChild[n];
    }
  }
  // Every node reached has its Parent set (checked above), so equal counts
  // mean that no other node claims to be in a tree.
  unsigned claimed = 0;
  for (unsigned p = 0; p < WindowSize; ++p) claimed += f.Parent[p] != Nil;
  if (claimed != nodes.Count()) {
    for (unsigned p = 0; p < WindowSize; ++p)
      if (f.Parent[p] != Nil && !nodes.Has(p))
        return detail::Describe("Parent set on a node that no root reaches", p);
  }
  return {};
}

KOLPACK_CHECKER_UNINSTRUMENTED inline std::string CheckForest(const MatchFinder& f) {
  NodeSet nodes;
  return CheckForest(f, nodes);
}

// Depth of a node in its tree, the top node being 1; 0 for a node in no tree.
KOLPACK_CHECKER_UNINSTRUMENTED inline unsigned NodeDepth(const MatchFinder& f, std::uint16_t node) {
  unsigned depth = 0;
  for (std::uint16_t p = node; p < MatchFinder::Nil && depth <= WindowSize; p = f.Parent[p])
    ++depth;
  return f.Parent[node] == MatchFinder::Nil ? 0 : depth;
}

}  // namespace kolpack::check
