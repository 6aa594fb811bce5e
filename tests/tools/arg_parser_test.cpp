/*
 * Exercises a command-line parser by registering options bound to local variables, parsing a word
 * list and checking the outcome, the bound values, the error text and the usage line. A shared
 * helper builds a demo command with one option of each kind and copies the results into a plain
 * struct, so they outlive the parser. The positional test builds its own parser instead, since it
 * needs a bare argument rather than a required option. Registration has to come before parsing,
 * because the parser stores values through the pointers it was given.
 */
#include "tools/commands/arg_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ts188cli {
namespace {

// The initial values double as the option defaults: a field whose option is absent from the words
// keeps what is set here.
struct Parsed {
    std::string file, codec;
    bool fast = false, hidden = false;
    double fps = 25.0;
    ArgParser::Outcome outcome;
    std::string error;
    std::string usage;
};

// Takes the words by value because argv needs writable, null-terminated buffers that stay put
// until parsing ends. The parser holds pointers into p, so p has to exist before the registrations
// and live through the call.
Parsed Parse(std::vector<std::string> words) {
    Parsed p;
    ArgParser args("demo");
    args.Text("file", "FILE", &p.file, "input", true);
    args.Choice("codec", {"h264", "hevc"}, &p.codec, "codec");
    args.Flag("fast", &p.fast, "no pacing");
    args.Flag("secret", &p.hidden, "hidden", true);
    args.Number("fps", "N", &p.fps, 1.0, 120.0, "rate");
    // argv[0] stands for the command name, as in main, so the words to parse start at index 1 and
    // argc is words.size() + 1.
    std::vector<char*> argv{const_cast<char*>("demo")};
    for (auto& w : words) argv.push_back(w.data());
    p.outcome = args.Parse(static_cast<int>(argv.size()), argv.data());
    p.error = args.error();
    p.usage = args.Usage();
    return p;
}

TEST(ArgParser, AcceptsBothValueForms) {
    const Parsed p =
        Parse({"--file", "a.h264", "--codec=hevc", "--fast", "--fps", "29.97", "--secret"});
    ASSERT_EQ(p.outcome, ArgParser::Outcome::kRun) << p.error;
    EXPECT_EQ(p.file, "a.h264");
    EXPECT_EQ(p.codec, "hevc");
    EXPECT_TRUE(p.fast);
    EXPECT_TRUE(p.hidden);
    EXPECT_DOUBLE_EQ(p.fps, 29.97);
    EXPECT_EQ(Parse({"--file=x"}).fps, 25.0);  // an absent option keeps its default
}

TEST(ArgParser, RefusesBadArguments) {
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{}, "--file is required"},
        {{"--file", "a", "--bogus"}, "unknown option --bogus"},
        {{"--file", "a", "--file", "b"}, "--file given twice"},
        {{"--file"}, "--file needs a value"},
        {{"--file", "--fast"}, "--file needs a value"},
        {{"--file="}, "--file needs a non-empty FILE"},
        {{"--file", "a", "--codec", "vp9"}, "--codec must be one of h264|hevc, not 'vp9'"},
        {{"--file", "a", "--fps", "fast"}, "--fps needs a number, not 'fast'"},
        {{"--file", "a", "--fps", "25x"}, "--fps needs a number"},
        {{"--file", "a", "--fps", "0"}, "--fps must lie between 1 and 120, not 0"},
        {{"--file", "a", "--fps", "nan"}, "--fps needs a number"},
        {{"--file", "a", "--fast=1"}, "--fast takes no value"},
        {{"--file", "a", "extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.words);
        EXPECT_EQ(p.outcome, ArgParser::Outcome::kError) << c.error;
        // A substring check, so a case may give only the start of a message: the 25x case passes
        // on "--fps needs a number" whatever follows it.
        EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
    }
}

TEST(ArgParser, HelpAndUsage) {
    // The required --file is missing here, yet the outcome is kHelp and not an error: asking for
    // help wins over the check for required options.
    const Parsed p = Parse({"--fast", "--help"});
    EXPECT_EQ(p.outcome, ArgParser::Outcome::kHelp);
    // Required options stand bare and optional ones in brackets, in the order they were
    // registered.
    EXPECT_NE(p.usage.find("usage: ts188 demo --file FILE [--codec h264|hevc] [--fast] [--fps N]"),
              std::string::npos)
        << p.usage;
    // The option registered with the hidden argument set still parses, as the first test shows,
    // but has to stay out of the help text.
    EXPECT_EQ(p.usage.find("secret"), std::string::npos);
}

TEST(ArgParser, PositionalArguments) {
    auto parse = [](std::vector<std::string> words, std::string& file, std::string& error) {
        bool json = false;
        ArgParser args("info");
        args.Positional("FILE", &file, "stream file");
        args.Flag("json", &json, "as JSON");
        std::vector<char*> argv{const_cast<char*>("info")};
        for (auto& w : words) argv.push_back(w.data());
        const auto outcome = args.Parse(static_cast<int>(argv.size()), argv.data());
        error = args.error();
        // Runs on each call, so the usage line is checked after failed parses as well as good
        // ones.
        EXPECT_NE(args.Usage().find("usage: ts188 info FILE [--json]"), std::string::npos);
        return outcome;
    };
    std::string file, error;
    EXPECT_EQ(parse({"--json", "a.ts"}, file, error), ArgParser::Outcome::kRun);
    EXPECT_EQ(file, "a.ts");
    // file still holds a.ts from the call before, so the error has to come from the missing word
    // and not from the variable being empty.
    EXPECT_EQ(parse({}, file, error), ArgParser::Outcome::kError);
    EXPECT_EQ(error, "FILE is required");
    EXPECT_EQ(parse({"a.ts", "b.ts"}, file, error), ArgParser::Outcome::kError);
    EXPECT_EQ(error, "unexpected argument 'b.ts'");
}

}  // namespace
}  // namespace ts188cli
