// SPDX-License-Identifier: MIT
// Marks checking code that fuzz targets run after every step: in fuzzing
// builds it goes without sanitizer and coverage instrumentation, so that it
// stays cheap and its compares do not steer the fuzzer. It must not call
// the library's code, which would then lose its instrumentation if inlined.
#pragma once

#if defined(__clang__)
#define KOLPACK_CHECKER_UNINSTRUMENTED \
  __attribute__((no_sanitize("address", "undefined", "coverage")))
#else
#define KOLPACK_CHECKER_UNINSTRUMENTED
#endif
