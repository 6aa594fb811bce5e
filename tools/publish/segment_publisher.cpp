/*
 * Turns each finished segment into queued requests for every origin: the segment, the playlists,
 * then deletions for listed segments no longer on disk. Each origin gets a hard link of its own,
 * which its queue removes after use, so no origin depends on another's progress. One list of live
 * segments serves all origins, and Finish ends the queues and gathers their failures.
 */
#include "segment_publisher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <iterator>

namespace ts188cli {
namespace {

constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

SegmentPublisher::SegmentPublisher(std::vector<Origin> origins, std::string fixedPlaylist)
    : origins_(std::move(origins)), fixedPlaylist_(std::move(fixedPlaylist)) {}

void SegmentPublisher::OnSegment(const std::string& segmentPath, const std::string& playlistPath) {
    const std::string name = BaseName(segmentPath);
    std::string playlist, fixed;
    // Read once, before the loop, so that every origin is sent the same text. A playlist that
    // can't be read is left out, while the segment still goes.
    const bool havePlaylist = ReadText(playlistPath, playlist);
    const bool haveFixed = !fixedPlaylist_.empty() && ReadText(fixedPlaylist_, fixed);
    for (size_t i = 0; i < origins_.size(); ++i) {
        Origin& o = origins_[i];
        // A link of the segment's own for each origin, so that the muxer
        // may remove the segment while an upload still waits for its turn.
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path spool = fs::path(segmentPath).parent_path() / ".ts188-publish" / std::to_string(i);
        fs::create_directories(spool, ec);
        const fs::path link = spool / name;
        // create_hard_link fails when the name is taken, so a leftover link goes first. The next
        // call sets ec anew, so the test below sees only whether the link was made.
        fs::remove(link, ec);
        fs::create_hard_link(segmentPath, link, ec);
        if (ec) {
            // Without a link the muxer's own file is queued, and without removeAfter, since it
            // isn't the queue's to remove.
            o.queue->PutFile(segmentPath, name, "video/mp2t");
        } else {
            o.queue->PutFile(link.string(), name, "video/mp2t", true);
        }
        if (havePlaylist) o.queue->PutText(BaseName(playlistPath), playlist, kPlaylistType);
        if (haveFixed) o.queue->PutText(BaseName(fixedPlaylist_), fixed, kPlaylistType);
    }
    live_.emplace_back(name, segmentPath);
    for (auto it = live_.begin(); it != live_.end();) {
        // The muxer doesn't report its deletions; they are found by looking at the disk at each
        // segment.
        if (Exists(it->second)) {
            ++it;
            continue;
        }
        for (Origin& o : origins_) o.queue->Delete(it->first);
        it = live_.erase(it);
    }
}

bool SegmentPublisher::Finish(double seconds, std::vector<std::string>& report) {
    bool complete = true;
    for (Origin& o : origins_) {
        const uint64_t left = o.queue->Finish(seconds);
        // Failures are listed even when nothing is left over: only left decides the result.
        for (const auto& [kind, count] : o.queue->failures().Kinds()) {
            report.push_back("publishing to " + o.url + ": " + kind + " (" + std::to_string(count) +
                             (count == 1 ? " time)" : " times)"));
        }
        if (left > 0) {
            complete = false;
            report.push_back("publishing to " + o.url + ": " + std::to_string(left) +
                             " uploads never reached the origin");
        }
    }
    return complete;
}

}  // namespace ts188cli
