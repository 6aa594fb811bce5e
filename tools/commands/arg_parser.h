// Command-line options of a subcommand: "--name VALUE", "--name=VALUE" and
// "--flag". Each subcommand declares its options once; parsing, checking and
// the usage text come from that one list.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ts188cli {

// Help text is wrapped to this many columns.
constexpr size_t kHelpWidth = 80;

// `text` in lines of at most `width` columns, broken at spaces outside [...]
// where it can (a synopsis keeps an option with its value); the first line
// starts at column `column`, the others are indented by `indent`. No final
// newline.
std::string Wrap(const std::string& text, size_t column, size_t indent,
                 size_t width = kHelpWidth);

// The exit statuses that every subcommand shares, and a command's own after
// them.
std::vector<std::pair<int, std::string>> ExitStatuses(
    const std::vector<std::pair<int, std::string>>& extra = {});
// The exit statuses for the help texts.
std::string ExitStatusText(const std::vector<std::pair<int, std::string>>& extra = {});

// The manual page is made from the same declarations as the help texts (see
// ArgParser::Manual): one line of `text` escaped for roff, so that it prints
// as written.
std::string RoffText(const std::string& text);
// Exit statuses as a roff list.
std::string ExitStatusRoff(const std::vector<std::pair<int, std::string>>& statuses);

class ArgParser {
  public:
    explicit ArgParser(std::string command) : command_(std::move(command)) {}

    // Declarations. `out` keeps its value when the option is absent; a
    // hidden option works but is left out of the usage text.
    void Flag(const char* name, bool* out, const char* help, bool hidden = false);
    void Text(const char* name, const char* valueName, std::string* out, const char* help,
              bool required = false);
    // An option that may be given more than once; each value is appended.
    void List(const char* name, const char* valueName, std::vector<std::string>* out,
              const char* help);
    void Choice(const char* name, std::vector<std::string> choices, std::string* out,
                const char* help);
    void Number(const char* name, const char* valueName, double* out, double min, double max,
                const char* help);
    // A bare argument ("ts188 info FILE"); bare arguments fill these in the
    // order of declaration.
    void Positional(const char* valueName, std::string* out, const char* help,
                    bool required = true);

    enum class Outcome { kRun, kHelp, kManual, kError };
    // argv[0] is the subcommand's name. kError with error() set for an
    // unknown, repeated, incomplete or invalid option, a missing required
    // one or a bare argument too many; kHelp for --help or -h; kManual for
    // --help-roff, which the build uses to make the manual page.
    Outcome Parse(int argc, char** argv);
    // Parse(), answered as every subcommand answers it: the usage on stdout
    // after --help (status 0), the error and the usage on stderr after a
    // mistake (status 2); the manual's section after --help-roff (status 0).
    // Empty when the command is to run.
    std::optional<int> ParseOrAnswer(int argc, char** argv);
    // "ts188 <command>: <message>" and the usage on stderr; the status 2.
    int UsageError(const std::string& message) const;

    const std::string& error() const { return error_; }
    bool Given(const char* name) const;
    // A status that this command exits with beyond 0, 1 and 2.
    void ExitStatus(int status, const char* meaning) { exits_.emplace_back(status, meaning); }

    // "usage: ts188 mux --video FILE ...", one entry per visible option and
    // the exit statuses, wrapped to kHelpWidth columns.
    std::string Usage() const;
    // The same as the command's section of the manual page, in roff: the
    // synopsis, one tagged paragraph per visible option, the exit statuses
    // of its own.
    std::string Manual() const;

  private:
    enum class Kind { kFlag, kText, kList, kChoice, kNumber, kPositional };
    struct Option {
        std::string name;  // without the leading "--"; empty for a positional
        Kind kind = Kind::kFlag;
        std::string valueName;
        std::string help;
        bool required = false;
        bool hidden = false;
        bool given = false;
        void* out = nullptr;
        std::vector<std::string> choices;
        double min = 0.0;
        double max = 0.0;
    };
    Option& Add(const char* name, Kind kind, std::string valueName, const char* help, void* out);
    Option* Find(const std::string& name);
    bool Store(Option& option, const std::string& value);

    std::string command_;
    std::vector<Option> options_;
    std::string error_;
    std::vector<std::pair<int, std::string>> exits_;
};

}  // namespace ts188cli
