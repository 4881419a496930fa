#!/usr/bin/env python3
"""Checks every quoted #include of the tree against INCLUDE_RULES.

An include "a/b.h" names top folder `a`. A file under top folder `x` may
include its own folder and the folders INCLUDE_RULES lists for `x`; test code
may also include the `test-code` folders. A top folder that the rules do not
name is an error too, so a new folder gets its line. Exit 0 when every
include keeps the rules, 1 with one line per breach, 2 when the rules file
cannot be read.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".in")
TEST_CODE = re.compile(r"(_test|_bench|_fuzzer)\.cpp$|_test_support\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SKIP_DIRS = {".git", "build", "demo-out", "node_modules"}


def read_rules(path):
    rules = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if ":" not in line:
                raise ValueError(f"{path}:{number}: expected 'folder: folders...'")
            folder, allowed = line.split(":", 1)
            rules[folder.strip()] = set(allowed.split())
    return rules


def top_folders(root):
    return {e for e in os.listdir(root) if os.path.isdir(os.path.join(root, e)) and not e.startswith(".")}


def breaches(root, rules):
    tops = top_folders(root)
    extra_for_tests = rules.get("test-code", set())
    for top in sorted(tops - SKIP_DIRS):
        if top not in rules:
            if any(f.endswith(SOURCE_SUFFIXES) for _, _, files in os.walk(os.path.join(root, top)) for f in files):
                yield f"{top}/: no line in INCLUDE_RULES for this folder"
            continue
        allowed = rules[top] | {top}
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS]
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                may = allowed | extra_for_tests if TEST_CODE.search(name) else allowed
                yield from check_file(path, os.path.relpath(path, root), may, tops)


def check_file(path, shown, may, tops):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            target = m.group(1).split("/", 1)[0]
            if target in tops and "*" not in may and target not in may:
                yield f"{shown}:{number}: includes \"{m.group(1)}\": {shown.split('/')[0]}/ may not include {target}/"


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    try:
        rules = read_rules(os.path.join(root, "INCLUDE_RULES"))
    except (OSError, ValueError) as e:
        print(f"check_includes: {e}", file=sys.stderr)
        return 2
    found = list(breaches(root, rules))
    for line in found:
        print(line, flush=True)
    if found:
        print(f"check_includes: {len(found)} include(s) break INCLUDE_RULES", file=sys.stderr)
        return 1
    print("check_includes: every include keeps INCLUDE_RULES")
    return 0


if __name__ == "__main__":
    sys.exit(main())
