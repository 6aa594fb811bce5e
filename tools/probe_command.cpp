// ts188 probe: the two one-call questions about a stream file.
#include <cstdio>
#include <string>

#include "arg_parser.h"
#include "command_registry.h"
#include "ts188.h"

namespace ts188cli {
namespace {

constexpr const char* kUsage = "probe FILE";

// Asks both questions independently and reports each by itself: one that fails prints "unknown"
// and the command still returns 0. Only when both fail is the file called unreadable, with status
// 1.
int RunProbe(int argc, char** argv) {
    std::string file;
    ArgParser args("probe");
    args.Positional("FILE", &file,
                    "prints whether FILE carries stereoscopic (multiview) H.264 video and "
                    "whether its first twenty video samples come in pairs of equal times");
    // A status here ends the command at once; `file` is used only when there is none.
    if (const auto status = args.ParseOrAnswer(argc, argv)) return *status;
    const char* path = file.c_str();
    int stereo = 0;
    // The return value tells whether the question could be answered, negative meaning not; the
    // answer itself comes back through the pointer.
    const long stereoResult = TsIs3D(path, &stereo);
    int interleaved = 0;
    const long interleaveResult = TsIsInterleave(path, &interleaved);
    if (stereoResult < 0 && interleaveResult < 0) {
        std::fprintf(stderr, "ts188 probe: cannot read '%s' as a transport stream\n", path);
        return 1;
    }
    std::printf("stereoscopic: %s\n", stereoResult < 0
                                          ? "unknown (the file is cut short or has a broken packet)"
                                      : stereo ? "yes"
                                               : "no");
    std::printf("interleaved: %s\n", interleaveResult < 0
                                         ? "unknown (fewer than 20 video samples, or unreadable)"
                                     : interleaved ? "yes"
                                                   : "no");
    return 0;
}

// Constructed at program start, which hands over the name, the usage line and the function;
// nothing else here refers to RunProbe.
const RegisterCommand registered({"probe", kUsage, RunProbe});

}  // namespace
}  // namespace ts188cli
