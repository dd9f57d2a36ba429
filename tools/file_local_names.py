#!/usr/bin/env python3
"""Fails when two sources of one target declare the same file-local name.

A unity batch compiles several sources as one translation unit, so what a source keeps to
itself (its anonymous namespace, its static functions, the variables, classes, inline
functions and function templates it defines at namespace scope, its aliases, its
using-declarations and using-directives, the macros it leaves defined) is seen by every
source after it in the batch. Two such names that meet break the build, or join one overload set
so that a call resolves to another file's helper. Which sources meet depends on how the build
cuts the target's list into batches; this check holds the names of the whole target distinct
instead, so that a new file can never change another file's meaning, whatever batch it lands
in: if it reuses a name, the build fails naming both files. The same alias, or a
using-declaration (or -directive) of the same entity, in two sources is one name and passes.

    file_local_names.py [--target NAME] [--stamp FILE [--depfile FILE]] SOURCE...
        the sources of one target; the stamp is written when their names are distinct, the
        depfile names the headers read for it
    file_local_names.py --list SOURCE...
        what each source keeps to itself

The reader is a tokenizer and a declaration splitter, not a compiler: it tells namespace scope
from the bodies of functions and classes and reads the declared name of each declaration there.
A using-directive brings the names that the repository's headers included by the source
declare in that namespace; a directive of a namespace declared elsewhere brings none.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

IDENT = re.compile(r"[A-Za-z_]\w*")
PP_NUMBER = re.compile(r"\.?\d(?:[eEpP][+-]|['\w.])*")
RAW_STRING = re.compile(r'(?:u8|[uUL])?R"([^()\\ ]{0,16})\(')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ENCODING_PREFIXES = ("u8", "u", "U", "L")
# `::` is one token; every other punctuator is one character (so `>>` closes two lists).
SCOPE = "::"

# Words whose parenthesised operand is part of a declaration's head, not a parameter list.
PAREN_WORDS = {"decltype", "alignas", "__attribute__", "noexcept", "requires", "sizeof",
               "alignof", "explicit", "__declspec", "typeof"}
# Words that never name what a declaration declares.
KEYWORDS = {
    "auto", "bool", "char", "char8_t", "char16_t", "char32_t", "class", "const", "consteval",
    "constexpr", "constinit", "double", "enum", "extern", "float", "friend", "inline", "int",
    "long", "mutable", "short", "signed", "static", "struct", "template", "thread_local",
    "typename", "union", "unsigned", "virtual", "void", "volatile", "wchar_t", "operator",
    "return", "using", "namespace", "typedef", "final", "override", "register", "size_t",
} | PAREN_WORDS
SPECIFIERS = {"static", "inline", "constexpr", "const", "extern", "consteval", "constinit",
              "thread_local"}
TYPE_KEYS = ("struct", "class", "union", "enum")


class Token:
    __slots__ = ("text", "line")

    def __init__(self, text, line):
        self.text = text
        self.line = line


def end_of_directive(source, i):
    """The index of the newline that ends the preprocessor line starting at `i`."""
    while True:
        end = source.find("\n", i)
        if end == -1:
            return len(source)
        if source[end - 1] != "\\":
            return end
        i = end + 1


def tokenize(source):
    """The tokens of `source` (each literal one placeholder; no comments, no preprocessor
    lines) and {macro: line} of the macros it leaves defined."""
    tokens, macros = [], {}
    i, line, n = 0, 1, len(source)
    line_start = True
    while i < n:
        c = source[i]
        if c == "\n":
            line, i, line_start = line + 1, i + 1, True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and line_start:
            end = end_of_directive(source, i)
            m = re.match(r"\s*(define|undef)\s+([A-Za-z_]\w*)", source[i + 1:end])
            if m and m.group(1) == "define":
                macros[m.group(2)] = line
            elif m:
                macros.pop(m.group(2), None)
            line += source.count("\n", i, end)
            i = end
            continue
        line_start = False
        if source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end == -1 else end
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end == -1 else end + 2
            line += source.count("\n", i, end)
            i = end
            continue
        m = RAW_STRING.match(source, i)
        if m:
            close = ")" + m.group(1) + '"'
            end = source.find(close, m.end())
            end = n if end == -1 else end + len(close)
            tokens.append(Token('""', line))
            line += source.count("\n", i, end)
            i = end
            continue
        if c.isdigit() or (c == "." and i + 1 < n and source[i + 1].isdigit()):
            m = PP_NUMBER.match(source, i)
            tokens.append(Token(m.group(0), line))
            i = m.end()
            continue
        m = IDENT.match(source, i)
        if m:
            i = m.end()
            if not (i < n and source[i] in "'\"" and m.group(0) in ENCODING_PREFIXES):
                tokens.append(Token(m.group(0), line))
                continue
            c = source[i]
        if c in "'\"":
            j = i + 1
            while j < n and source[j] != c:
                j += 2 if source[j] == "\\" else 1
            tokens.append(Token('""' if c == '"' else "''", line))
            i = j + 1
            continue
        if source.startswith(SCOPE, i):
            tokens.append(Token(SCOPE, line))
            i += 2
            continue
        tokens.append(Token(c, line))
        i += 1
    return tokens, macros


def after_group(tokens, i):
    """The index after the bracketed group that opens at tokens[i]."""
    open_ = tokens[i].text
    close = {"(": ")", "[": "]", "{": "}"}[open_]
    depth = 0
    while i < len(tokens):
        t = tokens[i].text
        if t == open_:
            depth += 1
        elif t == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


class Name:
    """One declared name: `local` when it stays in its source (and meets the batch), `agreement`
    equal in two places when both name one entity, `path` its namespaces ("" anonymous)."""

    __slots__ = ("text", "kind", "line", "path", "local", "agreement")

    def __init__(self, token, kind, path, local, agreement=None):
        self.text, self.line = token.text, token.line
        self.kind, self.path, self.local, self.agreement = kind, path, local, agreement


class Reader:
    """Reads every namespace-scope declaration of one file."""

    def __init__(self, tokens):
        self.tokens = tokens
        self.names = []
        self.directives = []  # (namespace as written, the directive's namespaces, line)

    def read(self):
        i = 0
        while i < len(self.tokens):
            i = self.read_scope(i, ())
        return self

    def add(self, token, kind, path, local, agreement=None):
        self.names.append(Name(token, kind, path, local, agreement))

    def read_scope(self, i, path):
        """Reads the declarations of one namespace scope from tokens[i] to its closing brace
        (or the end) and returns the index after it. In a declaration's head a parenthesised
        group becomes one `()` token and a brace group one `{}`, so that a head is flat."""
        tokens = self.tokens
        head = []
        while i < len(tokens):
            t = tokens[i].text
            if t == "}":
                return i + 1
            if t == ";":
                self.read_declaration(head, False, path)
                head, i = [], i + 1
                continue
            if t == "namespace" and all(h.text == "inline" for h in head):
                j = i + 1
                while j < len(tokens) and tokens[j].text not in ("{", "=", ";"):
                    j += 1
                if j < len(tokens) and tokens[j].text == "{":
                    inner = tuple(w.text for w in tokens[i + 1:j] if w.text != SCOPE) or ("",)
                    i = self.read_scope(j + 1, path + inner)
                    head = []
                    continue
            if t == "extern" and i + 2 < len(tokens) and tokens[i + 1].text == '""' and \
                    tokens[i + 2].text == "{":
                i = self.read_scope(i + 3, path)
                continue
            if t == "{":
                end = after_group(tokens, i)
                semicolon = end < len(tokens) and tokens[end].text == ";"
                if semicolon or is_function_head(head) or is_type_head(head):
                    self.read_declaration(head, True, path)
                    head, i = [], end + (1 if semicolon else 0)
                    continue
                head.append(Token("{}", tokens[i].line))  # `T a{1}, b;`
                i = end
                continue
            if t in ("(", "["):
                head.append(Token(t + {"(": ")", "[": "]"}[t], tokens[i].line))
                i = after_group(tokens, i)
                continue
            head.append(tokens[i])
            i += 1
        return i

    def read_declaration(self, head, has_body, path):
        if not head:
            return
        specialization = len(head) > 2 and head[0].text == "template" and \
            head[1].text == "<" and head[2].text == ">"
        template = head[0].text == "template" and not specialization
        toks = flatten(head)
        if not toks or specialization:
            return
        anonymous = "" in path
        words = [t.text for t in toks]
        first = words[0]
        if first in ("static_assert", "friend", SCOPE):
            return
        if first == "using":
            self.read_using(toks, path)
            return
        if first == "namespace":  # an alias
            if len(toks) > 1:
                self.add(toks[1], "namespace alias", path, True, "=" + "".join(words[3:]))
            return
        if first == "typedef":
            names = [t for t in toks if IDENT.fullmatch(t.text) and t.text not in KEYWORDS]
            if names:
                self.add(names[-1], "alias", path, True, "=" + normal_type(words[1:-1]))
            return
        if re.fullmatch(r"[A-Z][A-Z0-9_]*", first) and len(words) > 1 and words[1] == "()":
            return  # a macro's use: TEST(...) {...}, INSTANTIATE_TEST_SUITE_P(...);
        for k, word in enumerate(words):
            if word in ("()", "=", "{}"):
                break
            if word in TYPE_KEYS:
                self.read_type(toks, k, has_body, path)
                return
        self.read_function_or_variable(toks, has_body, template, path, anonymous)

    def read_type(self, toks, k, has_body, path):
        k += 1
        if k < len(toks) and toks[k].text in ("class", "struct"):
            k += 1  # enum class
        while k < len(toks) and toks[k].text in ("alignas", "()"):
            k += 1
        if k >= len(toks) or not IDENT.fullmatch(toks[k].text) or toks[k].text in KEYWORDS:
            return
        if k + 1 < len(toks) and toks[k + 1].text == SCOPE:
            return  # a class declared elsewhere, defined here
        # A forward declaration names a class another place defines.
        self.add(toks[k], "type", path, has_body)

    def read_using(self, toks, path):
        words = [t.text for t in toks]
        if len(words) > 1 and words[1] == "namespace":
            self.directives.append(([w for w in words[2:] if w != SCOPE], path, toks[0].line))
            return
        if "=" in words:
            self.add(toks[1], "alias", path, True, "=" + normal_type(words[3:]))
            return
        names = [w for w in words[1:] if IDENT.fullmatch(w) and w != "typename"]
        if names:
            token = next(t for t in reversed(toks) if t.text == names[-1])
            self.add(token, "using-declaration", path, True, entity(names))

    def read_function_or_variable(self, toks, has_body, template, path, anonymous):
        words = [t.text for t in toks]
        head_end = next((k for k, w in enumerate(words) if w in ("()", "=", "{}")), len(words))
        specifiers = SPECIFIERS.intersection(words[:head_end])
        for k, is_function in declarators(toks):
            token = toks[k]
            if k > 0 and words[k - 1] in (SCOPE, "~"):
                continue  # a member of a class or a namespace declared elsewhere
            if is_function:
                local = anonymous or "static" in specifiers or (has_body and (
                    template or bool(specifiers & {"inline", "constexpr", "consteval"})))
                self.add(token, "function", path, local)
            else:
                # Every definition of a variable at namespace scope meets a batch's other sources:
                # a const one has internal linkage, an inline one is defined again, and any other
                # would be defined twice in the program.
                self.add(token, "variable", path, "extern" not in specifiers)


def is_type_head(head):
    texts = [t.text for t in head]
    return any(k in texts for k in TYPE_KEYS) and "()" not in texts and "=" not in texts


def is_function_head(head):
    texts = [t.text for t in head]
    return "()" in texts and "=" not in texts


def flatten(head):
    """`head` without `template <...>`, the template arguments after each name, attributes
    (`[[...]]`, one `[]` group after the splitter, and `__attribute__(...)`)."""
    out, i = [], 0
    while i < len(head):
        t = head[i].text
        after_name = out and IDENT.fullmatch(out[-1].text) and out[-1].text != "operator"
        if t == "<" and (after_name or (out and out[-1].text == "template")):
            depth = 0
            while i < len(head):
                if head[i].text == "<":
                    depth += 1
                elif head[i].text == ">":
                    depth -= 1
                    if depth == 0:
                        break
                elif head[i].text in (";", "{}"):
                    break
                i += 1
            i += 1
            continue
        out.append(head[i])
        i += 1
    cleaned = []
    for k, tok in enumerate(out):
        if tok.text == "template" or tok.text == "__attribute__":
            continue
        if tok.text == "()" and k > 0 and out[k - 1].text == "__attribute__":
            continue
        if tok.text == "[]" and (k == 0 or not IDENT.fullmatch(out[k - 1].text)):
            continue
        cleaned.append(tok)
    return cleaned


def declarators(toks):
    """(index, is_function) of each declarator's name in a flat declaration."""
    words = [t.text for t in toks]
    out = []
    k = 0
    while k < len(toks):
        w = words[k]
        prev = words[k - 1] if k > 0 else ""
        named = IDENT.fullmatch(prev) is not None and prev not in KEYWORDS
        if w == "()" and "operator" in words[:k]:
            return out  # an operator: its overloads on different types are meant to meet
        if w == "()" and named:
            out.append((k - 1, True))
            return out
        if w in ("=", "{}", "[]", ",") and named:
            out.append((k - 1, False))
            if w == "=":
                while k < len(toks) and words[k] != ",":
                    k += 1
                continue
        k += 1
    if not out and len(toks) > 1 and IDENT.fullmatch(words[-1]) and words[-1] not in KEYWORDS:
        out.append((len(toks) - 1, False))
    return out


def normal_type(words):
    """An alias's type as text, the fixed-width integers' std:: left out."""
    text = "".join(words)
    return re.sub(r"std::(u?int\d+_t|size_t|ptrdiff_t)\b", r"\1", text)


def entity(names):
    """The key of what a using-declaration or -directive names: its namespace's last part and
    the name, so that `a::b::f` and `b::f` agree."""
    return "::".join(names[-2:])


def read_file(path):
    with open(path, encoding="utf-8") as f:
        source = f.read()
    tokens, macros = tokenize(source)
    reader = Reader(tokens).read()
    includes = [m.group(1) for m in INCLUDE.finditer(source)]
    return reader, macros, includes


_headers = {}


def header_names(header):
    """(names, includes) of a repository header, read once."""
    if header not in _headers:
        path = os.path.join(ROOT, header)
        _headers[header] = read_file(path) if os.path.isfile(path) else None
    return _headers[header]


def header_declarations(includes):
    """Every name the repository headers reachable from `includes` declare."""
    names, seen, todo = [], set(), list(includes)
    while todo:
        header = todo.pop()
        if header in seen:
            continue
        seen.add(header)
        read = header_names(header)
        if read is None:
            continue
        reader, _, more = read
        todo.extend(more)
        names.extend(reader.names)
    return names


def in_namespace(name, namespace):
    real = [p for p in name.path if p]
    return len(real) >= len(namespace) and real[len(real) - len(namespace):] == namespace


def resolve(declared, namespace, name, depth=0):
    """The agreement key of `namespace::name`: the type of an alias, else the entity a
    using-declaration in a header brings (followed), else the name in its namespace."""
    for d in declared:
        if d.text == name and in_namespace(d, namespace):
            if d.kind == "using-declaration" and depth < 8:
                *qualifier, last = d.agreement.split("::")
                return resolve(declared, qualifier, last, depth + 1)
            if d.agreement is not None:
                return d.agreement
            break
    return entity(namespace + [name])


def level(path):
    """Where a file-local name meets others: its namespaces, the anonymous ones left out (an
    anonymous namespace's names are found as its enclosing namespace's). Names of two sources
    meet when their levels are equal; one nested deeper hides the other."""
    return "::".join(p for p in path if p)


def common_level(a, b):
    out = []
    for x, y in zip(a, b):
        if x != y:
            break
        out.append(x)
    return "::".join(out)


def file_local_names(path):
    """{(name, level): (kind, line, agreement)} of what the source at `path` keeps to itself;
    macros have the level "#define"."""
    reader, macros, includes = read_file(path)
    declared = None
    names = {}
    for name in reader.names:
        if not name.local:
            continue
        agreement = name.agreement
        if name.kind == "using-declaration":
            declared = declared if declared is not None else header_declarations(includes)
            *qualifier, last = agreement.split("::")
            agreement = resolve(declared, qualifier, last)
        names.setdefault((name.text, level(name.path)), (name.kind, name.line, agreement))
    for namespace, scope, line in reader.directives:
        declared = declared if declared is not None else header_declarations(includes)
        for d in declared:
            if in_namespace(d, namespace):
                # A using-directive's names appear in the nearest namespace that holds both the
                # directive and the namespace it names.
                where = common_level([p for p in scope if p], [p for p in d.path if p])
                names.setdefault((d.text, where), ("using namespace " + "::".join(namespace),
                                                   line, resolve(declared, namespace, d.text)))
    for macro, line in macros.items():
        names.setdefault((macro, "#define"), ("macro", line, None))
    return names


def clashes(sources):
    """One line per file-local name that two of `sources` share at one level."""
    seen = defaultdict(list)
    for src in sources:
        for key, (kind, line, agreement) in file_local_names(src).items():
            seen[key].append((src, kind, line, agreement))
    report = []
    for (name, where) in sorted(seen):
        places = seen[(name, where)]
        agreements = {agreement for *_, agreement in places}
        if len(places) < 2 or (len(agreements) == 1 and None not in agreements):
            continue
        spots = "; ".join(f"{os.path.relpath(src, ROOT)}:{line} ({kind})"
                          for src, kind, line, _ in places)
        report.append(f"`{name}` in {where or 'the global namespace'}: {spots}")
    return report


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--target", default="", help="the target's name, for the message")
    parser.add_argument("--stamp", help="file written when the names are distinct")
    parser.add_argument("--depfile", help="make-style list of the headers read, for --stamp")
    parser.add_argument("--list", action="store_true", help="print what each source keeps")
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    if args.list:
        for src in args.sources:
            for (name, where), (kind, line, _) in sorted(file_local_names(src).items()):
                print(f"{src}:{line}: {kind} {where}::{name}")
        return 0
    report = clashes(args.sources)
    if report:
        print(f"{args.target or 'these sources'}: file-local names that two sources share and "
              "a unity batch would join; rename one (or share it from a header):",
              file=sys.stderr)
        for line in report:
            print("  " + line, file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("\n".join(args.sources) + "\n")
    if args.stamp and args.depfile:
        read = sorted(os.path.join(ROOT, h) for h, r in _headers.items() if r is not None)
        with open(args.depfile, "w", encoding="utf-8") as f:
            f.write(args.stamp.replace(" ", "\\ ") + ":" +
                    "".join(" \\\n  " + h.replace(" ", "\\ ") for h in read) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
