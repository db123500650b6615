// SPDX-License-Identifier: MIT
// A thread that the work can do without: the file workers beyond the first
// and the progress bar's. The system may refuse the thread itself
// (std::system_error) or the memory for its state (std::bad_alloc); either
// way the caller goes on with the threads it has.
#pragma once

#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace kolpack::tool {

// Starts `body` on `thread`; false, with `thread` left empty, when no
// thread could be had.
template <class Body>
bool StartSpareThread(std::thread& thread, Body&& body) noexcept {
  try {
    thread = std::thread(std::forward<Body>(body));
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

}  // namespace kolpack::tool
