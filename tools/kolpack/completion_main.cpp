// SPDX-License-Identifier: MIT
// Prints kolpack's bash completion, made from the same option table as its
// parser and help, so that the installed file cannot drift from either.
#include <cstdio>

#include "options.hpp"

int main() { return std::fputs(kolpack::tool::BashCompletion().c_str(), stdout) < 0 ? 1 : 0; }
