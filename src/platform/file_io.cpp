#include "platform/file_io.h"

#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <string>
#else
#include <unistd.h>
#endif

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

void LockStream(std::FILE* file) {
#if defined(_WIN32)
    _lock_file(file);
#else
    flockfile(file);
#endif
}

void UnlockStream(std::FILE* file) {
#if defined(_WIN32)
    _unlock_file(file);
#else
    funlockfile(file);
#endif
}

namespace {

int64_t FileLength(std::FILE* file) {
#if defined(_WIN32)
    return _filelengthi64(_fileno(file));
#else
    struct stat st;
    if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
#endif
}

bool CutTo(std::FILE* file, int64_t length) {
#if defined(_WIN32)
    return _chsize_s(_fileno(file), length) == 0;
#else
    return ::ftruncate(::fileno(file), static_cast<off_t>(length)) == 0;
#endif
}

}  // namespace

bool TrimToWholeRecords(std::FILE* file, size_t unit) {
    // A failed write leaves the stream's buffer emptied or holding bytes that
    // may fail again; either way what counts is the file's length.
    std::fflush(file);
    std::clearerr(file);
    const int64_t length = FileLength(file);
    if (length < 0) return false;
    const int64_t whole = length - length % static_cast<int64_t>(unit);
    const bool cut = whole == length || CutTo(file, whole);
    const bool positioned = SeekToEnd(file);
    std::clearerr(file);
    return cut && positioned;
}

bool PathExists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

namespace {

bool WriteWhole(const char* path, const char* mode, const void* data, size_t size) {
    std::FILE* f = std::fopen(path, mode);
    if (!f) return false;
    bool ok = std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
    // A rewrite in place of a longer text leaves no tail behind.
    if (ok && mode[0] == 'r') ok = CutTo(f, static_cast<int64_t>(size));
    return (std::fclose(f) == 0) && ok;
}

bool RenameOver(const char* from, const char* to) {
#if defined(_WIN32)
    // The paths are in the code page that fopen takes them in.
    const auto wide = [](const char* text) {
        const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
        std::wstring out(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
        if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
        return out;
    };
    const std::wstring source = wide(from), target = wide(to);
    // A reader (a web server) holds the playlist open only for a moment;
    // while it does, the replacement may be refused. A few short retries
    // spare the in-place rewrite that such a reader could catch half-done.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (MoveFileExW(source.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
            return true;
        Sleep(1);
    }
    return false;
#else
    return std::rename(from, to) == 0;
#endif
}

}  // namespace

bool ReplaceFileContents(const char* path, const char* tempPath, const void* data, size_t size) {
    if (!WriteWhole(tempPath, "wb", data, size)) {
        std::remove(tempPath);
        return false;
    }
    if (RenameOver(tempPath, path)) return true;
    std::remove(tempPath);
    // The rename was refused: on Windows, the file is held open by a reader
    // that shares no deletion. Rewritten in place, a reader may catch it
    // half-written; better than a stale file.
    return WriteWhole(path, PathExists(path) ? "r+b" : "wb", data, size);
}

}  // namespace ts188
