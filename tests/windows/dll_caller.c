/* SPDX-License-Identifier: MIT */
/*
 * A plain C caller of kolpack.dll, as an old Windows program is written:
 * it loads the DLL from its own folder with LoadLibrary, finds each export
 * both by name and by ordinal, insists that both give one address, and
 * calls the operations through WINAPI (stdcall) pointers.
 *
 * Usage: dll_caller input packed restored
 * Compresses input into packed through the pointer found by name, restores
 * packed into restored through the one found by ordinal. Exit code 0 when
 * both answer 0; 1 when an operation failed; 3 when the DLL or an export
 * is missing or the two lookups disagree.
 */
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <windows.h>

typedef WORD(WINAPI* ExportFn)(LPCSTR input, LPCSTR output);
typedef WORD(WINAPI* Unload)(WORD exit_type);

static const struct {
  const char* name;
  WORD ordinal;
} exports[] = {{"LZSSPACKFILE", 100}, {"LZSSUNPACKFILE", 200}, {"WEP", 201}};

int main(int argc, char** argv) {
  FARPROC found[3];
  HMODULE dll;
  ExportFn pack, unpack;
  Unload wep;
  WORD packed, restored;
  int i;

  if (argc != 4) {
    fprintf(stderr, "usage: %s input packed restored\n", argv[0]);
    return 2;
  }
  dll = LoadLibraryA("kolpack.dll");
  if (dll == NULL) {
    fprintf(stderr, "LoadLibrary(kolpack.dll): error %lu\n", (unsigned long)GetLastError());
    return 3;
  }
  for (i = 0; i < 3; ++i) {
    FARPROC by_name = GetProcAddress(dll, exports[i].name);
    FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(exports[i].ordinal));
    if (by_name == NULL || by_ordinal == NULL || by_name != by_ordinal) {
      fprintf(stderr, "%s: %p by name, %p by ordinal %u\n", exports[i].name, (void*)by_name,
              (void*)by_ordinal, exports[i].ordinal);
      return 3;
    }
    found[i] = by_ordinal;
  }

  /* The exports' real types; the casts go through the generic function type. */
  pack = (ExportFn)(void (*)(void))GetProcAddress(dll, "LZSSPACKFILE");
  unpack = (ExportFn)(void (*)(void))found[1];
  wep = (Unload)(void (*)(void))found[2];
  packed = pack(argv[1], argv[2]);
  restored = packed == 0 ? unpack(argv[2], argv[3]) : 0;
  if (wep(0) != 1) {
    fprintf(stderr, "WEP did not answer 1\n");
    return 3;
  }
  FreeLibrary(dll);
  if (packed != 0 || restored != 0) {
    fprintf(stderr, "pack result %u, unpack result %u\n", packed, restored);
    return 1;
  }
  return 0;
}
