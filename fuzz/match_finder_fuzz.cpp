// SPDX-License-Identifier: MIT
// Fuzz target: the match finder under any sequence of insertions, deletions
// and byte changes that keeps its preconditions, with the forest checked
// after every change.
//
// The input is read as operations of three bytes (a, b, c), p being the
// 12-bit position ((a & 0x0F) << 8) | b and a >> 4 the kind:
//   0..4   slide as the encoder does: remove the fill position, store c
//          there, advance both cursors, insert the new coding position
//          (without a walk when the slide before found its whole string)
//   5..7   insert p when it is in no tree, else remove it
//   8..9   store c at p
//   10..11 insert p, p+1, ..., p + (c & 31), those in no tree
//   12     remove p, which may be in no tree
//   13     store c at p .. p+17 (a run, so that strings become equal)
//   14..15 store the leading byte 'x' (kind 14) or 'y' at p and c behind
//          it, then insert p: the order of the c values shapes the tree,
//          so that chains and zig-zags deep enough to be splayed are easy
// A store first removes the 18 positions whose strings cover the byte, as
// the encoder guarantees, and keeps the shadow bytes equal to positions 0..16.
//
// Besides the forest's invariants, each insertion is checked against what
// its walk must report: the longest match met on the path from the top,
// the one nearest the top among equals, and the depth it landed at. A plain
// forest (plain_encoder.hpp) takes the same operations, and after each one
// the two must agree on every link of every tree and on the reports.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "forest_check.hpp"
#include "fuzz_common.hpp"
#include "match_finder.hpp"
#include "plain_encoder.hpp"

namespace {

using kolpack::MatchFinder;
using kolpack::MaxMatch;
using kolpack::RingMask;
using kolpack::SplayDepth;
using kolpack::StartPos;
using kolpack::WindowSize;

[[noreturn]] void Fail(const char* step, unsigned pos, const std::string& what) {
  std::fprintf(stderr, "match finder, after %s of %u:\n", step, pos);
  kolpack::fuzz::Fail(what.c_str());
}

KOLPACK_CHECKER_UNINSTRUMENTED unsigned CommonPrefix(const MatchFinder& f, unsigned a, unsigned b) {
  unsigned n = 0;
  while (n < MaxMatch && f.Window[a + n] == f.Window[b + n]) ++n;
  return n;
}

// The forest against the positions that should be in it; null when sound.
KOLPACK_CHECKER_UNINSTRUMENTED const char* Verify(const MatchFinder& f,
                                                  const kolpack::check::NodeSet& model) {
  static std::string fault;
  kolpack::check::NodeSet nodes;
  fault = kolpack::check::CheckForest(f, nodes);
  if (!fault.empty()) return fault.c_str();
  if (!(nodes == model)) return "the forest holds other positions than were inserted";
  return nullptr;
}

// What an insertion of r must report and leave; updates the model.
KOLPACK_CHECKER_UNINSTRUMENTED const char* VerifyInsertion(const MatchFinder& f, std::uint16_t r,
                                                           kolpack::check::NodeSet& model) {
  const bool replaced = f.MatchLen == MaxMatch;
  if (f.MatchLen > MaxMatch) return "match length above 18";
  if (f.MatchLen > 0) {
    if (!model.Has(f.MatchPos)) return "match at a position in no tree";
    if (CommonPrefix(f, r, f.MatchPos) != f.MatchLen) return "reported length is not the agreement";
  }
  if (replaced) {
    if (f.Parent[f.MatchPos] != MatchFinder::Nil) return "identical string kept in the tree";
    model.Remove(f.MatchPos);
  }
  model.Add(r);
  if (const char* fault = Verify(f, model)) return fault;

  const unsigned depth = kolpack::check::NodeDepth(f, r);
  if (f.WalkDepth >= SplayDepth)
    return depth == 1 ? nullptr : "deep insertion not splayed to the top";
  if (depth != f.WalkDepth) return "walk depth is not the depth reached";
  // Unsplayed, r's ancestors are the walk (and the replaced node, which
  // stood where r stands). The report is the first longest among them,
  // met from the top down.
  std::uint16_t path[WindowSize + 1];
  unsigned length = 0;
  for (std::uint16_t p = f.Parent[r]; p < MatchFinder::Nil; p = f.Parent[p]) path[length++] = p;
  unsigned best = 0, bestPos = 0;
  auto consider = [&](std::uint16_t p) {
    unsigned n = CommonPrefix(f, r, p);
    if (n > best) best = n, bestPos = p;
  };
  while (length > 0) consider(path[--length]);
  if (replaced) consider(f.MatchPos);
  if (best != f.MatchLen) return "not the longest match on the walk";
  if (best > 0 && bestPos != f.MatchPos) return "not the first of the longest matches";
  return nullptr;
}

// The library's forest against the plain one: reports, the parent of every
// position, the children of every node in a tree, the root slots.
KOLPACK_CHECKER_UNINSTRUMENTED const char* SameShapes(const MatchFinder& f,
                                                      const kolpack::plain::Forest& g,
                                                      bool inserted) {
  if (inserted &&
      (f.MatchLen != g.MatchLen || f.WalkDepth != g.WalkDepth || f.MatchPos != g.MatchPos))
    return "another report than the plain forest's";
  for (unsigned p = 0; p < WindowSize; ++p) {
    if (f.Parent[p] != g.Parent[p]) return "another parent than in the plain forest";
    if (f.Parent[p] != MatchFinder::Nil &&
        (f.LeftChild[p] != g.Left[p] || f.RightChild[p] != g.Right[p]))
      return "other children than in the plain forest";
  }
  for (unsigned c = 0; c < 256; ++c)
    if (f.RightChild[MatchFinder::RootSlot(static_cast<std::uint8_t>(c))] !=
        g.Right[g.Slot(static_cast<std::uint8_t>(c))])
      return "another top node than in the plain forest";
  return nullptr;
}

class Harness {
 public:
  Harness() : f_(std::make_unique<MatchFinder>()), g_(std::make_unique<kolpack::plain::Forest>()) {
    std::memset(f_->Window, kolpack::FillByte, kolpack::WindowBytes);
    f_->TreeInit();
    std::memset(g_->Window, kolpack::FillByte, kolpack::WindowBytes);
    g_->Init();
  }

  void Check(const char* step, unsigned pos) {
    if (const char* fault = Verify(*f_, model_)) Fail(step, pos, fault);
  }

  void Insert(std::uint16_t r) {
    if (model_.Has(r)) Delete(r);
    f_->TreeInsert(r);
    g_->Insert(r);
    if (const char* fault = VerifyInsertion(*f_, r, model_)) Fail("insertion", r, fault);
    if (const char* fault = SameShapes(*f_, *g_, true)) Fail("insertion", r, fault);
  }

  void Delete(std::uint16_t p) {
    f_->TreeDelete(p);
    g_->Delete(p);
    model_.Remove(p);
    Check("deletion", p);
    if (const char* fault = SameShapes(*f_, *g_, false)) Fail("deletion", p, fault);
  }

  void Store(std::uint16_t pos, std::uint8_t byte) {
    for (unsigned k = 0; k < MaxMatch; ++k) {
      auto s = static_cast<std::uint16_t>((pos - k) & RingMask);
      if (model_.Has(s)) Delete(s);
    }
    f_->Window[pos] = g_->Window[pos] = byte;
    if (pos < MaxMatch - 1) f_->Window[pos + WindowSize] = g_->Window[pos + WindowSize] = byte;
  }

  // The encoder's step: its deletion of the fill position comes first and
  // is often of a position in no tree. After a step that found its whole
  // string the encoder may insert without a walk; that must leave what the
  // plain forest's walk leaves.
  void Slide(std::uint8_t byte) {
    const bool after = slid_;
    Delete(static_cast<std::uint16_t>(fill_));
    Store(static_cast<std::uint16_t>(fill_), byte);
    fill_ = (fill_ + 1) & RingMask;
    code_ = (code_ + 1) & RingMask;
    const auto r = static_cast<std::uint16_t>(code_);
    if (after && f_->TreeInsertAfter(r)) {
      g_->Insert(r);
      if (f_->MatchLen != g_->MatchLen || f_->MatchPos != g_->MatchPos)
        Fail("insertion without a walk", r, "another report than the plain forest's");
      model_.Remove(f_->MatchPos);
      model_.Add(r);
      Check("insertion without a walk", r);
      if (const char* fault = SameShapes(*f_, *g_, false))
        Fail("insertion without a walk", r, fault);
    } else {
      Insert(r);
    }
    slid_ = true;
  }

  void Run(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 3 <= size; i += 3) {
      const unsigned kind = data[i] >> 4;
      const auto p = static_cast<std::uint16_t>(((data[i] & 0x0F) << 8) | data[i + 1]);
      const std::uint8_t c = data[i + 2];
      if (kind <= 4) {
        Slide(c);
        continue;
      }
      slid_ = false;
      if (kind <= 7) {
        if (model_.Has(p))
          Delete(p);
        else
          Insert(p);
      } else if (kind <= 9) {
        Store(p, c);
      } else if (kind <= 11) {
        for (unsigned k = 0; k <= (c & 31u); ++k) {
          auto q = static_cast<std::uint16_t>((p + k) & RingMask);
          if (!model_.Has(q)) Insert(q);
        }
      } else if (kind == 12) {
        Delete(p);
      } else if (kind == 13) {
        for (unsigned k = 0; k < MaxMatch; ++k)
          Store(static_cast<std::uint16_t>((p + k) & RingMask), c);
      } else {
        Store(p, kind == 14 ? 'x' : 'y');
        Store(static_cast<std::uint16_t>((p + 1) & RingMask), c);
        Insert(p);
      }
    }
  }

 private:
  std::unique_ptr<MatchFinder> f_;
  std::unique_ptr<kolpack::plain::Forest> g_;
  kolpack::check::NodeSet model_;
  unsigned fill_ = 0;
  unsigned code_ = StartPos;
  bool slid_ = false;  // the last step was a slide
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness h;
  h.Run(data, size);
  return 0;
}
