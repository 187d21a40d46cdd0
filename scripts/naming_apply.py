#!/usr/bin/env python3
"""Applies the renames of a clang-tidy readability-identifier-naming export.

clang-apply-replacements gives up on the whole tree when two translation
units disagree about one location, and clang-tidy 16 gets things wrong that
a plain apply would write into the sources or leave half done:

- Implicit references (the default capture of a lambda, the hidden parameter
  copies of a coroutine, an implicit copy) are reported at the `&`, `this`,
  `co_await` or `co_return` token instead of at a name. Every replacement
  must cover exactly the old name; others are dropped.
- A type named through a qualifier or inside a declaration (`const T& x`,
  `static T f()`) is reported at the start of that declaration. For types the
  name is looked for further on in the same declaration.
- References to a type alias inside template arguments, functional casts
  and many declarations get no fix at all. A renamed alias is therefore
  replaced as a whole word in the code of its own file and of every file
  that includes that file (a type name cannot silently mean something else:
  a wrong hit fails to build); an alias declared in a class is followed
  into the other files only where it is written after `::`, since a bare
  word like `type` there may well be a parameter.
- A constant whose name begins with a lower-case `k` loses that letter as if
  it were the prefix (`keyLength` became `kEyLength`, `k` became `k_`); the
  new name is computed here instead.
- When two bad replacements overlap, clang-tidy withholds every fix of both
  diagnostics in that translation unit. A declaration that no translation
  unit offered a fix for is renamed with clang-rename, which resolves
  references without the implicit code, from its offset once the other
  renames are in place. A declaration that others did rename gets its old
  name replaced as a whole word in the code of the main file of the unit
  that withheld it, unless that file also holds another declaration of the
  same old name that is renamed differently (then it is reported).

Identical replacements from several translation units collapse into one; a
location that two different new names claim is left alone and reported.

- Designated initialisers (`{.padLen = 3}`) of a renamed data member get no
  fix; they are found by their syntax in the files that can see the member.
- Comments are not touched, except that a name quoted in backticks, or a
  name no English word is spelt like (`copyLoop`, `buf_`, `kB`), follows its
  rename where the tree renames that old name one way only and nothing in
  the code is still called that.

The hand-kept list (--fixups) holds what no tool can decide: each line
"path old new" gives the declaration named `old` in file `path` the name
`new` instead of the mechanical one (a type and a function that would be
spelt the same, two constants that differ only in case, one-letter names).
A line "pre path old new" is a plain rename of the whole word `old` in the
code of `path` done before clang-tidy runs, for a name the rule accepts but
that a renamed one would collide with (a test fixture named like the class
it tests); it is skipped once `new` occurs in the file.

Usage: naming_apply.py FIXES_DIR --build DIR [--root DIR] [--fixups FILE]
                       [--jobs N] [--extra-arg ARG]...
       naming_apply.py --pre [--root DIR] --fixups FILE
"""
import argparse
import bisect
import collections
import concurrent.futures
import os
import re
import subprocess
import sys

import yaml

MESSAGE = re.compile(r"invalid case style for (.+?) '([^']*)'")
SPLITTER = re.compile(
    r"([a-z0-9A-Z]*)(_+)|([A-Z]?[a-z0-9]+)([A-Z]|$)|([A-Z]+)([A-Z][a-z0-9])|([A-Z]+)$")

# The style of each kind of name clang-tidy reports, as .clang-tidy sets it.
SNAKE, SNAKE_, CAMEL, K_CAMEL, UPPER = range(5)
STYLE = {
    "variable": SNAKE, "parameter": SNAKE, "member": SNAKE, "class member": SNAKE,
    "namespace": SNAKE, "private member": SNAKE_, "protected member": SNAKE_,
    "class": CAMEL, "struct": CAMEL, "union": CAMEL, "enum": CAMEL, "type alias": CAMEL,
    "typedef": CAMEL, "function": CAMEL, "method": CAMEL, "concept": CAMEL,
    "type template parameter": CAMEL, "value template parameter": CAMEL,
    "template template parameter": CAMEL, "template parameter": CAMEL,
    "global constant": K_CAMEL, "static constant": K_CAMEL, "class constant": K_CAMEL,
    "enum constant": K_CAMEL, "scoped enum constant": K_CAMEL,
    "macro definition": UPPER,
}
TYPE_KINDS = {"class", "struct", "union", "enum", "type alias", "typedef"}
ALIAS_KINDS = {"type alias", "typedef"}
MEMBER_KINDS = {"member", "private member", "protected member"}
SOURCE_DIRS = ("src", "tests", "bench", "fuzz")
INCLUDE = re.compile(rb'^\s*#\s*include\s*"([^"]+)"', re.M)
NOT_CODE = re.compile(
    rb'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.S)


def words(name):
    """Splits a name into words the way clang-tidy's fix-its do."""
    out = []
    for part in [p for p in name.split("_") if p]:
        while part:
            m = SPLITTER.match(part)
            if not m:
                break
            g = m.groups()
            if g[1]:
                out.append(g[0])
                part = part[len(m.group(0)):]
            elif g[2]:
                out.append(g[2])
                part = part[len(m.group(0)) - len(g[3]):]
            elif g[4]:
                out.append(g[4])
                part = part[len(m.group(0)) - len(g[5]):]
            elif g[6]:
                out.append(g[6])
                part = part[len(m.group(0)):]
            else:
                break
    return out


def restyle(name, kind):
    style = STYLE.get(kind)
    w = words(name)
    if style is None or not w:
        return None
    camel = "".join(x[:1].upper() + x[1:].lower() for x in w)
    if style == SNAKE:
        return "_".join(x.lower() for x in w)
    if style == SNAKE_:
        return "_".join(x.lower() for x in w) + "_"
    if style == CAMEL:
        return camel
    if style == K_CAMEL:
        if re.fullmatch(r"k[A-Z][A-Za-z0-9]*", name):
            return "k" + name[1:].replace("_", "")
        return "k" + camel
    return "_".join(x.upper() for x in w)


def code_only(data):
    """The text with comments and literals blanked out, offsets kept."""
    return NOT_CODE.sub(lambda m: b" " * len(m.group(0)), data)


def in_class(code, off):
    """Whether offset `off` of the masked code is inside a class body."""
    depth = 0
    for i in range(off - 1, -1, -1):
        c = code[i:i + 1]
        if c == b"}":
            depth += 1
        elif c == b"{":
            if depth == 0:
                head = re.split(rb"[;{}]", code[:i])[-1]
                return re.search(rb"\b(struct|class|union)\b", head) is not None
            depth -= 1
    return False


def word_re(name):
    return re.compile(rb"(?<![A-Za-z0-9_.])(?<!->)" + re.escape(name) + rb"(?![A-Za-z0-9_])")


def read_fixups(path):
    """The chosen names {(path, old): new} and the pre-pass renames."""
    chosen, pre = {}, []
    if path:
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = line.split("#", 1)[0].split()
                if not fields:
                    continue
                if len(fields) == 4 and fields[0] == "pre":
                    pre.append(tuple(fields[1:]))
                elif len(fields) == 3:
                    chosen[(fields[0], fields[1])] = fields[2]
                else:
                    sys.exit(f"naming: bad fixup line: {line.strip()}")
    return chosen, pre


def pre_pass(root, pre):
    for path, old, new in pre:
        full = os.path.join(root, path)
        if not os.path.exists(full):
            continue
        with open(full, "rb") as f:
            data = f.read()
        code = code_only(data)
        if word_re(new.encode()).search(code):
            continue
        hits = [m.start() for m in word_re(old.encode()).finditer(code)]
        for off in reversed(hits):
            data = data[:off] + new.encode() + data[off + len(old):]
        if hits:
            with open(full, "wb") as f:
                f.write(data)
            print(f"naming: pre-pass {old} -> {new} in {path} ({len(hits)})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("fixes", nargs="?", help="a directory of per-unit clang-tidy exports (*.yaml)")
    ap.add_argument("--root", default=os.getcwd(), help="only files under this directory change")
    ap.add_argument("--build", help="the build directory with compile_commands.json")
    ap.add_argument("--pre", action="store_true", help="only do the pre-pass renames")
    ap.add_argument("--fixups", help="the hand-kept list of renames")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--extra-arg", action="append", default=[])
    args = ap.parse_args()
    chosen, pre = read_fixups(args.fixups)
    root = os.path.realpath(args.root) + os.sep
    if args.pre:
        pre_pass(root, pre)
        return 0
    if not args.fixes or not args.build:
        ap.error("FIXES_DIR and --build are needed")

    units = []  # (main file, diagnostics)
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    for name in sorted(os.listdir(args.fixes)):
        if name.endswith(".yaml"):
            with open(os.path.join(args.fixes, name), encoding="utf-8") as f:
                doc = yaml.load(f, Loader=loader) or {}
            units.append((os.path.realpath(doc.get("MainSourceFile") or ""),
                          doc.get("Diagnostics") or []))

    contents, masked = {}, {}

    def text_of(path):
        if path not in contents:
            with open(path, "rb") as f:
                contents[path] = f.read()
        return contents[path]

    def code_of(path):
        if path not in masked:
            masked[path] = code_only(text_of(path))
        return masked[path]

    def rel(path):
        return os.path.relpath(path, root)

    def new_name(decl_path, old, kind, suggested):
        override = chosen.get((rel(decl_path), old))
        if override:
            return override
        if STYLE.get(kind) == K_CAMEL or suggested is None:
            return restyle(old, kind)
        return suggested

    edits = collections.defaultdict(dict)  # (file, offset) -> {(length, new): old}
    offered = set()  # declarations some translation unit offered a fix for
    unfixed = {}  # declaration -> (kind, old)
    followed = {}  # renamed aliases and data members: declaration -> (kind, old, new)
    withheld = collections.defaultdict(set)  # declaration -> main files without its fix
    names_in = collections.defaultdict(set)  # (file, old) -> new names given there
    dropped = collections.Counter()
    diags = []
    for main_file, unit in units:
        for diag in unit:
            msg = diag["DiagnosticMessage"]
            m = MESSAGE.match(msg["Message"])
            if not m or not msg.get("FilePath"):
                continue
            kind, old = m.group(1), m.group(2)
            decl = (os.path.realpath(msg["FilePath"]), msg["FileOffset"])
            reps = msg.get("Replacements") or []
            if not reps:
                unfixed[decl] = (kind, old)
                withheld[decl].add(main_file)
                continue
            diags.append((kind, old, decl, reps))
            offered.add(decl)
    for kind, old, decl, reps in diags:
        new = new_name(decl[0], old, kind, reps[0]["ReplacementText"])
        unfixed[decl] = (kind, old, new)
        for r in reps:
            names_in[(os.path.realpath(r["FilePath"]), old)].add(new)
    for kind, old, decl, reps in diags:
        new = unfixed[decl][2]
        if (kind in ALIAS_KINDS or kind in MEMBER_KINDS) and decl[0].startswith(root):
            followed[decl] = (kind, old, new)
        for r in reps:
            path = os.path.realpath(r["FilePath"])
            if not path.startswith(root):
                continue
            off, length = r["Offset"], r["Length"]
            if text_of(path)[off:off + length] != old.encode():
                found = None
                if kind in TYPE_KINDS:
                    code = code_of(path)
                    end = re.compile(rb"[;{}]").search(code, off)
                    found = word_re(old.encode()).search(code, off, end.start() if end else len(code))
                if not found:
                    dropped[(rel(path), old, new)] += 1
                    continue
                off, length = found.start(), len(old)
            edits[(path, off)][(length, new)] = old

    # Units that withheld the fix of a declaration others renamed.
    for decl, mains in withheld.items():
        if decl not in offered:
            continue
        kind, old, new = unfixed[decl]
        for path in mains:
            if not path.startswith(root):
                continue
            if names_in.get((path, old), {new}) != {new}:
                print(f"naming: {old} -> {new} left in {rel(path)}: "
                      f"it also names something renamed {sorted(names_in[(path, old)])}")
                continue
            pattern = re.compile(rb"(?<![A-Za-z0-9_])" + re.escape(old.encode()) +
                                 rb"(?![A-Za-z0-9_])")
            for found in pattern.finditer(code_of(path)):
                edits[(path, found.start())][(len(old), new)] = old

    # Who includes whom, to follow a renamed alias into its users.
    includers = collections.defaultdict(set)
    sources = []
    for top in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            sources += [os.path.join(dirpath, n) for n in names if n.endswith((".h", ".cc"))]
    for path in sources:
        for inc in INCLUDE.findall(text_of(path)):
            inc = inc.decode()
            for base in (os.path.dirname(path), os.path.join(root, "src"), os.path.join(root, "tests")):
                target = os.path.realpath(os.path.join(base, inc))
                if os.path.exists(target):
                    includers[target].add(path)
                    break

    for (decl_path, decl_off), (kind, old, new) in followed.items():
        reach, todo = set(), [decl_path]
        while todo:
            p = todo.pop()
            if p not in reach:
                reach.add(p)
                todo += includers.get(p, ())
        member_alias = kind in ALIAS_KINDS and in_class(code_of(decl_path), decl_off)
        if kind in ALIAS_KINDS:
            pattern, group = word_re(old.encode()), 0
        else:
            pattern = re.compile(rb"[{,]\s*\.(" + re.escape(old.encode()) + rb")\s*[={]")
            group = 1
        for path in reach:
            if member_alias and path != decl_path:
                # Outside its own file a member alias is written X::old; a
                # bare `type` there is some other thing's name.
                pattern = re.compile(rb"::\s*(" + re.escape(old.encode()) + rb")(?![A-Za-z0-9_])")
                group = 1
            elif member_alias:
                pattern, group = word_re(old.encode()), 0
            for found in pattern.finditer(code_of(path)):
                edits[(path, found.start(group))][(len(old), new)] = old

    by_file = collections.defaultdict(list)
    clashes = []
    for (path, off), choices in edits.items():
        if len(choices) > 1:
            clashes.append((rel(path), off, sorted(n for _, n in choices)))
            continue
        ((length, new),) = choices.keys()
        by_file[path].append((off, length, new))

    changed = 0
    shifts = {}  # file -> (sorted ends of applied edits, running size change)
    for path, reps in by_file.items():
        data = text_of(path)
        out, last, applied = [], len(data), []
        for off, length, new in sorted(reps, reverse=True):
            if off + length > last:  # overlapping ranges: keep the later one
                clashes.append((rel(path), off, [new]))
                continue
            out.append(data[off + length:last])
            out.append(new.encode())
            last = off
            applied.append((off + length, len(new) - length))
        out.append(data[:last])
        applied.reverse()
        ends, total, acc = [], [], 0
        for end, delta in applied:
            acc += delta
            ends.append(end)
            total.append(acc)
        shifts[path] = (ends, total)
        new_data = b"".join(reversed(out))
        if new_data != data:
            with open(path, "wb") as f:
                f.write(new_data)
            changed += 1

    def moved(path, off):
        ends, total = shifts.get(path, ([], []))
        i = bisect.bisect_right(ends, off)
        return off + (total[i - 1] if i else 0)

    print(f"naming: {sum(len(r) for r in by_file.values())} renames in {changed} files")
    for (path, old, new), n in sorted(dropped.items()):
        print(f"naming: dropped {n} misplaced rename(s) {old} -> {new} in {path}")
    for path, off, names in sorted(clashes):
        print(f"naming: conflicting renames at {path}+{off}: {', '.join(names)}")

    # clang-rename finds the references from the declaration's offset, so
    # each file's leftovers go in one run over that file as main file.
    per_file = collections.defaultdict(list)
    for (path, off), (kind, old, *_) in sorted(unfixed.items()):
        if (path, off) in offered or not path.startswith(root):
            continue
        new = new_name(path, old, kind, None)
        if new is None:
            print(f"naming: cannot restyle {kind} '{old}' in {rel(path)}")
            continue
        print(f"naming: clang-rename {kind} {old} -> {new} in {rel(path)}")
        per_file[rel(path)] += [f"--offset={moved(path, off)}", f"--new-name={new}"]

    def rename(path):
        cmd = ["clang-rename-16", "-p", args.build, "-i", *per_file[path]]
        cmd += [f"--extra-arg={a}" for a in args.extra_arg] + [os.path.join(root, path)]
        return path, subprocess.run(cmd, capture_output=True, text=True)

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        for path, r in pool.map(rename, sorted(per_file)):
            if r.returncode != 0:
                failed += 1
                print(f"naming: clang-rename failed on {path}:\n{r.stderr}", file=sys.stderr)
    quote_renamed_names(edits, sources)
    return 1 if failed else 0


def quote_renamed_names(edits, sources):
    """Comments that mention a renamed name follow the rename.

    A name quoted in backticks follows anywhere; one written bare only if it
    cannot be an English word (a capital after its first letter, or an
    underscore). Only when the tree renamed it one way, and only when the
    old name no longer names anything in the code (a quoted `conn` may well
    be a parameter the rule already accepts).
    """
    news = collections.defaultdict(set)
    for _, choices in edits.items():
        for (_, new), old in choices.items():
            news[old].add(new)
    in_code = set()
    texts = {}
    for path in sources:
        with open(path, "rb") as f:
            texts[path] = f.read()
        in_code.update(re.findall(rb"[A-Za-z_][A-Za-z0-9_]*", code_only(texts[path])))
    # A word in a comment, `quoted` or bare; `a.b`, `a::b` and `a->b` parts
    # are words of their own.
    word = re.compile(rb"(`?)(?<![A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*)(?![A-Za-z0-9_])(`?)")
    not_english = re.compile(rb"[A-Za-z][A-Za-z0-9]*[A-Z_][A-Za-z0-9_]*|_[A-Za-z0-9_]+")
    comment = re.compile(rb"//[^\n]*|/\*.*?\*/", re.S)

    def follow(q):
        old = q.group(2)
        new = news.get(old.decode(), ())
        quoted = q.group(1) == b"`" and q.group(3) == b"`"
        if len(new) != 1 or old in in_code or not (quoted or not_english.fullmatch(old)):
            return q.group(0)
        return q.group(1) + next(iter(new)).encode() + q.group(3)

    for path in sources:
        data = texts[path]
        out = NOT_CODE.sub(
            lambda c: word.sub(follow, c.group(0)) if comment.fullmatch(c.group(0)) else c.group(0),
            data)
        if out != data:
            with open(path, "wb") as f:
                f.write(out)


if __name__ == "__main__":
    sys.exit(main())
