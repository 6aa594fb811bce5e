#include "platform/file_io.h"

namespace ts188 {

std::FILE* OpenForReading(const char* path) {
    if (!path) return nullptr;
    return std::fopen(path, "rb");
}

void SetStreamBuffer(std::FILE* file, size_t size) { std::setvbuf(file, nullptr, _IOFBF, size); }

void SetStreamBuffer(std::FILE* file, char* buffer, size_t size) {
    std::setvbuf(file, buffer, _IOFBF, size);
}

#if defined(_WIN32)
// mingw-w64 implements _fseeki64 for msvcrt.dll through fsetpos, which under
// Wine leaves the end-of-file flag set: a read after seeking back from the end
// would see none of the file. A successful seek clears it, as it should.
namespace {
bool Seek64(std::FILE* file, int64_t offset, int origin) {
    if (_fseeki64(file, offset, origin) != 0) return false;
    std::clearerr(file);
    return true;
}
}  // namespace
#endif

bool SeekTo(std::FILE* file, int64_t offset) {
#if defined(_WIN32)
    return Seek64(file, offset, SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool SeekToEnd(std::FILE* file) {
#if defined(_WIN32)
    return Seek64(file, 0, SEEK_END);
#else
    return fseeko(file, 0, SEEK_END) == 0;
#endif
}

int64_t Tell(std::FILE* file) {
#if defined(_WIN32)
    return _ftelli64(file);
#else
    return static_cast<int64_t>(ftello(file));
#endif
}

size_t ReadUnlocked(void* buffer, size_t size, std::FILE* file) {
#if defined(_WIN32) && (defined(_MSC_VER) || defined(_UCRT) || __MSVCRT_VERSION__ >= 0x800)
    return _fread_nolock(buffer, 1, size, file);
#elif defined(__GLIBC__)
    return fread_unlocked(buffer, 1, size, file);
#else
    return std::fread(buffer, 1, size, file);
#endif
}

bool AtEnd(std::FILE* file) { return std::feof(file) != 0; }

}  // namespace ts188
