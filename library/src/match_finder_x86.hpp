// SPDX-License-Identifier: MIT
// The match finder's x86-64 pieces, in inline assembly: the loops of common
// walk steps for one walk and for two interleaved ones, and the branch-free
// selects and key load that the portable steps use.
//
// Included by match_finder.hpp where KOLPACK_X86_64 is 1. Each piece has a
// portable twin there that gives the same results; the assembly only takes
// fewer cycles. The loops are written out because the compiler runs out of
// registers on them and spills, which puts a store and a load into every
// step; the selects because compilers do not reliably keep the conditional
// moves that plain C++ asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kolpack::x86 {

// Where the loop finds the links: Arrays is one standard-layout block in
// which LeftChild and RightChild, arrays of 16-bit links, follow Window, an
// array of bytes. The loop gets only Window's address and reaches each link
// array by a constant displacement with an index scaled by 2, and reads
// eight key bytes after each node's position: a member moved before Window,
// a link of another width or a shorter array must break the build.
template <class Arrays>
struct LinkLayout {
  using Links = std::remove_extent_t<decltype(Arrays::LeftChild)>;
  static_assert(std::is_standard_layout_v<Arrays>);
  static_assert(std::is_same_v<std::remove_extent_t<decltype(Arrays::Window)>, std::uint8_t>);
  static_assert(std::is_same_v<Links, std::uint16_t>);
  static_assert(std::is_same_v<std::remove_extent_t<decltype(Arrays::RightChild)>, Links>);
  static_assert(std::extent_v<decltype(Arrays::Window)> >= Arrays::Nil + 9,
                "the key bytes 1 to 8 of every node lie in the window");
  static_assert(std::extent_v<decltype(Arrays::LeftChild)> > Arrays::Nil &&
                    std::extent_v<decltype(Arrays::RightChild)> > Arrays::Nil,
                "Nil's own links are read by the steps that load ahead");
  static_assert(offsetof(Arrays, LeftChild) > offsetof(Arrays, Window));
  static_assert(offsetof(Arrays, RightChild) > offsetof(Arrays, Window));
  static constexpr std::size_t Left = offsetof(Arrays, LeftChild) - offsetof(Arrays, Window);
  static constexpr std::size_t Right = offsetof(Arrays, RightChild) - offsetof(Arrays, Window);
  static_assert(Right < (std::size_t{1} << 31), "a displacement holds 32 signed bits");
};

// The common steps of walks a and b in turn, for as long as each is one: the
// first eight bytes differ and the child is a node. A step loads the node's
// key bytes 1 to 8 and both links, picks the child by the key order and
// keeps the longer match (ties to the node met first) in best_equal and
// best_pos. The loop stops before the first step that is not common, leaving
// that walk on its node. k counts the rounds in which both walks stepped;
// the result tells whether b stopped (after a's step of that round) or a
// did. Lzcnt: the processor has LZCNT; without it 63 - BSR gives the same
// count for a difference that is not 0.
template <bool Lzcnt, class Arrays, class Walk>
bool CommonSteps(const Arrays& f, Walk& a, Walk& b, unsigned& k) {
  using Layout = LinkLayout<Arrays>;
  std::uint64_t pa = a.p, pb = b.p, left, right, y;
  // The step is an assembler macro, defined and purged within the string;
  // .if picks the bit scan. Which walk stopped goes to k's top bit.
  // clang-format off
  __asm__(
      ".macro kolpack_common_step node, node32, head, equal, pos, stop\n\t"
      "movzwl %c[lo](%[w],\\node,2), %k[left]\n\t"
      "movzwl %c[ro](%[w],\\node,2), %k[right]\n\t"
      "movq 1(%[w],\\node), %[y]\n\t"
      "bswapq %[y]\n\t"
      "cmpq %[y], \\head\n\t"
      "je \\stop\n\t"
      "cmoval %k[right], %k[left]\n\t"
      "cmpl %[nil], %k[left]\n\t"
      "je \\stop\n\t"
      "xorq \\head, %[y]\n\t"
      ".if %c[lz]\n\t"
      "lzcntq %[y], %[y]\n\t"
      ".else\n\t"
      "bsrq %[y], %[y]\n\t"
      "xorl $63, %k[y]\n\t"
      ".endif\n\t"
      "shrl $3, %k[y]\n\t"
      "cmpl \\equal, %k[y]\n\t"
      "cmovgl %k[y], \\equal\n\t"
      "cmovgl \\node32, \\pos\n\t"
      "movl %k[left], \\node32\n\t"
      ".endm\n"
      "1:\n\t"
      "kolpack_common_step %[pa], %k[pa], %[ha], %[ea], %[qa], 8f\n\t"
      "kolpack_common_step %[pb], %k[pb], %[hb], %[eb], %[qb], 9f\n\t"
      "incl %[k]\n\t"
      "jmp 1b\n"
      "9:\n\t"
      "orl $0x80000000, %[k]\n"
      "8:\n\t"
      ".purgem kolpack_common_step\n"
      : [pa] "+r"(pa), [pb] "+r"(pb), [ea] "+r"(a.best_equal), [eb] "+r"(b.best_equal),
        [qa] "+r"(a.best_pos), [qb] "+r"(b.best_pos), [k] "+r"(k), [left] "=&r"(left),
        [right] "=&r"(right), [y] "=&r"(y)
      : [ha] "r"(a.head), [hb] "r"(b.head), [w] "r"(f.Window), [lo] "i"(Layout::Left),
        [ro] "i"(Layout::Right), [nil] "i"(Arrays::Nil), [lz] "i"(Lzcnt)
      : "cc", "memory");
  // clang-format on
  a.p = static_cast<unsigned>(pa);
  b.p = static_cast<unsigned>(pb);
  const bool stopped_b = k >> 31;
  k &= 0x7FFFFFFFu;
  return stopped_b;
}

// The common steps of walk a alone, with a step's loads moved ahead: both
// children's keys and links are loaded while the node's own key is still
// being compared, and the compare only picks which of them to keep. The
// chain from a node to its child is then one load and a conditional move,
// where CommonSteps has a load, a swap, a compare and the move. Half the
// loads go to waste, and an empty child's are Nil's own entries, which exist.
// Two walks this way would need more registers than there are, so only the
// lone walk takes this loop. Its steps are those CommonSteps would take;
// returns their number.
template <bool Lzcnt, class Arrays, class Walk>
unsigned LoneSteps(const Arrays& f, Walk& a) {
  using Layout = LinkLayout<Arrays>;
  // 13 registers, as many as CommonSteps takes for two walks, so that builds
  // that keep a frame pointer have them too: the right child's right link
  // goes into `right` itself, and the picked child's number comes from a
  // second load of the node's right link, which no later step waits for.
  std::uint64_t node = a.p, key, left, right, kl, kr, ll, lr, rl;
  std::uint64_t head = a.head;
  unsigned k = 0;
  // clang-format off
  __asm__(
      "movzwl %c[lo](%[w],%[node],2), %k[left]\n\t"
      "movzwl %c[ro](%[w],%[node],2), %k[right]\n\t"
      "movq 1(%[w],%[node]), %[key]\n\t"
      "bswapq %[key]\n"
      "1:\n\t"
      "movq 1(%[w],%[left]), %[kl]\n\t"
      "movq 1(%[w],%[right]), %[kr]\n\t"
      "movzwl %c[lo](%[w],%[left],2), %k[ll]\n\t"
      "movzwl %c[ro](%[w],%[left],2), %k[lr]\n\t"
      "movzwl %c[lo](%[w],%[right],2), %k[rl]\n\t"
      "movzwl %c[ro](%[w],%[right],2), %k[right]\n\t"
      "cmpq %[key], %[head]\n\t"
      "je 8f\n\t"
      "cmovaq %[kr], %[kl]\n\t"
      "cmovaq %[rl], %[ll]\n\t"
      "cmovaq %[right], %[lr]\n\t"
      "movzwl %c[ro](%[w],%[node],2), %k[kr]\n\t"
      "cmovaq %[kr], %[left]\n\t"
      "cmpl %[nil], %k[left]\n\t"
      "je 8f\n\t"
      "xorq %[head], %[key]\n\t"
      ".if %c[lz]\n\t"
      "lzcntq %[key], %[key]\n\t"
      ".else\n\t"
      "bsrq %[key], %[key]\n\t"
      "xorl $63, %k[key]\n\t"
      ".endif\n\t"
      "shrl $3, %k[key]\n\t"
      "cmpl %[eq], %k[key]\n\t"
      "cmovgl %k[key], %[eq]\n\t"
      "cmovgl %k[node], %[pos]\n\t"
      "movl %k[left], %k[node]\n\t"
      "bswapq %[kl]\n\t"
      "movq %[kl], %[key]\n\t"
      "movl %k[ll], %k[left]\n\t"
      "movl %k[lr], %k[right]\n\t"
      "incl %[k]\n\t"
      "jmp 1b\n"
      "8:\n\t"
      : [node] "+r"(node), [eq] "+r"(a.best_equal), [pos] "+r"(a.best_pos), [k] "+r"(k),
        [key] "=&r"(key), [left] "=&r"(left), [right] "=&r"(right), [kl] "=&r"(kl),
        [kr] "=&r"(kr), [ll] "=&r"(ll), [lr] "=&r"(lr), [rl] "=&r"(rl)
      : [head] "m"(head), [w] "r"(f.Window), [lo] "i"(Layout::Left), [ro] "i"(Layout::Right),
        [nil] "i"(Arrays::Nil), [lz] "i"(Lzcnt)
      : "cc", "memory");
  // clang-format on
  a.p = static_cast<unsigned>(node);
  return k;
}

// a > b ? x : y, by a conditional move.
template <class T>
T PickIfAbove(std::uint64_t a, std::uint64_t b, T x, T y) {
  __asm__("cmpq %[b], %[a]\n\tcmova %[x], %[y]"
          : [y] "+r"(y)
          : [a] "r"(a), [b] "r"(b), [x] "r"(x)
          : "cc");
  return y;
}

// *right == p ? right : left, by a conditional move.
inline std::uint16_t* PickLink(std::uint16_t* left, std::uint16_t* right, unsigned p) {
  const unsigned held = *right;
  __asm__("cmpl %[p], %[held]\n\tcmove %[right], %[left]"
          : [left] "+r"(left)
          : [held] "r"(held), [p] "r"(p), [right] "r"(right)
          : "cc");
  return left;
}

// Bytes p + 1 to p + 8 of the window as a big-endian number, the load taking
// its address straight from the window and p, with no separate add.
inline std::uint64_t NodeKey(const std::uint8_t* window, unsigned p) {
  std::uint64_t x;
  __asm__("movq 1(%[w],%[p]), %[x]\n\tbswapq %[x]"
          : [x] "=r"(x)
          : [w] "r"(window), [p] "r"(static_cast<std::uintptr_t>(p)),
            "m"(*reinterpret_cast<const std::uint8_t(*)[8]>(window + p + 1)));
  return x;
}

}  // namespace kolpack::x86
