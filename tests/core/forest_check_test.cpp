// SPDX-License-Identifier: MIT
// The forest checker itself: silent on forests that the match finder built,
// and naming the fault in each kind of damage it is meant to catch.
#include "forest_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace kolpack::check {
namespace {

// A forest of a few trees: the rising chain of thirty-one strings that
// starts with 'x' (its 30th insertion is splayed), plus a small 'y' tree.
std::unique_ptr<MatchFinder> SampleForest() {
  auto f = std::make_unique<MatchFinder>();
  std::memset(f->Window, FillByte, WindowBytes);
  f->TreeInit();
  for (unsigned i = 0; i < 31; ++i) {
    f->Window[100 + 20 * i] = 'x';
    f->Window[101 + 20 * i] = static_cast<std::uint8_t>('A' + i);
  }
  for (unsigned i = 0; i < 31; ++i) f->TreeInsert(static_cast<std::uint16_t>(100 + 20 * i));
  const char* y = "yzabyc";
  std::memcpy(f->Window + 1000, y, 6);
  for (std::uint16_t p : {1000, 1002, 1004}) f->Window[p] = 'y';
  for (std::uint16_t p : {1000, 1002, 1004}) f->TreeInsert(p);
  return f;
}

TEST(ForestCheck, SoundForestsPass) {
  auto f = SampleForest();
  EXPECT_EQ(f->stats.splays, 1u);
  NodeSet nodes;
  EXPECT_EQ(CheckForest(*f, nodes), "");
  EXPECT_EQ(nodes.Count(), 34u);
  for (unsigned i = 0; i < 31; ++i) EXPECT_TRUE(nodes.Has(100 + 20 * i));

  // Removing every node, in an order that meets all cases of the removal.
  for (std::uint16_t p : {1002, 700, 100, 680, 1000, 1004}) {
    f->TreeDelete(p);
    ASSERT_EQ(CheckForest(*f), "") << "after removing " << p;
  }
  for (unsigned i = 0; i < 31; ++i) f->TreeDelete(static_cast<std::uint16_t>(100 + 20 * i));
  EXPECT_EQ(CheckForest(*f, nodes), "");
  EXPECT_EQ(nodes.Count(), 0u);
}

struct Damage {
  const char* name;
  std::function<void(MatchFinder&)> apply;
  const char* fault;
};

// The top node of the 'x' tree (the 30th string, splayed) and its left child,
// the first string.
constexpr std::uint16_t Top = 680, First = 100;

class ForestDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ForestDamage, IsNamed) {
  auto f = SampleForest();
  ASSERT_EQ(f->RightChild[MatchFinder::RootSlot('x')], Top);
  ASSERT_EQ(f->LeftChild[Top], First);
  GetParam().apply(*f);
  EXPECT_NE(CheckForest(*f).find(GetParam().fault), std::string::npos) << CheckForest(*f);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForestDamage,
    ::testing::Values(
        Damage{"children_swapped",
               [](MatchFinder& f) { std::swap(f.LeftChild[Top], f.RightChild[Top]); },
               "search order broken"},
        Damage{"wrong_parent", [](MatchFinder& f) { f.Parent[First] = 120; },
               "Parent is not its parent"},
        Damage{"top_not_under_its_slot",
               [](MatchFinder& f) { f.Parent[Top] = MatchFinder::RootSlot('y'); },
               "not its root slot"},
        Damage{"leading_byte_changed", [](MatchFinder& f) { f.Window[First] = 'w'; },
               "another leading byte"},
        Damage{"equal_strings", [](MatchFinder& f) { f.Window[121] = f.Window[101]; },
               "two equal strings"},
        Damage{"one_child_on_both_sides", [](MatchFinder& f) { f.RightChild[Top] = First; },
               "reached twice"},
        Damage{"lost_node", [](MatchFinder& f) { f.Parent[2000] = 1000; }, "no root reaches"},
        Damage{"unlinked_subtree", [](MatchFinder& f) { f.RightChild[First] = MatchFinder::Nil; },
               "no root reaches"},
        // The 'y' tree was never splayed: its second node keeps the tree's
        // era at depth 2, which a splay depth of 2 no longer allows.
        Damage{"era_of_a_deep_node", [](MatchFinder& f) { f.tuning.splay_at = 2; },
               "era says it lies above"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolpack::check
