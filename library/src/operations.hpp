// SPDX-License-Identifier: MIT
// The two whole-file operations over a chosen platform. The exports run
// them on the system's platform; tests run them on one that fails calls.
#pragma once

#include <cstdint>

#include "platform/platform.hpp"
#include "status.hpp"

namespace kolpack {

class PassProgress;

inline constexpr unsigned NameCopySize = 80;  // 79 characters and a zero byte

Status PackFile(Platform& host, const char* input, const char* output,
                PassProgress* progress = nullptr);
Status UnpackFile(Platform& host, const char* input, const char* output,
                  PassProgress* progress = nullptr);

// The same over files that the caller has opened and keeps open: no name is
// used, and nothing but the bytes of the output is written.
Status PackOpenFiles(Platform& host, FileHandle input, FileHandle output,
                     PassProgress* progress = nullptr);
Status UnpackOpenFiles(Platform& host, FileHandle input, FileHandle output,
                       PassProgress* progress = nullptr);

void MakeOemName(Platform& host, const char* name, char (&copy)[NameCopySize]);
bool IsSameFile(Platform& host, const char* input, const char* output);

}  // namespace kolpack
