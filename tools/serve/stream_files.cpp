/*
 * Decides which file names belong to the stream and finds the newest segment a playlist lists.
 * Requested names and playlist lines go through the same number parser, so the two results can be
 * compared directly.
 */
#include "stream_files.h"

#include <cctype>
#include <sstream>

namespace ts188cli {
namespace {

// The number of "<stem>N.ts" (digits only, no leading zero, fits), or -1.
int64_t SegmentNumber(const std::string& name, const std::string& stem) {
    const std::string ext = ".ts";
    // Requiring a longer name leaves room for at least one digit and keeps stem and extension from
    // overlapping.
    if (name.size() <= stem.size() + ext.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return -1;
    const std::string digits = name.substr(stem.size(), name.size() - stem.size() - ext.size());
    // Eighteen digits fit an int64_t, and refusing "live07.ts" leaves one spelling per number.
    if (digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return -1;
    int64_t n = 0;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

StreamFile ClassifyStreamFile(const StreamFiles& files, const std::string& name, uint64_t& number) {
    // The leading dot rules out "." and "..", the slash any path into another folder.
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) return StreamFile::kNone;
    if (name == files.playlist) return StreamFile::kPlaylist;
    if (!files.fixedPlaylist.empty() && name == files.fixedPlaylist) return StreamFile::kFixedPlaylist;
    if (files.singleFile) return name == files.stem + ".ts" ? StreamFile::kSingleFile : StreamFile::kNone;
    const int64_t n = SegmentNumber(name, files.stem);
    if (n < 0) return StreamFile::kNone;
    number = static_cast<uint64_t>(n);
    return StreamFile::kSegment;
}

int64_t NewestListedSegment(const std::string& playlistText, const std::string& stem) {
    std::istringstream in(playlistText);
    int64_t newest = -1;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // "/cam/live12.ts" with the stem "live" gives 12; without a slash, npos + 1 wraps to 0 and
        // the whole line is taken.
        const int64_t n = SegmentNumber(line.substr(line.rfind('/') + 1), stem);
        if (n > newest) newest = n;
    }
    return newest;
}

}  // namespace ts188cli
