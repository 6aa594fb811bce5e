// ts188 cut: copies the packets between two times of a stream file, from the
// table group before a key frame, into a new file.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arg_parser.h"
#include "command_registry.h"
#include "ts188.h"

namespace ts188cli {
namespace {

// Splits off the two file names, parses the time range, and lets the library's editor write the
// cut. The editor handle goes through create, set interval, transform, error text and destroy in
// that order, because the error text has to be fetched while the handle exists. Success needs both
// the transform and the destroy to succeed; a failure of either returns 1. The static object at
// the end adds the command to the table during static initialization.
constexpr const char* kUsage = "cut SRC DST --from SECONDS --to SECONDS";

// Where long has 64 bits, a negative result would print 16 digits; the mask keeps the low 32 bits,
// so -1 gives 0xFFFFFFFF. That is 10 characters and a terminator, within the 16 of text.
std::string ResultText(long result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result) & 0xFFFFFFFFul);
    return text;
}

// The size of a file; -1 when it can't be read.
long long FileBytes(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    long long bytes = -1;
    if (f && std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
    if (f) std::fclose(f);
    return bytes;
}

// SRC and DST come first; the rest are options.
bool SplitPositionals(int argc, char** argv, std::vector<std::string>& positionals,
                      std::vector<char*>& options) {
    // The options keep the shape of an argv, with the subcommand's name first, as the parser gets
    // them in place of the real one.
    options.push_back(argv[0]);
    int i = 1;
    for (; i < argc && positionals.size() < 2; ++i) {
        const std::string arg = argv[i];
        // The first argument with a dash ends the file names: in "a.ts --from 1 b.ts" only a.ts is
        // a positional, and b.ts goes to the parser with the options.
        if (arg.compare(0, 1, "-") == 0) break;
        positionals.push_back(arg);
    }
    for (; i < argc; ++i) options.push_back(argv[i]);
    return positionals.size() == 2;
}

int RunCut(int argc, char** argv) {
    double from = 0.0, to = 0.0;
    ArgParser args("cut SRC DST");
    args.Number("from", "SECONDS", &from, -1e9, 1e9,
                "start: the key frame at or before it, with its tables (stream time)");
    args.Number("to", "SECONDS", &to, -1e9, 1e9,
                "end: the first video and audio frames at or after it are left out");
    std::vector<std::string> files;
    std::vector<char*> options;
    const bool complete = SplitPositionals(argc, argv, files, options);
    // Missing file names are reported only after parsing, so that --help is answered without them.
    if (const auto status = args.ParseOrAnswer(static_cast<int>(options.size()), options.data()))
        return *status;
    if (!complete) return args.UsageError("give SRC and DST");
    // Zero and negative times are valid, so the values themselves can't show that an option was
    // left out.
    if (!args.Given("from") || !args.Given("to")) return args.UsageError("give --from and --to");
    const std::string& src = files[0];
    const std::string& dst = files[1];
    void* editor = nullptr;
    long r = TsEditCreate(src.c_str(), dst.c_str(), &editor);
    if (r < 0) {
        std::fprintf(stderr,
                     "ts188 cut: cannot read '%s' as a transport stream or create '%s' "
                     "(TsEditCreate %s)\n",
                     src.c_str(), dst.c_str(), ResultText(r).c_str());
        return 1;
    }
    r = TsEditSetInterval(editor, from, to, 0.0, 0.0);
    // Runs only when the interval was accepted; a failure of either step ends up in transformed.
    if (r >= 0) r = TsEditTransform(editor);
    const long transformed = r;
    char why[256] = "";
    if (transformed < 0) TsEditGetError(editor, why, sizeof why);
    const long destroyed = TsEditDestroy(editor);
    if (transformed < 0) {
        // A refused cut wrote nothing: no empty file is left behind.
        const bool empty = FileBytes(dst) == 0;
        if (empty) std::remove(dst.c_str());
        // The joined string is a temporary that lives until the end of this statement, long enough
        // for fprintf to read it.
        std::fprintf(stderr, "ts188 cut: %s%s\n", why[0] ? why : "the cut failed",
                     empty ? "" : ("; '" + dst + "' is incomplete").c_str());
        return 1;
    }
    if (destroyed < 0) {
        std::fprintf(stderr, "ts188 cut: cannot complete '%s' (TsEditDestroy %s)\n", dst.c_str(),
                     ResultText(destroyed).c_str());
        return 1;
    }
    const long long bytes = FileBytes(dst);
    // A packet has 188 bytes, so 1880 bytes print as 10 packets. The times are the ones asked for,
    // not those of the frames where the cut fell.
    std::printf("%s: %lld packets (%lld bytes) from %s, %.3f s to %.3f s\n", dst.c_str(),
                bytes < 0 ? 0 : bytes / 188, bytes < 0 ? 0 : bytes, src.c_str(), from, to);
    return 0;
}

const RegisterCommand registered({"cut", kUsage, RunCut});

}  // namespace
}  // namespace ts188cli
