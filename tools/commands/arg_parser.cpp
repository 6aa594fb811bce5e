/*
 * Turns a list of declared options into parsed values, error messages, a usage text and a roff
 * section. The declaring methods append records to options_, each with an untyped pointer to the
 * caller's variable. Parse walks argv, marks records as given and writes through those pointers,
 * so declarations must come before parsing and the variables must outlive it. Usage and Manual
 * read the same records in declaration order, which is also the order in which bare arguments are
 * filled. A failed step leaves its message in error_, which ParseOrAnswer prints with the usage
 * text.
 */
#include "arg_parser.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ts188cli {

// Appends one record and returns a reference into options_, so that the caller can set the extras
// of its kind. The reference holds only until the next Add, which may reallocate the vector. The
// type behind `out` is not recorded: it must match what Store casts to for this kind.
ArgParser::Option& ArgParser::Add(const char* name, Kind kind, std::string valueName,
                                  const char* help, void* out) {
    Option o;
    o.name = name;
    o.kind = kind;
    o.valueName = std::move(valueName);
    o.help = help;
    o.out = out;
    options_.push_back(std::move(o));
    return options_.back();
}

void ArgParser::Flag(const char* name, bool* out, const char* help, bool hidden) {
    Add(name, Kind::kFlag, "", help, out).hidden = hidden;
}

void ArgParser::Text(const char* name, const char* valueName, std::string* out, const char* help,
                     bool required) {
    Add(name, Kind::kText, valueName, help, out).required = required;
}

void ArgParser::List(const char* name, const char* valueName, std::vector<std::string>* out,
                     const char* help) {
    Add(name, Kind::kList, valueName, help, out);
}

void ArgParser::Choice(const char* name, std::vector<std::string> choices, std::string* out,
                       const char* help) {
    std::string valueName;
    // Joins the choices for the help and error texts: "a", "b" and "c" become "a|b|c". This has to
    // happen before the list is moved into the record below.
    for (const auto& c : choices) valueName += (valueName.empty() ? "" : "|") + c;
    Add(name, Kind::kChoice, valueName, help, out).choices = std::move(choices);
}

void ArgParser::Number(const char* name, const char* valueName, double* out, double min, double max,
                       const char* help) {
    Option& o = Add(name, Kind::kNumber, valueName, help, out);
    o.min = min;
    o.max = max;
}

void ArgParser::Positional(const char* valueName, std::string* out, const char* help,
                           bool required) {
    // Every positional has the empty name; Parse tells them apart by their order alone.
    Add("", Kind::kPositional, valueName, help, out).required = required;
}

// Skips positionals, so that "--=x", whose name part is empty, is reported as unknown instead of
// matching one of them.
ArgParser::Option* ArgParser::Find(const std::string& name) {
    for (auto& o : options_) {
        if (o.kind != Kind::kPositional && o.name == name) return &o;
    }
    return nullptr;
}

// False both for an option that was left out and for a name that was never declared, so a misspelt
// name goes unnoticed here.
bool ArgParser::Given(const char* name) const {
    for (const auto& o : options_) {
        if (o.name == name) return o.given;
    }
    return false;
}

// Checks `value` against the option's kind and writes it to the caller's variable only if it
// passes; otherwise error_ is set and the variable keeps what it had. A flag ignores `value`.
bool ArgParser::Store(Option& o, const std::string& value) {
    const std::string flag = "--" + o.name;
    switch (o.kind) {
        case Kind::kFlag:
            *static_cast<bool*>(o.out) = true;
            return true;
        case Kind::kText:
        case Kind::kPositional:
            if (value.empty()) {
                error_ = flag + " needs a non-empty " + o.valueName;
                return false;
            }
            *static_cast<std::string*>(o.out) = value;
            return true;
        case Kind::kList:
            if (value.empty()) {
                error_ = flag + " needs a non-empty " + o.valueName;
                return false;
            }
            static_cast<std::vector<std::string>*>(o.out)->push_back(value);
            return true;
        case Kind::kChoice:
            for (const auto& c : o.choices) {
                if (c == value) {
                    *static_cast<std::string*>(o.out) = value;
                    return true;
                }
            }
            error_ = flag + " must be one of " + o.valueName + ", not '" + value + "'";
            return false;
        case Kind::kNumber: {
            // strtod reports overflow through errno but never clears it, so an older error would
            // otherwise be taken for one of this conversion.
            errno = 0;
            char* end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            // `end` must have reached the terminator, which turns away "12x". An empty string
            // passes that test and needs its own. strtod also accepts "inf" and "nan"; a NaN would
            // slip through the range check below, since both comparisons are false for it.
            if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
                error_ = flag + " needs a number, not '" + value + "'";
                return false;
            }
            // Both bounds are allowed values: with 0 and 10, "10" is stored and "10.5" is refused.
            if (v < o.min || v > o.max) {
                char range[96];
                std::snprintf(range, sizeof range, " must lie between %g and %g", o.min, o.max);
                error_ = flag + range + ", not " + value;
                return false;
            }
            *static_cast<double*>(o.out) = v;
            return true;
        }
    }
    return false;
}

// Works from left to right and stops at the first mistake or help request. Options before that
// point have already been written to their variables, so these may be partly filled when the
// outcome is not kRun.
ArgParser::Outcome ArgParser::Parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Answered before the check for required options, so help works without them. A mistake
        // further left still wins.
        if (arg == "--help" || arg == "-h") return Outcome::kHelp;
        if (arg == "--help-roff") return Outcome::kManual;
        // Anything that is not "--" plus at least one character counts as a bare argument,
        // including "-", "--" and "-x".
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            Option* slot = nullptr;
            // The first positional not yet filled takes the argument; options may stand between
            // bare arguments without disturbing the order.
            for (auto& o : options_) {
                if (o.kind == Kind::kPositional && !o.given) {
                    slot = &o;
                    break;
                }
            }
            if (!slot || arg.empty()) {
                error_ = "unexpected argument '" + arg + "'";
                return Outcome::kError;
            }
            slot->given = true;
            *static_cast<std::string*>(slot->out) = arg;
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        // Only the first '=' separates: "--name=a=b" gives the name "name" and the value "a=b".
        // The value is copied out before resize cuts it off.
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        Option* o = Find(name);
        if (!o) {
            error_ = "unknown option --" + name;
            return Outcome::kError;
        }
        // Tested before `given` is set below; only a list may come back, and it then appends.
        if (o->given && o->kind != Kind::kList) {
            error_ = "--" + name + " given twice";
            return Outcome::kError;
        }
        o->given = true;
        if (o->kind == Kind::kFlag) {
            if (inlineValue) {
                error_ = "--" + name + " takes no value";
                return Outcome::kError;
            }
        } else if (!inlineValue) {
            if (i + 1 >= argc) {
                error_ = "--" + name + " needs a value (" + o->valueName + ")";
                return Outcome::kError;
            }
            value = argv[++i];
            // A following option is taken as a sign that the value was forgotten. A single dash
            // passes, so "--name -3" works; a value that does begin with "--" has to be written as
            // "--name=--value".
            if (value.compare(0, 2, "--") == 0) {
                error_ = "--" + name + " needs a value (" + o->valueName + "), not " + value;
                return Outcome::kError;
            }
        }
        if (!Store(*o, value)) return Outcome::kError;
    }
    // Can only be decided once all arguments are read. With several missing, the one declared
    // first is reported.
    for (const auto& o : options_) {
        if (o.required && !o.given) {
            error_ = (o.kind == Kind::kPositional ? o.valueName : "--" + o.name) + " is required";
            return Outcome::kError;
        }
    }
    return Outcome::kRun;
}

std::optional<int> ArgParser::ParseOrAnswer(int argc, char** argv) {
    switch (Parse(argc, argv)) {
        case Outcome::kHelp:
            std::fputs(Usage().c_str(), stdout);
            return 0;
        case Outcome::kManual:
            std::fputs(Manual().c_str(), stdout);
            return 0;
        case Outcome::kError:
            return UsageError(error_);
        case Outcome::kRun:
            break;
    }
    return std::nullopt;
}

int ArgParser::UsageError(const std::string& message) const {
    // Keeps the first word of command_, or all of it when it has no space, since find then returns
    // npos.
    const std::string name = command_.substr(0, command_.find(' '));
    std::fprintf(stderr, "ts188 %s: %s\n%s", name.c_str(), message.c_str(), Usage().c_str());
    return 2;
}

namespace {

// Split at spaces outside brackets.
std::vector<std::string> Units(const std::string& text) {
    std::vector<std::string> units;
    std::string unit;
    // Nesting depth of '['. At depth 0 a space ends a unit, so "mux [--a FILE] --b X" gives "mux",
    // "[--a FILE]", "--b" and "X". A '[' left open keeps the rest of the text in one unit.
    int depth = 0;
    for (char c : text) {
        if (c == '[') ++depth;
        // A stray ']' must not take the depth below 0, or later spaces would no longer split.
        if (c == ']' && depth > 0) --depth;
        if (c == ' ' && depth == 0) {
            if (!unit.empty()) units.push_back(unit);
            unit.clear();
        } else {
            unit += c;
        }
    }
    if (!unit.empty()) units.push_back(unit);
    return units;
}

}  // namespace

// Collects the pieces that must stay whole, then fills lines greedily. `column` tells how much the
// caller has already put on the first line; that part is not in the result. Widths are counted in
// bytes.
std::string Wrap(const std::string& text, size_t column, size_t indent, size_t width) {
    std::vector<std::string> words;
    for (const std::string& unit : Units(text)) {
        // A group too long for any line is broken at its own spaces.
        if (indent + unit.size() <= width) {
            words.push_back(unit);
            continue;
        }
        size_t from = 0;
        for (size_t at; (at = unit.find(' ', from)) != std::string::npos; from = at + 1)
            words.push_back(unit.substr(from, at - from));
        words.push_back(unit.substr(from));
    }
    std::string out;
    size_t at = column;
    bool lineEmpty = true;
    for (const std::string& w : words) {
        // The 1 is the space before the word: at column 70 with width 80, a word of 9 still fits
        // and one of 10 moves down. On an empty line the word is placed whatever its length, so an
        // overlong one sticks out instead of being cut.
        if (!lineEmpty && at + 1 + w.size() > width) {
            out += "\n" + std::string(indent, ' ');
            at = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++at;
        }
        out += w;
        at += w.size();
        lineEmpty = false;
    }
    return out;
}

std::vector<std::pair<int, std::string>> ExitStatuses(
    const std::vector<std::pair<int, std::string>>& extra) {
    std::vector<std::pair<int, std::string>> all = {
        {0, "success"},
        {1, "failure: an input, an output or the library failed (standard error says why)"},
        {2, "usage error: a wrong, missing or unknown argument"},
    };
    // Appended as they come, neither sorted nor checked against the common ones.
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

std::string ExitStatusText(const std::vector<std::pair<int, std::string>>& extra) {
    std::string text = "exit status:\n";
    for (const auto& [status, meaning] : ExitStatuses(extra)) {
        std::string head = "  " + std::to_string(status);
        // Pads the status to 7 columns, the indent of the wrapped lines: "  2" gets 4 spaces. A
        // number of five digits or more still gets one space.
        head += std::string(head.size() < 7 ? 7 - head.size() : 1, ' ');
        text += head + Wrap(meaning, head.size(), 7) + "\n";
    }
    return text;
}

std::string ArgParser::Usage() const {
    constexpr size_t kHelpColumn = 30;
    std::string line = "ts188 " + command_;
    std::string details;
    for (const auto& o : options_) {
        if (o.hidden) continue;
        std::string form = o.kind == Kind::kPositional
                               ? o.valueName
                               : "--" + o.name + (o.valueName.empty() ? "" : " " + o.valueName);
        // The brackets mark an option as optional and also make Wrap keep it on one line with its
        // value.
        line += o.required ? " " + form : " [" + form + "]";
        std::string entry = "  " + form;
        // At least two spaces must separate the form from its help. An entry of 28 characters just
        // fits; a longer one has its help start on the next line, at the same column.
        if (entry.size() + 2 > kHelpColumn) {
            entry += "\n" + std::string(kHelpColumn, ' ');
        } else {
            entry += std::string(kHelpColumn - entry.size(), ' ');
        }
        details += entry + Wrap(o.help, kHelpColumn, kHelpColumn) + "\n";
    }
    // --help is handled in Parse and has no record, so its entry is written by hand; 8 is the
    // length of "  --help".
    details += "  --help" + std::string(kHelpColumn - 8, ' ') + "this text\n";
    // 7 is the length of "usage: ", already on the line; 13 adds "ts188 ", so continued lines
    // start below the command's name.
    return "usage: " + Wrap(line, 7, 13) + "\n" + details + "\n" + ExitStatusText(exits_);
}

std::string RoffText(const std::string& text) {
    std::string out;
    // Goes through the input once, so the backslashes it adds are not escaped again: "a-b" becomes
    // "a\-b".
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // Help texts are one line each; one that starts with a control
    // character would be a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string ExitStatusRoff(const std::vector<std::pair<int, std::string>>& statuses) {
    std::string text;
    // .TP takes the next line, the bold status, as the tag and the text after it as the indented
    // body.
    for (const auto& [status, meaning] : statuses)
        text += ".TP\n.B " + std::to_string(status) + "\n" + RoffText(meaning) + "\n";
    return text;
}

// Builds its markup around text already passed through RoffText; escaping the finished string
// would spoil the font changes. Nothing is wrapped, as roff fills the lines itself.
std::string ArgParser::Manual() const {
    std::string synopsis = "\\fBts188 " + RoffText(command_) + "\\fR";
    std::string options;
    for (const auto& o : options_) {
        if (o.hidden) continue;
        const std::string value = o.valueName.empty() ? "" : "\\fI" + RoffText(o.valueName) + "\\fR";
        const std::string form = o.kind == Kind::kPositional
                                     ? value
                                     : "\\fB\\-\\-" + RoffText(o.name) + "\\fR" +
                                           (value.empty() ? "" : " " + value);
        synopsis += o.required ? " " + form : " [" + form + "]";
        options += ".TP\n" + form + "\n" + RoffText(o.help) + "\n";
    }
    std::string text = ".SS " + command_.substr(0, command_.find(' ')) + "\n.PP\n" + synopsis +
                       "\n" + options;
    // Only the command's own statuses are listed here, while Usage prints the common ones as well.
    if (!exits_.empty()) text += ".PP\nExit status beyond the common ones:\n" + ExitStatusRoff(exits_);
    return text;
}

}  // namespace ts188cli
