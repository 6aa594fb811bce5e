// ts188 cut on sources it refuses: the line says why, and no empty output
// file is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/test_support.h"
#include "support/ts_builder.h"

namespace {

using namespace tsbuild;
using ts188test::CommandResult;
using ts188test::FileExists;
using ts188test::TempDir;

// Writes to out.ts in dir, so a leftover from one call would be seen by the next. Times are passed
// with three decimals: 1.1 becomes 1.100.
CommandResult Cut(const TempDir& dir, const std::string& src, double from, double to) {
    char times[64];
    std::snprintf(times, sizeof times, " --from %.3f --to %.3f", from, to);
    return ts188test::RunCommand("\"" + std::string(TS188_CLI_PATH) + "\" cut \"" + src + "\" \"" +
                                     dir.File("out.ts") + "\"" + times,
                                 dir.File("stderr.txt"));
}

TEST(CutCommand, RefusalsSayWhyAndLeaveNoFile) {
    TsBuilder once;
    // Frames 0, 10, 20 and 30 are flagged true and preceded by Group(), giving 40 frames in four
    // runs of ten.
    for (int i = 0; i < 40; ++i) {
        if (i % 10 == 0) once.Group();
        once.Audio(i);
        once.Frame(i, i % 10 == 0);
    }
    // Appending the same bytes again makes the times start over after frames 0 to 39, so the jump
    // is reported at video sample 40.
    TsBuilder joined = once;
    joined.Add(once.bytes);
    TempDir dir;
    struct Case {
        const char* name;
        const TsBuilder& ts;
        double from, to;
        std::string says;
    } cases[] = {
        {"joined", joined, 1.1, 1.3,
         "times jump back at 2.6 s (video sample 40): this recording was joined from pieces; "
         "cut each piece"},
        {"no frame", once, 12.0, 13.0, "no frame between 12.0 s and 13.0 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.ts.Write(dir.File("src.ts"));
        const CommandResult r = Cut(dir, dir.File("src.ts"), c.from, c.to);
        // Status 1 marks a failure while working on the source; 2 is kept for usage errors.
        EXPECT_EQ(r.status, 1);
        std::string err = r.err;  // a Windows console ends its lines in \r\n
        err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
        EXPECT_EQ(err, "ts188 cut: " + c.says + "\n");
        EXPECT_FALSE(FileExists(dir.File("out.ts")));
    }
    // A cut that can be made still is.
    const CommandResult made = Cut(dir, dir.File("src.ts"), 1.1, 1.3);
    // src.ts still holds the last case's stream, once, so the case order matters. The range is the
    // one refused for joined, which shows that the refusal came from the source and not from the
    // times.
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(FileExists(dir.File("out.ts")));
}

}  // namespace
