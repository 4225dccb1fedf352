#!/usr/bin/env python3
"""Keeps the tree's layering: every include points down, portable files
leave the platform to platform/, and a file named for one OS is built for
that OS alone.

Usage: check_layering.py ROOT      checks the tree at ROOT
       check_layering.py --self-test  shows that a wrong include is caught

docs/architecture.md states the rules this script enforces.
"""
import os
import re
import sys
import tempfile

# What each folder may include, besides itself. A folder not listed here
# (bench/, tests/) may include anything.
ALLOWED = {
    "platform": set(),
    "common/config": {"platform"},
    "common/log": {"platform", "common/config"},
    "netlib": set(),
    "register": {"platform", "common/config", "common/log"},
    "recognition": {"platform", "common/config", "common/log", "register"},
    "access": {"platform", "common/config", "common/log", "register", "netlib"},
    "service": {"platform", "common/config", "common/log", "register", "recognition", "access"},
    "standin": {"platform", "common/config", "common/log", "recognition"},
    "tools": {"platform", "common/config", "common/log", "access", "standin"},
}

# Single files allowed one include beyond their folder's rule, and why.
EXCEPTIONS = {
    # On Linux the stand-in is linked into the agent; its entry registers it.
    ("service/main_posix.cpp", "standin"),
}

SOURCE = re.compile(r".*\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
PLATFORM_TEST = re.compile(
    r"^\s*#\s*(if|ifdef|ifndef|elif)\b.*\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|"
    r"_MSC_VER|__MINGW32__|__MINGW64__)\b")
OS_FILE = re.compile(r".*_(posix|windows)\.(cpp|h)$")
OS_SOURCE = re.compile(r"[\w.]*_(posix|windows)\.cpp\b")
CMAKE_IF = re.compile(r"^\s*if\s*\((.*)\)\s*$", re.IGNORECASE)
CMAKE_ELSE = re.compile(r"^\s*else(if)?\s*\(", re.IGNORECASE)
CMAKE_ENDIF = re.compile(r"^\s*endif\s*\(", re.IGNORECASE)


def unconditional_os_sources(cmake_text):
    """OS-named sources a CMakeLists.txt builds outside any branch on WIN32:
    portable code under an OS's name, which the platform-test rule would miss."""
    found = []
    branches = []  # per open if(): whether it branches on WIN32
    for line in cmake_text.splitlines():
        code = line.split("#", 1)[0]
        opened = CMAKE_IF.match(code)
        if opened:
            branches.append("WIN32" in opened.group(1).upper())
            continue
        if CMAKE_ENDIF.match(code):
            if branches:
                branches.pop()
            continue
        if CMAKE_ELSE.match(code):
            continue
        if any(branches):
            continue
        found.extend(match.group(0) for match in OS_SOURCE.finditer(code))
    return found


def folder_of(relative):
    """The layer a path belongs to: the longest ALLOWED key that prefixes it."""
    best = None
    for folder in ALLOWED:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def check(root):
    problems = []
    for layer in ALLOWED:
        base = os.path.join(root, layer)
        for directory, _, files in os.walk(base):
            for name in sorted(files):
                if not SOURCE.match(name):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root).replace(os.sep, "/")
                if folder_of(relative) != layer:
                    continue  # belongs to a deeper layer, checked there
                with open(path, encoding="utf-8", errors="replace") as source:
                    lines = source.readlines()
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if match:
                        target = folder_of(match.group(1))
                        if target is None and "/" in match.group(1):
                            # generated headers and third-party paths are not layers
                            top = match.group(1).split("/")[0]
                            if top in ("bench", "tests"):
                                target = top
                        if (target is not None and target != layer
                                and target not in ALLOWED[layer]
                                and (relative, target) not in EXCEPTIONS):
                            problems.append(
                                f"{relative}:{number}: {layer}/ includes "
                                f"{match.group(1)} from {target}/, a layer it may not use")
                    if (PLATFORM_TEST.match(line) and not OS_FILE.match(name)
                            and not (layer == "platform" and name.endswith(".h"))):
                        problems.append(
                            f"{relative}:{number}: a portable file tests the platform; "
                            "put the difference in a _posix/_windows file")
        cmake = os.path.join(base, "CMakeLists.txt")
        if os.path.isfile(cmake):
            with open(cmake, encoding="utf-8", errors="replace") as lists:
                for name in unconditional_os_sources(lists.read()):
                    problems.append(
                        f"{layer}/CMakeLists.txt: {name} is named for one OS but built for "
                        "both; give portable code a portable name")
    return problems


def self_test():
    with tempfile.TemporaryDirectory() as root:
        def write(relative, text):
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)

        write("register/good.cpp", '#include "platform/text.h"\n#include "common/log/log.h"\n')
        write("platform/os.h", "#ifdef _WIN32\n#endif\n")
        write("service/main_posix.cpp", '#include "standin/standin_posix.h"\n')
        write("service/CMakeLists.txt",
              "add_library(service STATIC main.cpp)\nif(WIN32)\n"
              "    target_sources(service PRIVATE main_windows.cpp)\nelse()\n"
              "    target_sources(service PRIVATE main_posix.cpp)\nendif()\n")
        if check(root):
            print("self-test: a sound tree was refused:", check(root))
            return 1
        write("register/bad.cpp", '#include "access/client_item.h"\n')
        write("common/log/portable.cpp", "#if defined(_WIN32)\n#endif\n")
        write("register/CMakeLists.txt",
              "add_library(register STATIC good.cpp\n    gaps_windows.cpp)\n")
        found = check(root)
        expected = ["register/bad.cpp:1:", "common/log/portable.cpp:1:",
                    "register/CMakeLists.txt: gaps_windows.cpp"]
        missing = [e for e in expected if not any(p.startswith(e) for p in found)]
        if missing or len(found) != len(expected):
            print("self-test: expected", expected, "got", found)
            return 1
    print("self-test: a wrong include, a portable platform test and portable code under an "
          "OS's name are caught")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layering problem(s); see docs/architecture.md")
        return 1
    print("layering: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
