/* SPDX-License-Identifier: MIT */
/*
 * kolpack.h - the C interface of the KOLPACK compression library.
 *
 * Two whole-file operations: LZSSPACKFILE compresses one file into another,
 * LZSSUNPACKFILE restores such a file. Each does the whole job before it
 * returns and answers with a 16-bit result code: 0 for success, otherwise a
 * DOS error number. A compressed file is the 8-byte signature "ZEVLZSS1"
 * followed by an LZSS token stream over a 4096-byte ring; the input's
 * last-write time travels as the output file's own time stamp.
 *
 * Names are zero-terminated 8-bit strings; the library reads them during the
 * call only. Operations on different threads may run at the same time: each
 * keeps all of its state in the one block it allocates.
 */
#ifndef KOLPACK_KOLPACK_H
#define KOLPACK_KOLPACK_H

#include <stdint.h>

/*
 * On Windows the three functions use the stdcall convention (WINAPI) and are
 * exported under their plain names, on 32-bit systems too, where a compiler
 * would otherwise decorate them as LZSSPACKFILE@8. A 32-bit caller declares
 *   uint16_t __stdcall LZSSPACKFILE(const char*, const char*);
 * and links the import library, which maps that decorated symbol onto the
 * plain export. kolpack.def alone names the DLL's exports and their ordinals.
 */
#if defined(_WIN32)
#if defined(KOLPACK_BUILDING)
#define KOLPACK_API /* exported by kolpack.def, under the plain names */
#elif defined(KOLPACK_STATIC)
#define KOLPACK_API /* linked in from the static library */
#else
#define KOLPACK_API __declspec(dllimport)
#endif
#define KOLPACK_CALL __stdcall
#else
#define KOLPACK_API __attribute__((visibility("default")))
#define KOLPACK_CALL
#endif

/* Export ordinals of the Windows library (ELF has none). */
#define KOLPACK_ORDINAL_LZSSPACKFILE 100
#define KOLPACK_ORDINAL_LZSSUNPACKFILE 200
#define KOLPACK_ORDINAL_WEP 201

/* Result codes raised by the library itself. */
#define KOLPACK_OK 0          /* success */
#define KOLPACK_SAME_FILE 5   /* input and output are one file */
#define KOLPACK_DISK_FULL 5   /* a write stored fewer bytes than asked */
#define KOLPACK_NO_MEMORY 8   /* no memory for the operation's block */
#define KOLPACK_NOT_PACKED 11 /* not a compressed file (no signature) */

/* DOS error numbers passed on from the file services. A folder missing on
 * the path gives 2 on POSIX and 3 on Windows. */
#define KOLPACK_DOS_FILE_NOT_FOUND 2   /* no such file */
#define KOLPACK_DOS_PATH_NOT_FOUND 3   /* a name on the path is no folder, or a name too long */
#define KOLPACK_DOS_TOO_MANY_OPEN 4    /* no file handle left */
#define KOLPACK_DOS_ACCESS_DENIED 5    /* no permission, read-only, or a folder */
#define KOLPACK_DOS_INVALID_HANDLE 6   /* the handle is not open */
#define KOLPACK_DOS_NO_MEMORY 8        /* the system ran out of memory */
#define KOLPACK_DOS_WRITE_FAULT 29     /* the device failed while writing */
#define KOLPACK_DOS_READ_FAULT 30      /* the device failed while reading */
#define KOLPACK_DOS_GENERAL_FAILURE 31 /* any other failure of the system */

#ifdef __cplusplus
extern "C" {
#endif

/* Compresses the file `input` into the file `output`. The output is written as
 * a new file in its folder and takes the name `output` only when it is whole,
 * replacing what stood there; after a failure nothing new stays and a file
 * under that name is left as it was. A device, FIFO or terminal is written in
 * place. */
KOLPACK_API uint16_t KOLPACK_CALL LZSSPACKFILE(const char* input, const char* output);

/* Restores the compressed file `input` into the file `output`. */
KOLPACK_API uint16_t KOLPACK_CALL LZSSUNPACKFILE(const char* input, const char* output);

/* Called when the library is unloaded; does nothing and returns 1. */
KOLPACK_API uint16_t KOLPACK_CALL WEP(uint16_t exit_type);

#ifdef __cplusplus
}
#endif

#endif /* KOLPACK_KOLPACK_H */
