#!/usr/bin/env python3
"""Module-definition files of ts188.dll, made from the public header.

Every function declared with TS188_API is exported twice: under the name that
GCC (mingw-w64) gives it, which is what the DLL defines, and under the name
that the MSVC toolchain gives the same declaration, as an alias of the first.
A host built with either toolchain against ts188.h then links by name.

  export_def.py HEADER --def OUT.def --import-def OUT_msvc.def
      OUT.def         for the DLL link: GCC names, and MSVC=GCC aliases
      OUT_msvc.def    the MSVC names alone, for an import library (llvm-dlltool)

  export_def.py HEADER --check --clang CLANG --gnu-cxx GXX --nm NM
      compiles a unit that uses every declared function with clang in its
      MSVC mode and with the mingw-w64 compiler, and compares the names they
      ask for with the names computed here.

Only the types that a C-style interface uses are known (built-in arithmetic
types, enums, structs and function-pointer typedefs of the header, pointers,
const);
anything else stops the build rather than produce a wrong name.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

# ---- Reading the header ----------------------------------------------------

BUILTIN_WORDS = {"void", "bool", "char", "short", "int", "long", "signed", "unsigned",
                 "float", "double"}

# canonical name: (Itanium code, MSVC code)
BUILTINS = {
    "void": ("v", "X"),
    "bool": ("b", "_N"),
    "char": ("c", "D"),
    "signed char": ("a", "C"),
    "unsigned char": ("h", "E"),
    "short": ("s", "F"),
    "unsigned short": ("t", "G"),
    "int": ("i", "H"),
    "unsigned int": ("j", "I"),
    "long": ("l", "J"),
    "unsigned long": ("m", "K"),
    "long long": ("x", "_J"),
    "unsigned long long": ("y", "_K"),
    "float": ("f", "M"),
    "double": ("d", "N"),
}


class HeaderError(Exception):
    pass


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # Preprocessor lines declare nothing that is exported.
    return "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#"))


def tokenize(text):
    return re.findall(r"[A-Za-z_][A-Za-z_0-9]*|[*(),;{}=]|\S", text)


def canonical_builtin(words):
    words = list(words)
    unsigned = "unsigned" in words
    signed = "signed" in words
    longs = words.count("long")
    rest = [w for w in words if w not in ("unsigned", "signed", "long")]
    if rest == ["int"]:
        rest = [] if (longs or words.count("short")) else ["int"]
    if rest == ["short"] or "short" in rest:
        name = "short"
    elif rest == ["char"]:
        return "unsigned char" if unsigned else ("signed char" if signed else "char")
    elif rest in (["void"], ["bool"], ["float"], ["double"]) and not (unsigned or signed or longs):
        return rest[0]
    elif rest == ["int"] or (not rest and not longs):
        name = "int"
    elif not rest and longs == 1:
        name = "long"
    elif not rest and longs == 2:
        name = "long long"
    else:
        raise HeaderError("unknown type: " + " ".join(words))
    return ("unsigned " + name) if unsigned else name


class Types:
    """Types named in the header: enums, structs and function-pointer typedefs."""

    def __init__(self):
        self.enums = set()
        self.structs = set()
        self.typedefs = {}  # name -> type


def parse_type(tokens, types):
    """A parameter or return declaration -> type tree; the name, if any, is dropped.

    Trees: ("builtin", name) | ("enum", name) | ("struct", name) | ("const", t) | ("ptr", t)
           | ("func", ret, [params]); a const pointer is ("const", ("ptr", t)).
    """
    toks = [t for t in tokens if t not in ("enum", "struct")]
    if toks and toks[-1] not in BUILTIN_WORDS and toks[-1] not in ("*", "const") \
            and len([t for t in toks if t not in ("const", "*")]) > 1:
        toks = toks[:-1]  # the parameter's name
    base_words, const, i = [], False, 0
    while i < len(toks) and toks[i] != "*":
        if toks[i] == "const":
            const = True
        else:
            base_words.append(toks[i])
        i += 1
    if not base_words:
        raise HeaderError("no type in: " + " ".join(tokens))
    if all(w in BUILTIN_WORDS for w in base_words):
        t = ("builtin", canonical_builtin(base_words))
    elif len(base_words) == 1 and base_words[0] in types.enums:
        t = ("enum", base_words[0])
    elif len(base_words) == 1 and base_words[0] in types.structs:
        t = ("struct", base_words[0])
    elif len(base_words) == 1 and base_words[0] in types.typedefs:
        t = types.typedefs[base_words[0]]
    else:
        raise HeaderError("unknown type: " + " ".join(tokens))
    if const:
        t = ("const", t)
    while i < len(toks):
        if toks[i] != "*":
            raise HeaderError("unexpected '%s' in: %s" % (toks[i], " ".join(tokens)))
        i += 1
        t = ("ptr", t)
        if i < len(toks) and toks[i] == "const":
            t = ("const", t)
            i += 1
    return t


def split_params(tokens):
    """The tokens between a declaration's parentheses -> one token list per parameter."""
    params, depth, cur = [], 0, []
    for t in tokens:
        if t == "(":
            depth += 1
        elif t == ")":
            depth -= 1
        if t == "," and depth == 0:
            params.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        params.append(cur)
    if params == [["void"]]:
        return []
    return params


def parse_header(path):
    """-> [(name, return type, [parameter types])] in declaration order."""
    with open(path, encoding="utf-8") as f:
        toks = tokenize(strip_comments(f.read()))
    types = Types()
    functions = []
    i = 0
    while i < len(toks):
        if toks[i] == "enum" and i + 2 < len(toks) and toks[i + 2] == "{":
            types.enums.add(toks[i + 1])
            i += 3
            continue
        # enum NAME : int { -- the MSVC names below spell an int-sized enum
        # (W4), so another underlying type is refused rather than misnamed.
        if toks[i] == "enum" and i + 4 < len(toks) and toks[i + 2] == ":" and toks[i + 4] == "{":
            if toks[i + 3] != "int":
                sys.exit("%s: enum %s: underlying type %s not supported"
                         % (path, toks[i + 1], toks[i + 3]))
            types.enums.add(toks[i + 1])
            i += 5
            continue
        # struct NAME { ... }; -- its members declare nothing exported.
        if toks[i] == "struct" and i + 2 < len(toks) and toks[i + 2] == "{":
            types.structs.add(toks[i + 1])
            i += 3
            continue
        if toks[i] == "typedef":
            end = toks.index(";", i)
            decl = toks[i + 1:end]
            # typedef RET (*NAME)(PARAMS);
            if "(" in decl and decl[decl.index("(") + 1] == "*":
                lp = decl.index("(")
                name = decl[lp + 2]
                plist = decl[decl.index("(", lp + 1) + 1:len(decl) - 1]
                ret = parse_type(decl[:lp], types)
                params = [parse_type(p, types) for p in split_params(plist)]
                types.typedefs[name] = ("ptr", ("func", ret, params))
            i = end + 1
            continue
        if toks[i] == "TS188_API":
            end = toks.index(";", i)
            decl = toks[i + 1:end]
            lp = decl.index("(")
            if decl[-1] != ")":
                raise HeaderError("not a plain declaration: " + " ".join(decl))
            name = decl[lp - 1]
            ret = parse_type(decl[:lp - 1], types)
            params = [parse_type(p, types) for p in split_params(decl[lp + 1:-1])]
            functions.append((name, ret, params))
            i = end + 1
            continue
        i += 1
    if not functions:
        raise HeaderError("no TS188_API declarations in " + path)
    names = [f[0] for f in functions]
    if len(set(names)) != len(names):
        raise HeaderError("overloaded exported functions are not supported")
    return functions


# ---- GCC (Itanium C++ ABI) -------------------------------------------------

def itanium_name(name, params):
    subs = []  # substitution candidates, in order of appearance

    def seq(n):
        if n == 0:
            return "S_"
        digits, n = "", n - 1
        while True:
            digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[n % 36] + digits
            n //= 36
            if n == 0:
                break
        return "S" + digits + "_"

    def parameter(t):
        # A parameter's own const is not part of the function's type.
        return mangle(t[1] if t[0] == "const" else t)

    def mangle(t):
        kind = t[0]
        if kind == "builtin":
            return BUILTINS[t[1]][0]
        if t in subs:
            return seq(subs.index(t))
        if kind in ("enum", "struct"):
            out = "%d%s" % (len(t[1]), t[1])
        elif kind == "const":
            out = "K" + mangle(t[1])
        elif kind == "ptr":
            out = "P" + mangle(t[1])
        elif kind == "func":
            out = "F" + mangle(t[1]) + ("".join(parameter(p) for p in t[2]) or "v") + "E"
        else:
            raise HeaderError("cannot mangle " + repr(t))
        subs.append(t)
        return out

    return "_Z%d%s%s" % (len(name), name, "".join(parameter(p) for p in params) or "v")


# ---- MSVC ------------------------------------------------------------------

def msvc_name(name, ret, params):
    # Two tables of back-references, ten entries each: argument types whose
    # code is longer than one character, and name fragments (the function's
    # own name comes first).
    arg_refs = []
    name_refs = [name]

    def fragment(n):
        if n in name_refs:
            return str(name_refs.index(n))
        if len(name_refs) < 10:
            name_refs.append(n)
        return n + "@"

    def pointer(t, const):
        pointee = t[1]
        letter = "Q" if const else "P"
        if pointee[0] == "func":
            return letter + "6" + function_type(pointee[1], pointee[2])
        if pointee[0] == "const":
            return letter + "EB" + mangle(pointee[1], const=True)
        return letter + "EA" + mangle(pointee)

    def mangle(t, const=False, result=False):
        kind = t[0]
        if kind == "builtin":
            return BUILTINS[t[1]][1]
        if kind == "enum":
            return ("?A" if result else "") + "W4" + fragment(t[1]) + "@"
        if kind == "struct":
            return ("?A" if result else "") + "U" + fragment(t[1]) + "@"
        if kind == "ptr":
            return pointer(t, const)
        if kind == "const":
            # A pointer's own const is its letter (Q); a parameter's const
            # on a value type is not part of the name.
            return mangle(t[1], const=True, result=result)
        raise HeaderError("cannot mangle " + repr(t))

    def argument(t):
        if t in arg_refs:
            return str(arg_refs.index(t))
        out = mangle(t)
        if len(out) > 1 and len(arg_refs) < 10:
            arg_refs.append(t)
        return out

    def function_type(r, ps):
        # __cdecl (the only convention on x64), result, arguments, no throw
        # clause.
        args = "".join(argument(p) for p in ps)
        return "A" + mangle(r, result=True) + (args + "@" if ps else "X") + "Z"

    return "?%s@@Y%s" % (name, function_type(ret, params))


# ---- Outputs ---------------------------------------------------------------

def write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def def_files(functions, library):
    head = "; Generated from ts188.h at build time; do not edit.\nLIBRARY %s\nEXPORTS\n" % library
    full, msvc = [head], [head]
    for name, ret, params in functions:
        gnu = itanium_name(name, params)
        ms = msvc_name(name, ret, params)
        full.append("    %s\n    %s=%s\n" % (gnu, ms, gnu))
        msvc.append("    %s\n" % ms)
    return "".join(full), "".join(msvc)


def check(header, functions, clang, gnu_cxx, nm):
    """Both compilers' names for every declaration against the computed ones."""
    calls = []
    for name, _, params in functions:
        calls.append("    sink = reinterpret_cast<void*>(&%s);" % name)
    unit = '#include "%s"\nvoid* volatile sink;\nvoid ts188_touch_all() {\n%s\n}\n' % (
        os.path.abspath(header).replace("\\", "/"), "\n".join(calls))
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "touch.cpp")
        with open(src, "w") as f:
            f.write(unit)
        for label, cxx, expect in (
                ("msvc", [clang, "--target=x86_64-pc-windows-msvc"],
                 {msvc_name(n, r, p) for n, r, p in functions}),
                ("gnu", [gnu_cxx], {itanium_name(n, p) for n, _, p in functions})):
            obj = os.path.join(tmp, label + ".obj")
            cmd = cxx + ["-std=c++20", "-c", src, "-o", obj]
            subprocess.run(cmd, check=True)
            out = subprocess.run([nm, "-u", obj], check=True, capture_output=True,
                                 text=True).stdout
            got = {line.split()[-1][len("__imp_"):] for line in out.splitlines()
                   if line.split() and line.split()[-1].startswith("__imp_")}
            for missing in sorted(expect - got):
                failures.append("%s: computed %s, not what the compiler asks for" % (label, missing))
            for extra in sorted(got - expect):
                failures.append("%s: compiler asks for %s, not computed" % (label, extra))
            print("%s: %d names agree" % (label, len(expect & got)))
    for f in failures:
        print(f, file=sys.stderr)
    return not failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("header")
    ap.add_argument("--def", dest="def_out")
    ap.add_argument("--import-def")
    ap.add_argument("--library", default="ts188.dll")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--clang", default="clang")
    ap.add_argument("--gnu-cxx", default="x86_64-w64-mingw32-g++-posix")
    ap.add_argument("--nm", default="llvm-nm")
    args = ap.parse_args()
    try:
        functions = parse_header(args.header)
    except HeaderError as e:
        print("%s: %s" % (args.header, e), file=sys.stderr)
        return 1
    if args.check:
        return 0 if check(args.header, functions, args.clang, args.gnu_cxx, args.nm) else 1
    full, msvc = def_files(functions, args.library)
    if args.def_out:
        write(args.def_out, full)
    if args.import_def:
        write(args.import_def, msvc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
