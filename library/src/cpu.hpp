// SPDX-License-Identifier: MIT
// The one guard for processor-specific code, and the processor check behind it.
//
// KOLPACK_X86_64 is 1 where the x86-64 assembly and the LZCNT build are
// compiled (x86-64 with GCC or Clang) and 0 elsewhere; every such piece has a
// portable path beside it that writes the same bytes.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOLPACK_X86_64 1
#include <cpuid.h>
#else
#define KOLPACK_X86_64 0
#endif

namespace kolpack {

#if KOLPACK_X86_64
// Whether the processor has LZCNT (CPUID's ABM bit), asked once.
inline bool HasLzcnt() {
  static const bool lzcnt = [] {
    unsigned a, b, c, d;
    return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & (1u << 5));
  }();
  return lzcnt;
}
#endif

}  // namespace kolpack
