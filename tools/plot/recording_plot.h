// `ts188 info FILE --plot OUT.svg`: a picture of a recording. One row per
// stream with its bitrate per second, key frames marked under the video row,
// gaps shaded and time jumps drawn as lines, along an axis in seconds. A plain
// SVG without script, so that any browser or image viewer shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ts188cli {

struct PlotSample {
    double time = 0.0;  // seconds, as the reader gives it (the PES time stamp)
    uint64_t size = 0;  // elementary stream bytes
    bool key = false;
};

struct RecordingSamples {
    std::string name;       // shown in the title
    double duration = 0.0;  // the reader's duration
    std::vector<PlotSample> video, audio;
};

// Where a stream's time runs on unevenly, found from its samples in order.
struct TimeBreak {
    enum class Kind { kGap, kJump };
    Kind kind = Kind::kGap;
    double at = 0.0;     // on the plot's axis: where the break starts
    double width = 0.0;  // on the axis: a gap's length; 0 for a jump
    double step = 0.0;   // the step of the stream's own time across the break
};

// One stream laid out on the plot's axis: seconds from the recording's first
// sample, a jump in the stream's time taken out so that what follows it joins
// on at the usual frame distance.
struct StreamLayout {
    std::vector<double> axisTimes;  // one per sample
    std::vector<TimeBreak> breaks;
    double frameInterval = 0.0;  // the usual distance of two samples
};

// A step forward longer than this many usual frame distances (and than
// kMinGapSeconds) is a gap; one backward or longer than kJumpSeconds is a jump.
constexpr double kGapFrames = 3.0;
constexpr double kMinGapSeconds = 0.2;
constexpr double kJumpSeconds = 10.0;

// `origin`: the stream time that is 0 on the axis.
StreamLayout LayOutStream(const std::vector<PlotSample>& samples, double origin);

// The picture. Deterministic: the same samples give the same bytes.
std::string RecordingPlotSvg(const RecordingSamples& recording);

// The reader calls the plot reads through. Given by the caller, so that this
// file needs only their declarations and the caller links the library.
struct ReaderCalls {
    long (*property)(void*, double*, unsigned long*, unsigned long*);
    long (*video)(void*, unsigned long, unsigned char*, unsigned long*, double*, int*);
    long (*audio)(void*, unsigned long, unsigned char*, unsigned long*, double*);
};

// Reads the sizes, times and key flags of every sample of an open reader
// (waiting, as long as it moves on, for a background index to reach them),
// draws them and writes `outPath`. Says what failed on standard error.
bool WriteRecordingPlot(void* reader, const ReaderCalls& calls, const std::string& name,
                        const std::string& outPath);

}  // namespace ts188cli
