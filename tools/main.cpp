/*
 * Looks up the first argument among the registered commands and runs the match with its own name
 * as argv[0]; a missing or unknown name prints the usage and returns 2.
 */
#include <cstdio>
#include <cstring>

#include "command_registry.h"

namespace ts188cli {
std::vector<Command>& Commands() {
    // Built on first use, so a registration from another file's static initializer finds the
    // vector ready whatever the initialization order.
    static std::vector<Command> commands;
    return commands;
}
}  // namespace ts188cli

static int Usage() {
    std::fprintf(stderr, "usage:\n");
    for (const auto& c : ts188cli::Commands()) std::fprintf(stderr, "  ts188 %s\n", c.usage);
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    for (const auto& c : ts188cli::Commands()) {
        if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
    }
    std::fprintf(stderr, "ts188: unknown command '%s'\n", argv[1]);
    return Usage();
}
