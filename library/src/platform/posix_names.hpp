// SPDX-License-Identifier: MIT
// Where an output name leads on POSIX, shared by the library and kolpack.
//
// A name is followed one link at a time, each link and what it leads to
// looked at in its own folder, so that the rule for folders that others may
// write holds for every step: a name there that is neither ours nor the
// folder owner's is neither followed nor written into (the kernel's
// protected_symlinks and protected_fifos, for any such folder).
#pragma once

#include <limits.h>
#include <sys/stat.h>

namespace kolpack::posix {

// Where a name ends: the folder that holds its last part, opened (and only
// looked through, so a folder that may be written but not listed will do),
// and that last part.
struct Place {
  int folder = -1;
  char leaf[NAME_MAX + 1] = {};
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();
};

enum class Reach { Absent, Regular, InPlace };

// Whether `entry`, a name in the folder `folder`, is someone else's in a
// folder that others may write (neither ours nor the folder owner's): such
// a name is neither followed nor written into.
bool Foreign(const struct stat& folder, const struct stat& entry);

// Opens the folder `path` (relative to `base`, or AT_FDCWD) for calls on
// the names in it (O_PATH), one step at a time: a link on its way that is
// someone else's in a folder that others may write is not followed. Answers
// 0, with `fd`, or an errno value (EPERM for such a link).
int OpenFolder(int base, const char* path, int& fd);

// Follows `name` (relative to the folder `base`, or AT_FDCWD) to where an
// output goes: the place of the file it names, through links to regular
// files and dangling links to their targets (Absent or Regular); a device,
// FIFO or terminal that it reaches is written in place (InPlace, `seen`
// what was found there). Answers 0 or an errno value: EPERM for a step
// that is someone else's in a folder that others may write, EISDIR for a
// folder.
int Resolve(int base, const char* name, Place& place, Reach& reach, struct stat& seen);

// Opens for writing what Resolve found in place, and only that very file:
// a descriptor, or -1 with errno, or with `changed` set where something
// else stands there now.
int OpenInPlace(const Place& place, const struct stat& seen, bool& changed);

}  // namespace kolpack::posix
