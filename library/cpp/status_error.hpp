// SPDX-License-Identifier: MIT
// The library's internal Status and the C++ interface's Error, one into the
// other without loss: every Error a caller's function gives travels through
// the coding core as a Status and comes out as the same Error.
#pragma once

#include "kolpack/kolpack.hpp"
#include "status.hpp"

namespace kolpack {

Error ErrorOf(Status status);
Status StatusOf(const Error& error);

}  // namespace kolpack
