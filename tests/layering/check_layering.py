#!/usr/bin/env python3
"""Checks the module layering of src/ against the build's own declarations.

The rules file is written by CMake (tests/layering/layering.cmake) from the
vp_module declarations: for every module its folder, which headers it owns,
its include root and the include directories it compiles with, as CMake
propagates them through the links; for every program built from src/ its
sources and include directories. A module may use a module whose include root
it sees: its sources what they compile with, its headers only what it
publishes (a header is compiled by every user of the module).

  includes  every #include under src/: no "..", no absolute path, no computed
            include, and the folder it names (resolved as the compiler does,
            the including file's own folder first) must be one the including
            module may use. Include roots already refuse an include spelled
            from the root; this catches the spellings that get round them.
  links     every symbol a module's objects leave undefined and some module
            (or program) defines must be defined by the module itself or by
            one it may use,
            as a link of the modules as shared libraries with -z defs would
            demand; what no module defines is the system's. Reads the
            archives of the normal build with nm.

--probe checks one extra file as if it belonged to the tree (includes: a
source at a path under src/; links: objects of a module) and only that file.
"""

import argparse
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'^\s*#\s*(?:include|include_next|import)\b\s*(.*?)\s*(?://.*)?$')


class Target:
    def __init__(self, fields):
        (self.name, self.kind, self.folder, self.headers, exclude, self.root, sources,
         includes, interface, binaries) = fields
        split = lambda v: [x for x in v.split(';') if x]
        self.exclude = split(exclude)
        self.sources = split(sources)
        self.includes = split(includes)
        self.interface = split(interface)
        self.binaries = split(binaries)


class Rules:
    def __init__(self, path):
        self.targets = []
        with open(path) as f:
            lines = f.read().splitlines()
        self.source_dir = lines[0].split('\t')[1]
        for line in lines[1:]:
            self.targets.append(Target(line.split('\t')))
        self.src = os.path.join(self.source_dir, 'src')
        self.modules = {t.name: t for t in self.targets if t.kind != 'program'}
        self.by_root = {t.root: t.name for t in self.modules.values()}
        self.top_folders = {t.folder.split('/')[0] for t in self.modules.values()}
        self.compiled_by = {}
        for t in self.targets:
            for s in t.sources:
                path = os.path.normpath(os.path.join(self.source_dir, s))
                self.compiled_by.setdefault(path, []).append(t)

    def owner(self, rel):
        """The module owning src/<rel>, a file path, by the folders declared."""
        folder = os.path.dirname(rel)
        best = None
        for t in self.modules.values():
            if t.headers == 'tree':
                inside = folder == t.folder or folder.startswith(t.folder + '/')
                inside = inside and not any(
                    folder == f'{t.folder}/{e}' or folder.startswith(f'{t.folder}/{e}/')
                    for e in t.exclude)
            else:
                inside = folder == t.folder
            if inside and (best is None or len(t.folder) > len(best.folder)):
                best = t
        return best

    def usable(self, directories):
        return {self.by_root[d] for d in directories if d in self.by_root}


def includes_of(path):
    with open(path, errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def check_file(rules, path, as_path, failures):
    """path is read; as_path (under src/) is where it counts as living."""
    rel = os.path.relpath(as_path, rules.src)
    shown = os.path.relpath(as_path, rules.source_dir)
    # (target, the modules it may use, those its own sources may use)
    users = []
    header = not path.endswith(('.cc', '.cpp'))
    if header:
        owner = rules.owner(rel)
        if owner is None:
            failures.append(f'{shown}: lies in {os.path.dirname(rel)}, which is no module\'s folder')
            return
        users.append((owner.name, rules.usable(owner.interface) | {owner.name},
                      rules.usable(owner.includes)))
    else:
        targets = rules.compiled_by.get(os.path.normpath(as_path), [])
        if not targets:
            owner = rules.owner(rel)
            if owner is None:
                failures.append(f'{shown}: is compiled by no target')
                return
            targets = [owner]
        for t in targets:
            usable = rules.usable(t.includes or t.interface)
            if t.kind != 'program':
                usable.add(t.name)
            users.append((t.name, usable, usable))

    for number, spelled in includes_of(path):
        where = f'{shown}:{number}'
        m = re.fullmatch(r'"([^"]*)"|<([^>]*)>', spelled)
        if not m:
            failures.append(f'{where}: #include {spelled}: computed include; name the header')
            continue
        name = m.group(1) if m.group(1) is not None else m.group(2)
        quoted = m.group(1) is not None
        parts = name.split('/')
        if name.startswith('/') or '..' in parts or '.' in parts:
            failures.append(f'{where}: #include {spelled}: a path out of the folder; spell the '
                            f'include from src/, as the modules it may use publish it')
            continue
        resolved = None
        if quoted and os.path.exists(os.path.join(os.path.dirname(as_path), name)):
            resolved = os.path.normpath(os.path.join(os.path.dirname(rel), name))
        elif os.path.exists(os.path.join(rules.src, name)) or \
                (quoted and parts[0] in rules.top_folders):
            resolved = name  # from the include roots (or generated, as the version header)
        if resolved is None:
            continue  # a system or third-party header (<net/if.h> is not net/)
        target = rules.owner(resolved)
        if target is None:
            failures.append(f'{where}: #include {spelled}: {os.path.dirname(resolved)} is no '
                            f'module\'s folder')
            continue
        for user, usable, private in users:
            if target.name in usable:
                continue
            if target.name in private:
                why = (f'which {user} links PRIVATE only; its headers are compiled by its users, '
                       f'so link it PUBLIC')
            else:
                why = f'which {user} does not link'
            failures.append(f'{where}: #include {spelled}: {resolved} belongs to {target.name}, '
                            + why)


def check_includes(rules, probes):
    failures = []
    if probes:
        for as_path, path in probes:
            check_file(rules, path, os.path.join(rules.source_dir, as_path), failures)
    else:
        count = 0
        for folder, _, files in os.walk(rules.src):
            for name in sorted(files):
                if not name.endswith('.md'):
                    path = os.path.join(folder, name)
                    check_file(rules, path, path, failures)
                    count += 1
        print(f'layering: {count} files under src/ checked against '
              f'{len(rules.modules)} modules')
    return failures


def symbols(files):
    """(defined, undefined) external symbols of archives or objects."""
    out = subprocess.run(['nm', '-P', '-g', *files], check=True, capture_output=True,
                         text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(':'):
            continue
        name, kind = fields[0], fields[1]
        if kind in 'Uw':
            undefined.add(name)
        else:
            defined.add(name)
    return defined, undefined


def demangle(names):
    out = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True)
    return out.stdout.splitlines() if out.returncode == 0 else names


def check_links(rules, probe):
    with_binaries = [t for t in rules.targets if t.binaries]
    missing = [b for t in with_binaries for b in t.binaries if not os.path.exists(b)]
    if missing:
        return [f'{b}: missing; build the tree first' for b in missing]
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        tables = dict(zip((t.name for t in with_binaries),
                          pool.map(lambda t: symbols(t.binaries), with_binaries)))
    defined_by = {}  # what the programs' own objects define counts too
    for name, (defined, _) in tables.items():
        for s in defined:
            defined_by.setdefault(s, set()).add(name)

    if probe:
        module, objects = probe
        owner = rules.modules[module]
        checked = [(owner, symbols(objects))]
    else:
        checked = [(t, tables[t.name]) for t in with_binaries]

    failures = []
    for t, (defined, undefined) in checked:
        usable = rules.usable(t.includes or t.interface)
        if t.kind != 'program':
            usable.add(t.name)
        own = defined | (tables[t.name][0] if t.name in tables else set())
        wrong = {}
        for s in undefined - own:
            modules = defined_by.get(s)
            if modules and not modules & usable:
                wrong.setdefault(', '.join(sorted(modules)), []).append(s)
        for modules, names in sorted(wrong.items()):
            for name in sorted(demangle(sorted(names))):
                failures.append(f'{t.name}: calls {name}, defined in {modules}, which '
                                f'{t.name} does not link')
    if not probe:
        print(f'layering: the undefined symbols of {len(checked)} targets checked')
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('check', choices=['includes', 'links'])
    parser.add_argument('--rules', required=True)
    parser.add_argument('--probe', nargs='+', metavar='ARG',
                        help='includes: SRC_PATH FILE; links: MODULE OBJECT...')
    args = parser.parse_args()
    rules = Rules(args.rules)
    if args.check == 'includes':
        probes = None
        if args.probe:
            if len(args.probe) != 2:
                parser.error('includes --probe takes SRC_PATH FILE')
            probes = [tuple(args.probe)]
        failures = check_includes(rules, probes)
    else:
        probe = None
        if args.probe:
            if len(args.probe) < 2 or args.probe[0] not in rules.modules:
                parser.error('links --probe takes MODULE OBJECT...')
            probe = (args.probe[0], args.probe[1:])
        failures = check_links(rules, probe)
    for f in failures:
        print(f, file=sys.stderr)
    if failures:
        print(f'layering: {len(failures)} faults', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
