// Subcommands of the ts188 command-line host register themselves here, one
// file per subcommand (mux_command.cpp, info_command.cpp, ...).
#pragma once

#include <string>
#include <vector>

namespace ts188cli {

struct Command {
    const char* name;     // "mux"
    const char* usage;    // one line: "mux --video FILE --audio FILE --record OUT.ts [...]"
    int (*run)(int argc, char** argv);  // argv[0] is the subcommand's name
};

std::vector<Command>& Commands();

struct RegisterCommand {
    explicit RegisterCommand(Command c) { Commands().push_back(c); }
};

}  // namespace ts188cli
