#!/usr/bin/env python3
"""Fails when a component includes a header of a component listed after it.

The order is SABREL_COMPONENTS in the top-level CMakeLists.txt: a folder may
only use folders listed before it (and itself). Sources and the component's
own tests are both checked; bench/ and the cross-component tests/ are not
components and may include anything.

Usage: check_layering.py <source root>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
EXTENSIONS = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')


def component_order(root):
    text = open(os.path.join(root, 'CMakeLists.txt'), encoding='utf-8').read()
    m = re.search(r'set\(SABREL_COMPONENTS\s+([^)]*)\)', text)
    if not m:
        sys.exit('check_layering: SABREL_COMPONENTS not found in CMakeLists.txt')
    return m.group(1).split()


def owner(path, components):
    """The component a repository-relative path belongs to, or None."""
    best = None
    for c in components:
        if (path == c or path.startswith(c + '/')) and (best is None or len(c) > len(best)):
            best = c
    return best


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else '.')
    components = component_order(root)
    rank = {c: i for i, c in enumerate(components)}
    problems = []
    for comp in components:
        base = os.path.join(root, comp)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(EXTENSIONS):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root)
                if owner(rel, components) != comp:
                    continue
                text = open(full, encoding='utf-8', errors='replace').read()
                for target in INCLUDE.findall(text):
                    used = owner(target, components)
                    if used is not None and rank[used] > rank[comp]:
                        problems.append(f'{rel}: includes "{target}" of {used}, listed after {comp}')
    for p in problems:
        print(p)
    if problems:
        print(f'{len(problems)} include(s) against the component order', file=sys.stderr)
        return 1
    print(f'{len(components)} components, every include points downward')
    return 0


if __name__ == '__main__':
    sys.exit(main())
