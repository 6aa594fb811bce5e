// The conventions of the ts188 command: help on standard output with status
// 0, usage errors on standard error with status 2, --version, help text in
// 80 columns that lists the exit statuses, and "-" for standard input.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_support.h"
#include "ts188.h"

namespace {

using ts188test::Clip;
using ts188test::CommandResult;
using ts188test::TempDir;

// args is pasted straight after the quoted program path, so it has to be empty or begin with a
// space. The shell splits it, which means paths inside it need their own quotes.
CommandResult Cli(const std::string& args, const TempDir& dir) {
    return ts188test::RunCommand("\"" + std::string(TS188_CLI_PATH) + "\"" + args,
                                 dir.File("stderr.txt"));
}

// getline drops the newline and yields no extra entry for a final one: "a\nb\n" gives two lines.
// Empty text gives none, so a caller has to rule that out before reading lines[0].
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(CliConventions, StatusStreamAndFirstLine) {
#if defined(_WIN32)
    GTEST_SKIP() << "runs the command through a POSIX shell";
#endif
    enum Stream { kOut, kErr };
    // Errors found before a command takes over start with "ts188:", while those a command reports
    // about its own arguments carry its name, as in "ts188 mux:".
    const struct {
        std::string args;
        int status;
        Stream stream;  // where the text goes; the other stream stays empty
        std::string first;  // the start of the first line
    } cases[] = {
        {" --help", 0, kOut, "usage: ts188 COMMAND [ARGUMENTS]"},
        {" -h", 0, kOut, "usage: ts188 COMMAND [ARGUMENTS]"},
        {" help", 0, kOut, "usage: ts188 COMMAND [ARGUMENTS]"},
        {" --version", 0, kOut, std::string("ts188 ") + TS188_VERSION},
        {" help mux", 0, kOut, "usage: ts188 mux [--video FILE]"},
        {" mux --help", 0, kOut, "usage: ts188 mux [--video FILE]"},
        {" mux --fast -h", 0, kOut, "usage: ts188 mux [--video FILE]"},
        {" help cut", 0, kOut, "usage: ts188 cut SRC DST"},
        {" cut --help", 0, kOut, "usage: ts188 cut SRC DST"},
        {" help probe", 0, kOut, "usage: ts188 probe FILE"},
        {" probe --help", 0, kOut, "usage: ts188 probe FILE"},
        {" help info", 0, kOut, "usage: ts188 info FILE"},
        {" info --help", 0, kOut, "usage: ts188 info FILE"},
        {"", 2, kErr, "ts188: give a command"},
        {" frobnicate", 2, kErr, "ts188: unknown command 'frobnicate'"},
        {" --frobnicate", 2, kErr, "ts188: unknown command '--frobnicate'"},
        {" help frobnicate", 2, kErr, "ts188: no command 'frobnicate'"},
        {" help mux cut", 2, kErr, "ts188: help takes one command"},
        {" --version 2", 2, kErr, "ts188: --version takes no arguments"},
        {" mux --bogus", 2, kErr, "ts188 mux: unknown option --bogus"},
        {" mux --record x.ts", 2, kErr, "ts188 mux: give --video, --audio or both"},
        {" mux --video - --audio - --record x.ts", 2, kErr,
         "ts188 mux: only one of --video and --audio can be -"},
        {" mux --video - --loop --duration 2 --record x.ts", 2, kErr,
         "ts188 mux: --loop reads its inputs again"},
        {" probe", 2, kErr, "ts188 probe: FILE is required"},
        {" probe a.ts b.ts", 2, kErr, "ts188 probe: unexpected argument 'b.ts'"},
        {" cut --from 1 --to 2", 2, kErr, "ts188 cut: give SRC and DST"},
        {" cut a.ts b.ts --from 1", 2, kErr, "ts188 cut: give --from and --to"},
        {" info", 2, kErr, "ts188 info: no FILE given"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE("ts188" + c.args);
        const CommandResult r = Cli(c.args, dir);
        EXPECT_EQ(r.status, c.status);
        // Picks the stream that should carry the text. The other one is compared with an empty
        // string, so help leaking to standard error, or an error to standard output, fails the
        // case.
        const std::string& text = c.stream == kOut ? r.out : r.err;
        const std::string& other = c.stream == kOut ? r.err : r.out;
        EXPECT_EQ(other, "");
        // Fatal, because back() and lines[0] below are undefined on empty text.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        const std::vector<std::string> lines = Lines(text);
        // Compares only the first c.first.size() characters, so a case may give just the start of
        // a line. A line shorter than that compares unequal and fails without throwing.
        EXPECT_EQ(lines[0].compare(0, c.first.size(), c.first), 0) << lines[0];
        // The length excludes the newline and counts bytes: 80 passes and 81 fails.
        for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;
        // Help, and the usage that follows an error, list the exit statuses;
        // the version is one line.
        if (c.args == " --version") {
            EXPECT_EQ(lines.size(), 1u);
        } else {
            EXPECT_NE(text.find("exit status:\n  0    success\n  1    failure"), std::string::npos)
                << text;
            // Searched for separately from the block above, so the failure line may carry more
            // text or be followed by others before status 2.
            EXPECT_NE(text.find("\n  2    usage error"), std::string::npos) << text;
        }
    }
}

// Every sample of a recording as the reader returns it: video or audio, time,
// key flag and bytes.
using Sample = std::tuple<bool, double, int, std::string>;

// Lists the video samples first and then the audio ones, each in index order, so two recordings
// compare equal only if both tracks match sample for sample. A file that can't be opened gives an
// empty list, which a caller has to tell apart from a match.
std::vector<Sample> Samples(const std::string& path) {
    std::vector<Sample> samples;
    void* reader = nullptr;
    if (TsReadCreate(path.c_str(), &reader) < 0) return samples;
    double duration = 0;
    unsigned long counts[2] = {0, 0};
    // counts[0] receives the number of video samples and counts[1] the number of audio samples;
    // the loop below picks its bound by the same order.
    TsReadGetProperty(reader, &duration, &counts[0], &counts[1]);
    for (int video = 1; video >= 0; --video) {
        for (unsigned long i = 0; i < counts[video ? 0 : 1]; ++i) {
            unsigned long size = 0;
            double time = 0;
            int key = 0;
            std::string bytes;
            if (video) {
                // Called twice per sample: first without a buffer to learn the size, then again
                // once bytes has been resized to hold it. Skipping the resize would let the second
                // call write past the string.
                TsReadGetVideoSample(reader, i, nullptr, &size, nullptr, nullptr);
                bytes.resize(size);
                TsReadGetVideoSample(reader, i, reinterpret_cast<unsigned char*>(bytes.data()),
                                     &size, &time, &key);
            } else {
                // Audio samples have no key flag, so key keeps its 0 and the tuples stay
                // comparable.
                TsReadGetAudioSample(reader, i, nullptr, &size, nullptr);
                bytes.resize(size);
                TsReadGetAudioSample(reader, i, reinterpret_cast<unsigned char*>(bytes.data()),
                                     &size, &time);
            }
            samples.emplace_back(video == 1, time, key, bytes);
        }
    }
    // By now the sample bytes have been copied into the strings, so nothing in the result depends
    // on the reader.
    TsReadDestroy(reader);
    return samples;
}

// An encoder piping into `--video -` (or `--audio -`) gives the recording
// that the file gives: the same frames with the same times and key flags,
// and, since a --fast run's clock follows the media time, the same bytes.
TEST(CliConventions, StandardInputThroughAPipe) {
#if defined(_WIN32)
    GTEST_SKIP() << "runs the command through a POSIX shell";
#endif
    TempDir dir;
    const std::string video = Clip("clip_h264.h264"), audio = Clip("clip_aac.adts");
    // The reference run reads both inputs from files; the piped runs below are measured against
    // its recording and its summary line.
    const CommandResult fromFiles =
        Cli(" mux --fast --video '" + video + "' --audio '" + audio + "' --record '" +
                dir.File("files.ts") + "'",
            dir);
    ASSERT_EQ(fromFiles.status, 0) << fromFiles.err;
    const std::vector<Sample> expected = Samples(dir.File("files.ts"));
    // Guards the comparisons below: had the recording failed to open, expected would be empty and
    // would equal another failed read. The sum is 100 video frames and 189 audio frames, 289
    // samples.
    ASSERT_EQ(expected.size(), 100u + 189u);

    // piped is the file sent through standard input, and options names that input as - while the
    // other one still comes from disk.
    const struct {
        const char* name;
        std::string piped, options;
    } cases[] = {
        {"video", video, " --video - --audio '" + audio + "'"},
        {"audio", audio, " --video '" + video + "' --audio -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.File(std::string(c.name) + ".ts");
        // Cli puts the program first on the line, so the pipeline is spelled out here. A shell
        // pipeline returns the status of its last command, so piped.status is that of ts188 and
        // not of cat.
        const CommandResult piped = ts188test::RunCommand(
            "cat '" + c.piped + "' | \"" + TS188_CLI_PATH + "\" mux --fast" + c.options +
                " --record '" + out + "'",
            dir.File("stderr.txt"));
        ASSERT_EQ(piped.status, 0) << piped.err;
        // "100 video frames, 189 audio frames, 138106 bytes in, ..."
        const auto framesAndBytesIn = [](const std::string& s) { return s.substr(0, s.find(" in,")); };
        // Cuts both summaries before " in,", leaving the frame counts and the input bytes. If the
        // marker is absent, find gives npos and the whole text is compared.
        EXPECT_EQ(framesAndBytesIn(piped.out), framesAndBytesIn(fromFiles.out));
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print the raw sample bytes.
        EXPECT_TRUE(Samples(out) == expected);
        // Stricter than the sample comparison: the container bytes around the samples have to
        // match too.
        EXPECT_TRUE(ts188test::ReadFile(out) == ts188test::ReadFile(dir.File("files.ts")));
    }
}

}  // namespace
