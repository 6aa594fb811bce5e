/*
 * Finds out which output is failing by writing one byte to a probe file in the recording's folder,
 * then in the HLS folder, and removing it again.
 */
#include "hls_failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ts188cli {
namespace {

// Whether a file can be created and written in `dir`; `why` says what
// stopped it.
bool FolderTakesWrites(const std::filesystem::path& dir, std::string& why) {
    const std::filesystem::path probe = dir / ".ts188-write-check";
    // Cleared so that an older error isn't given as the reason.
    errno = 0;
    std::FILE* f = std::fopen(probe.string().c_str(), "wb");
    bool ok = f && std::fputc(0, f) != EOF;
    // The byte may sit in stdio's buffer until fclose, so a full disk may show up only here, after
    // fputc succeeded.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) why = errno ? std::strerror(errno) : "write failed";
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return ok;
}

}  // namespace

std::string HlsFailureKind(const std::string& record, const std::string& hlsDir) {
    namespace fs = std::filesystem;
    std::string why;
    if (!record.empty()) {
        std::error_code ec;
        fs::path dir = fs::absolute(record, ec).parent_path();
        const fs::space_info space = fs::space(dir, ec);
        if (ec || space.available == 0 || !FolderTakesWrites(dir, why)) return "";
    }
    if (!FolderTakesWrites(hlsDir, why)) {
        return "cannot write into the HLS folder '" + hlsDir + "': " + why;
    }
    return "a segment or playlist could not be written";
}

}  // namespace ts188cli
