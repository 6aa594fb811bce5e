// ts188 probe: the two one-call questions about a stream file.
#include <cstdio>
#include <string>

#include "arg_parser.h"
#include "command_registry.h"
#include "ts188.h"

namespace ts188cli {
namespace {

// Puts two yes/no questions about one file to the library and prints one line for each. A negative
// result code means that the library gave no answer. When both calls fail, the command writes an
// error and returns 1; when just one fails, that line reads unknown, with a reason found by
// opening the file again through the reader.
constexpr const char* kUsage = "probe FILE";

// Why a probe had no answer, told from what the reader makes of the file.
std::string WhyUnknown(const char* path, bool interleave) {
    void* h = nullptr;
    if (TsReadCreate(path, &h) != 0) return "the file can't be read as a transport stream";
    double duration = 0;
    unsigned long video = 0, audio = 0;
    TsReadGetProperty(h, &duration, &video, &audio);
    TsReadDestroy(h);
    // The order of the tests matters: a file without video would also pass the test for fewer than
    // 20 samples and get the vaguer reason.
    if (video == 0) return "no video samples: no video stream that the reader indexes";
    if (interleave && video < 20)
        return "fewer than 20 video samples (" + std::to_string(video) + ")";
    return interleave ? "the video samples can't be read"
                      : "the file is cut short or has a broken packet";
}

int RunProbe(int argc, char** argv) {
    std::string file;
    ArgParser args("probe");
    args.Positional("FILE", &file,
                    "prints whether FILE carries stereoscopic (multiview) H.264 video and "
                    "whether its first twenty video samples come in pairs of equal times");
    if (const auto status = args.ParseOrAnswer(argc, argv)) return *status;
    const char* path = file.c_str();
    int stereo = 0;
    const long stereoResult = TsIs3D(path, &stereo);
    int interleaved = 0;
    const long interleaveResult = TsIsInterleave(path, &interleaved);
    if (stereoResult < 0 && interleaveResult < 0) {
        std::fprintf(stderr, "ts188 probe: cannot read '%s' as a transport stream\n", path);
        return 1;
    }
    // The result code is tested before the flag, because after a failed call a flag still at its
    // initial 0 would print as a plain no.
    const auto answer = [&](bool interleave, long result, int yes) {
        return result < 0 ? "unknown (" + WhyUnknown(path, interleave) + ")"
                          : std::string(yes ? "yes" : "no");
    };
    std::printf("stereoscopic: %s\n", answer(false, stereoResult, stereo).c_str());
    std::printf("interleaved: %s\n", answer(true, interleaveResult, interleaved).c_str());
    return 0;
}

const RegisterCommand registered({"probe", kUsage, RunProbe});

}  // namespace
}  // namespace ts188cli
