// What --publish does at each segment event of the muxer: for every origin,
// the finished segment, then the playlists as they are at that moment (so
// they list nothing the origin hasn't been sent before), then the removal
// of the segments that the muxer has deleted since. Called on the muxer's
// clock thread: it only reads a small playlist and queues.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "publish_queue.h"

namespace ts188cli {

class SegmentPublisher {
  public:
    struct Origin {
        std::string url;  // for the report
        std::unique_ptr<PublishQueue> queue;
    };
    // `fixedPlaylist`: the one-entry playlist's path, sent along, or "".
    SegmentPublisher(std::vector<Origin> origins, std::string fixedPlaylist);

    void OnSegment(const std::string& segmentPath, const std::string& playlistPath);

    // Waits up to `seconds` for every queue; the lines to report (one per
    // origin and kind of failure, one for what was never sent) and whether
    // everything reached every origin.
    bool Finish(double seconds, std::vector<std::string>& report);

  private:
    std::vector<Origin> origins_;
    std::string fixedPlaylist_;
    // Sent segments still on disk: (name, path), oldest first.
    std::vector<std::pair<std::string, std::string>> live_;
};

}  // namespace ts188cli
