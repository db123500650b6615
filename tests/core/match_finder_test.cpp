// SPDX-License-Identifier: MIT
// Tree shapes of the match finder: where insertions hang, what they report,
// how the splay and the three kinds of deletion relink the nodes.
#include "match_finder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace kolpack {
namespace {

constexpr std::uint16_t Nil = MatchFinder::Nil;

class Forest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(f->Window, 0, sizeof f->Window);
    f->TreeInit();
  }
  // Gives position pos the string: lead, then `tail` bytes, then zeros.
  void Place(std::uint16_t pos, std::uint8_t lead, std::initializer_list<std::uint8_t> tail) {
    f->Window[pos] = lead;
    std::uint16_t i = 1;
    for (std::uint8_t b : tail) f->Window[pos + i++] = b;
  }
  std::uint16_t Top(std::uint8_t lead) const { return f->RightChild[MatchFinder::RootSlot(lead)]; }

  std::unique_ptr<MatchFinder> f = std::make_unique<MatchFinder>();
};

TEST_F(Forest, FirstInsertionBecomesTheTopNode) {
  f->MatchPos = 77;
  Place(10, 'A', {5});
  f->TreeInsert(10);
  EXPECT_EQ(f->WalkDepth, 1);
  EXPECT_EQ(f->MatchLen, 0);
  EXPECT_EQ(f->MatchPos, 77) << "an empty tree leaves the old position";
  EXPECT_EQ(Top('A'), 10);
  EXPECT_EQ(f->Parent[10], MatchFinder::RootSlot('A'));
}

TEST_F(Forest, SecondStringHangsOnTheSideOfItsFirstDifference) {
  for (auto [byte, left] : {std::pair<std::uint8_t, bool>{3, true}, {9, false}}) {
    SetUp();
    Place(10, 'A', {5});
    Place(40, 'A', {byte});
    f->TreeInsert(10);
    f->TreeInsert(40);
    EXPECT_EQ(f->WalkDepth, 2);
    EXPECT_EQ(f->MatchLen, 1);
    EXPECT_EQ(f->MatchPos, 10);
    EXPECT_EQ(left ? f->LeftChild[10] : f->RightChild[10], 40);
    EXPECT_EQ(left ? f->RightChild[10] : f->LeftChild[10], Nil);
    EXPECT_EQ(f->Parent[40], 10);
  }
}

TEST_F(Forest, IdenticalStringTakesThePlaceOfTheOldNode) {
  Place(100, 'B', {5});
  Place(200, 'B', {2});
  Place(300, 'B', {8});
  Place(400, 'B', {5});
  for (std::uint16_t p : {100, 200, 300, 400}) f->TreeInsert(p);
  EXPECT_EQ(f->WalkDepth, 1);
  EXPECT_EQ(f->MatchLen, 18);
  EXPECT_EQ(f->MatchPos, 100);
  EXPECT_EQ(Top('B'), 400);
  EXPECT_EQ(f->LeftChild[400], 200);
  EXPECT_EQ(f->RightChild[400], 300);
  EXPECT_EQ(f->Parent[200], 400);
  EXPECT_EQ(f->Parent[300], 400);
  EXPECT_EQ(f->Parent[100], Nil);
  f->TreeDelete(100);  // no longer in a tree: nothing changes
  EXPECT_EQ(Top('B'), 400);
  EXPECT_EQ(f->LeftChild[400], 200);
  EXPECT_EQ(f->RightChild[400], 300);
}

TEST_F(Forest, EqualMatchesGoToTheOneNearestTheTop) {
  Place(500, 'C', {5, 1});
  Place(20, 'C', {5, 9});  // nearer in the ring, deeper in the tree
  Place(600, 'C', {5, 5});
  for (std::uint16_t p : {500, 20, 600}) f->TreeInsert(p);
  EXPECT_EQ(f->MatchLen, 2);
  EXPECT_EQ(f->MatchPos, 500);
  EXPECT_EQ(f->WalkDepth, 3);
}

// Thirty strings that rise (or fall) from byte 1 make a chain; the thirtieth
// lands at depth 30 and is splayed to the top.
class Chain : public Forest, public ::testing::WithParamInterface<bool> {};

TEST_P(Chain, ThirtiethInsertionIsSplayed) {
  const bool rising = GetParam();
  auto node = [](int k) { return static_cast<std::uint16_t>(k * 20); };
  for (int k = 1; k <= 31; ++k)
    Place(node(k), 'D', {static_cast<std::uint8_t>(rising ? 100 + k : 100 - k)});
  for (int k = 1; k <= 30; ++k) {
    f->TreeInsert(node(k));
    EXPECT_EQ(f->WalkDepth, k);
    if (k > 1) {
      EXPECT_EQ(f->MatchLen, 1);
      EXPECT_EQ(f->MatchPos, node(1));
    }
  }
  EXPECT_EQ(f->stats.splays, 1u);
  // Outer is the side the chain grew on, inner the other.
  auto outer = [&](std::uint16_t n) { return rising ? f->RightChild[n] : f->LeftChild[n]; };
  auto inner = [&](std::uint16_t n) { return rising ? f->LeftChild[n] : f->RightChild[n]; };
  EXPECT_EQ(Top('D'), node(30));
  EXPECT_EQ(outer(node(30)), Nil);
  EXPECT_EQ(inner(node(30)), node(1));
  EXPECT_EQ(inner(node(1)), Nil);
  for (int k = 1; k <= 29; k += 2) {
    EXPECT_EQ(outer(node(k)), k == 29 ? Nil : node(k + 2)) << "node " << k;
    if (k >= 3) {
      EXPECT_EQ(inner(node(k)), node(k - 1)) << "node " << k;
      EXPECT_EQ(f->LeftChild[node(k - 1)], Nil);
      EXPECT_EQ(f->RightChild[node(k - 1)], Nil);
      EXPECT_EQ(f->Parent[node(k - 1)], node(k));
    }
  }
  f->TreeInsert(node(31));
  EXPECT_EQ(f->WalkDepth, 2);
  EXPECT_EQ(outer(node(30)), node(31));
}

INSTANTIATE_TEST_SUITE_P(Directions, Chain, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "rising" : "falling"; });

// Deletion. The tree, by byte-1 value: 50 on top; 30 (with 20 and 40) on
// its left; 70 (with 60 and 80) on its right; 35 the left child of 40.
TEST_F(Forest, DeletionRelinksEachKindOfNode) {
  auto pos = [](int v) { return static_cast<std::uint16_t>(v * 10); };
  for (int v : {50, 30, 70, 20, 40, 60, 80, 35}) {
    Place(pos(v), 'E', {static_cast<std::uint8_t>(v)});
    f->TreeInsert(pos(v));
  }
  ASSERT_EQ(f->LeftChild[pos(40)], pos(35));
  // A leaf: its parent's link becomes empty.
  f->TreeDelete(pos(20));
  EXPECT_EQ(f->LeftChild[pos(30)], Nil);
  EXPECT_EQ(f->Parent[pos(20)], Nil);
  // Two children, the left one without a right child: 60 moves up and
  // takes 70's right subtree.
  f->TreeDelete(pos(70));
  EXPECT_EQ(f->RightChild[pos(50)], pos(60));
  EXPECT_EQ(f->Parent[pos(60)], pos(50));
  EXPECT_EQ(f->RightChild[pos(60)], pos(80));
  EXPECT_EQ(f->Parent[pos(80)], pos(60));
  // Two children otherwise: the rightmost node of the left subtree (40)
  // takes the top, and its own left subtree (35) takes its former place.
  f->TreeDelete(pos(50));
  EXPECT_EQ(Top('E'), pos(40));
  EXPECT_EQ(f->Parent[pos(40)], MatchFinder::RootSlot('E'));
  EXPECT_EQ(f->LeftChild[pos(40)], pos(30));
  EXPECT_EQ(f->RightChild[pos(40)], pos(60));
  EXPECT_EQ(f->Parent[pos(30)], pos(40));
  EXPECT_EQ(f->Parent[pos(60)], pos(40));
  EXPECT_EQ(f->RightChild[pos(30)], pos(35));
  EXPECT_EQ(f->Parent[pos(35)], pos(30));
  // One child: it takes the node's place.
  f->TreeDelete(pos(60));
  EXPECT_EQ(f->RightChild[pos(40)], pos(80));
  EXPECT_EQ(f->Parent[pos(80)], pos(40));
  // The last node of a tree: the root slot becomes empty.
  for (int v : {30, 35, 80, 40}) f->TreeDelete(pos(v));
  EXPECT_EQ(Top('E'), Nil);
}

// An insertion told where its identical string lies must leave the forest
// and the result exactly as the walk does, splay included; told a node that
// is in no tree or holds another string, it must change nothing.
TEST(ForestTwin, TakesTheTwinsPlaceAsTheWalkDoes) {
  struct Case {
    const char* name;
    int twin;        // byte-1 value of the node named as r's twin; 0: the deepest node
    int tail;        // r's last byte; the nodes' are 0
    bool removed;    // the twin is taken out before
    bool expected;   // whether the twin takes r's insertion
    unsigned splay;  // splay depth
  } cases[] = {
      {"the top node", 50, 0, false, true, 30},
      {"an inner node", 30, 0, false, true, 30},
      {"a leaf", 35, 0, false, true, 30},
      {"the deepest node, splayed", 0, 0, false, true, 3},
      {"another last byte", 40, 9, false, false, 30},
      {"a node in no tree", 60, 0, true, false, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto walked = std::make_unique<MatchFinder>(), told = std::make_unique<MatchFinder>();
    int twin = c.twin;
    for (MatchFinder* f : {walked.get(), told.get()}) {
      std::memset(f->Window, 0, sizeof f->Window);
      f->tuning.splay_at = static_cast<std::uint16_t>(c.splay);
      f->TreeInit();
      for (int v : {50, 30, 70, 20, 40, 60, 80, 35}) {
        const auto pos = static_cast<std::uint16_t>(v * 10);
        f->Window[pos] = 'E';
        f->Window[pos + 1] = static_cast<std::uint8_t>(v);
        f->TreeInsert(pos);
      }
      if (twin == 0) {
        unsigned deepest = 0;
        for (int v : {50, 30, 70, 20, 40, 60, 80, 35}) {
          unsigned depth = 0;
          for (unsigned x = static_cast<unsigned>(v * 10); x < Nil; x = f->Parent[x]) ++depth;
          if (depth > deepest) deepest = depth, twin = v;
        }
        ASSERT_GE(deepest, c.splay) << "the twin lies deep enough to be splayed";
      }
      if (c.removed) f->TreeDelete(static_cast<std::uint16_t>(twin * 10));
      f->Window[2000] = 'E';
      f->Window[2001] = static_cast<std::uint8_t>(twin);
      f->Window[2000 + MaxMatch - 1] = static_cast<std::uint8_t>(c.tail);
    }
    const std::uint64_t splays = walked->stats.splays;
    walked->TreeInsert(2000);
    if (c.splay < SplayDepth) {
      EXPECT_EQ(walked->stats.splays, splays + 1) << "the walk splays";
    }
    const bool took = told->TreeInsertTwin(2000, static_cast<std::uint16_t>(twin * 10));
    EXPECT_EQ(took, c.expected);
    if (!took) told->TreeInsert(2000);
    EXPECT_EQ(told->MatchPos, walked->MatchPos);
    EXPECT_EQ(told->MatchLen, walked->MatchLen);
    EXPECT_EQ(told->stats.splays, walked->stats.splays);
    EXPECT_EQ(std::memcmp(told->Parent, walked->Parent, sizeof walked->Parent), 0);
    for (unsigned x = 0; x < MatchFinder::Nil; ++x) {
      if (walked->Parent[x] == Nil) continue;
      EXPECT_EQ(told->LeftChild[x], walked->LeftChild[x]) << x;
      EXPECT_EQ(told->RightChild[x], walked->RightChild[x]) << x;
    }
    EXPECT_EQ(told->RightChild[MatchFinder::RootSlot('E')],
              walked->RightChild[MatchFinder::RootSlot('E')]);
  }
}

// Two insertions whose walks are interleaved must leave what the two
// insertions one after the other leave: the same results, counts and links,
// whichever walk stops first and however it stops (a leaf, an identical
// string, a splay).
TEST(ForestPair, InterleavedWalksLeaveWhatTwoInsertionsLeave) {
  struct Case {
    const char* name;
    unsigned letters;  // the window's bytes are 'a' and the letters after it
    unsigned splay;    // splay depth
  } cases[] = {
      {"many letters, short walks", 200, SplayDepth},
      {"two letters, long agreements and identical strings", 2, SplayDepth},
      {"three letters, shallow splays", 3, 4},
  };
  for (const Case& c : cases) {
    for (bool lzcnt : {false, true}) {
#if KOLPACK_X86_64
      if (lzcnt && !HasLzcnt()) continue;
#endif
      SCOPED_TRACE(std::string(c.name) + (lzcnt ? ", LZCNT" : ""));
      auto single = std::make_unique<MatchFinder>(), paired = std::make_unique<MatchFinder>();
      std::uint32_t seed = 12345;
      for (unsigned i = 0; i < WindowSize; ++i) {
        seed = seed * 1103515245u + 12345u;
        const auto byte = static_cast<std::uint8_t>('a' + (seed >> 16) % c.letters);
        single->Window[i] = paired->Window[i] = byte;
      }
      for (unsigned i = WindowSize; i < WindowBytes; ++i)
        single->Window[i] = paired->Window[i] = single->Window[i - WindowSize];
      for (MatchFinder* f : {single.get(), paired.get()}) {
        f->tuning.splay_at = static_cast<std::uint16_t>(c.splay);
        f->TreeInit();
      }
      unsigned pairs = 0;
      for (unsigned r = 0; r + 1 < WindowSize; r += 2) {
        const auto r0 = static_cast<std::uint16_t>(r), r1 = static_cast<std::uint16_t>(r + 1);
        single->TreeInsert(r0);
        const MatchFinder::Match expected = single->LastMatch();
        single->TreeInsert(r1);
        if (paired->Window[r0] == paired->Window[r1]) {
          paired->TreeInsert(r0);
          paired->TreeInsert(r1);
          continue;
        }
        ++pairs;
        MatchFinder::Match first{};
        if (lzcnt)
          paired->TreeInsertPair<true>(r0, r1, first);
        else
          paired->TreeInsertPair<false>(r0, r1, first);
        ASSERT_EQ(first.Pos, expected.Pos) << "position " << r;
        ASSERT_EQ(first.Len, expected.Len) << "position " << r;
        ASSERT_EQ(paired->MatchPos, single->MatchPos) << "position " << r1;
        ASSERT_EQ(paired->MatchLen, single->MatchLen) << "position " << r1;
        ASSERT_EQ(paired->WalkDepth, single->WalkDepth) << "position " << r1;
      }
      EXPECT_GT(pairs, 500u) << "the input leads most pairs with different bytes";
      EXPECT_EQ(paired->stats.nodes_visited, single->stats.nodes_visited);
      EXPECT_EQ(paired->stats.splays, single->stats.splays);
      if (c.splay < SplayDepth) {
        EXPECT_GT(single->stats.splays, 0u);
      }
      EXPECT_EQ(std::memcmp(paired->Parent, single->Parent, sizeof single->Parent), 0);
      for (unsigned x = 0; x < Nil; ++x) {
        if (single->Parent[x] == Nil) continue;
        EXPECT_EQ(paired->LeftChild[x], single->LeftChild[x]) << x;
        EXPECT_EQ(paired->RightChild[x], single->RightChild[x]) << x;
      }
      for (unsigned lead = 0; lead < 256; ++lead) {
        const std::uint16_t slot = MatchFinder::RootSlot(static_cast<std::uint8_t>(lead));
        EXPECT_EQ(paired->RightChild[slot], single->RightChild[slot]) << "tree " << lead;
      }
    }
  }
}

// A tree taken over by another forest (as a worker takes a tree from
// another at a block edge) must be the tree that one forest doing every
// insertion holds: links, splay count and eras, which decide whether a twin
// taking a node's place splays. The receiving forest once held and lost the
// tree itself, so stale links and eras are there to be left behind.
TEST(ForestMove, ATreeTakenOverIsTheTreeOfOneForest) {
  auto whole = std::make_unique<MatchFinder>(), from = std::make_unique<MatchFinder>(),
       to = std::make_unique<MatchFinder>();
  std::uint32_t seed = 777;
  for (unsigned i = 0; i < WindowSize; ++i) {
    seed = seed * 1103515245u + 12345u;
    whole->Window[i] = static_cast<std::uint8_t>('a' + (seed >> 16) % 3);
  }
  for (unsigned i = WindowSize; i < WindowBytes; ++i)
    whole->Window[i] = whole->Window[i - WindowSize];
  for (MatchFinder* f : {whole.get(), from.get(), to.get()}) {
    std::memcpy(f->Window, whole->Window, WindowBytes);
    f->tuning.splay_at = 4;
    f->TreeInit();
  }
  const auto lead = [&](unsigned p) { return whole->Window[p]; };
  for (std::uint16_t p = 0; p < 1024; ++p)
    if (lead(p) == 'a') to->TreeInsert(p);
  for (std::uint16_t p = 0; p < 1024; ++p)
    if (lead(p) == 'a') to->TreeDelete(p);
  const auto step = [&](std::uint16_t p, MatchFinder& mine) {
    whole->TreeInsert(p);
    mine.TreeInsert(p);
    ASSERT_EQ(mine.MatchLen, whole->MatchLen) << "position " << p;
    // A position is named only by a match long enough to code.
    if (whole->MatchLen > MatchThreshold) {
      ASSERT_EQ(mine.MatchPos, whole->MatchPos) << p;
    }
  };
  for (std::uint16_t p = 0; p < 2048; ++p) step(p, lead(p) == 'c' ? *to : *from);
  ASSERT_GT(whole->TreeEra('a'), to->TreeEra('a')) << "the tree splays after the stale history";

  to->TakeTree(*from, 'a');
  const std::uint16_t slot = MatchFinder::RootSlot('a');
  EXPECT_EQ(to->RightChild[slot], whole->RightChild[slot]);
  EXPECT_EQ(from->RightChild[slot], Nil);
  EXPECT_EQ(to->TreeEra('a'), whole->TreeEra('a'));
  for (unsigned p = 0; p < 2048; ++p) {
    if (lead(p) != 'a') continue;
    EXPECT_EQ(from->Parent[p], Nil) << p;
    EXPECT_EQ(to->Parent[p], whole->Parent[p]) << p;
    EXPECT_EQ(to->LeftChild[p], whole->LeftChild[p]) << p;
    EXPECT_EQ(to->RightChild[p], whole->RightChild[p]) << p;
    EXPECT_EQ(to->PlaceEra(static_cast<std::uint16_t>(p)),
              whole->PlaceEra(static_cast<std::uint16_t>(p)))
        << p;
  }
  // And it goes on as the one forest's does.
  for (std::uint16_t p = 2048; p < WindowSize - MaxMatch; ++p)
    step(p, lead(p) == 'b' ? *from : *to);
}

}  // namespace
}  // namespace kolpack
