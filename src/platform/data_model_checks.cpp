// The interface's values are 32-bit whatever the data model: on Windows
// (LLP64) `long` and `unsigned long` are those 32-bit types themselves, on
// 64-bit Linux (LP64) they are wider and the frames check that values fit.
#include <climits>

#include "ts188.h"

static_assert(sizeof(int) == 4, "int is the interface's 32-bit flag and result type");
static_assert(sizeof(long) >= 4 && sizeof(unsigned long) >= 4, "long holds 32-bit results");
static_assert(sizeof(CODECTYPE) == sizeof(int) && sizeof(AUDIOCODECTYPE) == sizeof(int),
              "the codec enumerations pass as 32-bit integers");
static_assert(TS188_E_POINTER < 0 && TS188_E_FAIL < 0, "failures are negative longs");

#if defined(_WIN32)
static_assert(sizeof(long) == 4 && sizeof(unsigned long) == 4 && ULONG_MAX == 0xFFFFFFFFul,
              "Windows builds are LLP64: long is exactly the interface's 32 bits");
static_assert(static_cast<unsigned long>(TS188_E_POINTER) == 0x80004003ul &&
                  static_cast<unsigned long>(TS188_E_FAIL) == 0x80004005ul,
              "result codes are the 32-bit values themselves");
#if defined(_WIN64)
static_assert(sizeof(void*) == 8, "the DLL is 64-bit");
#endif
#endif
