/*
 * Finds the command named by the first argument in the registered table and runs it with the rest
 * of the line; its return value becomes the exit status. The help and manual paths call the same
 * run functions with a made-up argument list, so a command's text comes from the command itself.
 * Usage errors return 2.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "arg_parser.h"
#include "command_registry.h"

#ifndef TS188_VERSION
#error "TS188_VERSION comes from project() in the top-level CMakeLists.txt"
#endif

namespace ts188cli {
// The vector is built on the first call, so a RegisterCommand in another file can add to it
// whichever file is initialized first. A plain global might not be constructed yet at that point.
std::vector<Command>& Commands() {
    static std::vector<Command> commands;
    return commands;
}
}  // namespace ts188cli

namespace {

std::string Help() {
    std::string text =
        "usage: ts188 COMMAND [ARGUMENTS]\n"
        "       ts188 help COMMAND | ts188 COMMAND --help\n"
        "       ts188 --version\n\ncommands:\n";
    for (const auto& c : ts188cli::Commands()) {
        text += "  " + ts188cli::Wrap(std::string("ts188 ") + c.usage, 2, 8) + "\n";
    }
    text += "\n" + ts188cli::Wrap("For mux --video and --audio, FILE - is standard input.", 0, 0) +
            "\n\n" + ts188cli::ExitStatusText();
    return text;
}

// The manual page's generated part: each command's section, from the same
// declarations as its --help, then the exit statuses they share.
int PrintManualSections() {
    std::fputs(".SH COMMANDS\n", stdout);
    for (const auto& c : ts188cli::Commands()) {
        std::fflush(stdout);
        char name[32];
        // run takes writable strings, so the constant name is copied; one longer than 31
        // characters would be cut short.
        std::snprintf(name, sizeof name, "%s", c.name);
        char roff[] = "--help-roff";
        char* args[] = {name, roff, nullptr};
        if (c.run(2, args) != 0) return 1;
    }
    std::printf(".SH \"EXIT STATUS\"\n%s",
                ts188cli::ExitStatusRoff(ts188cli::ExitStatuses()).c_str());
    return 0;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "ts188: %s\n%s", message.c_str(), Help().c_str());
    return 2;
}

const ts188cli::Command* Find(const char* name) {
    for (const auto& c : ts188cli::Commands()) {
        if (std::strcmp(name, c.name) == 0) return &c;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return UsageError("give a command");
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || (first == "help" && argc == 2)) {
        std::fputs(Help().c_str(), stdout);
        return 0;
    }
    if (first == "--help-roff") return PrintManualSections();
    if (first == "--version") {
        if (argc > 2) return UsageError("--version takes no arguments");
        std::printf("ts188 %s\n", TS188_VERSION);
        return 0;
    }
    if (first == "help") {
        if (argc > 3) return UsageError("help takes one command");
        // Exactly three arguments remain possible here: a bare help was answered above and more
        // than three were refused.
        const ts188cli::Command* c = Find(argv[2]);
        if (!c) return UsageError(std::string("no command '") + argv[2] + "'");
        char help[] = "--help";
        char* args[] = {argv[2], help, nullptr};
        return c->run(2, args);
    }
    // Shifts by one: "ts188 cut a b" has argc 4, and the command sees 3 with "cut" as its argv[0].
    if (const ts188cli::Command* c = Find(argv[1])) return c->run(argc - 1, argv + 1);
    return UsageError("unknown command '" + first + "'");
}
