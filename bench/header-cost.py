#!/usr/bin/env python3
"""What including <VexlarIO/VexlarIO.h> costs a program: compile time, against two floors.

Three empty programs are compiled with `g++ -std=c++17 -fsyntax-only`, interleaved, each the given
number of times (best of 5 by default):

* umbrella: includes only <VexlarIO/VexlarIO.h>;
* interfaces: includes only what the public interfaces must expose: the standard headers that
  they use and Boost's intrusive pointer, exception, error-information and throw headers;
* string+memory+vector: includes <string>, <memory> and <vector>.

It prints each one's best and median time and the ratios of the umbrella to the two floors, and,
for the umbrella, its preprocessed lines, headers, macros and whether glog's or Boost.Thread's
names reach the user. Timings depend on the machine and its load; compare them within one run.

Usage: bench/header-cost.py [--include DIR]... [--runs N] [--compiler g++]
Without --include, the tree's Core/ and build/debug/Core (for the generated Version.h) are used.
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

PROGRAMS = {
    "umbrella": ["VexlarIO/VexlarIO.h"],
    "interfaces": [
        "atomic", "chrono", "cstdint", "cstdio", "exception", "filesystem", "memory", "mutex",
        "optional", "stdexcept", "string", "tuple", "type_traits", "vector",
        "boost/intrusive_ptr.hpp", "boost/exception/exception.hpp", "boost/exception/info.hpp",
        "boost/exception/get_error_info.hpp", "boost/throw_exception.hpp",
    ],
    "string+memory+vector": ["string", "memory", "vector"],
}
# Names that a user's program or another library may define for itself.
FOREIGN_MACROS = ["LOG", "CHECK", "CHECK_EQ", "DCHECK", "VLOG", "BOOST_THREAD_VERSION"]


def write_programs(directory):
    paths = {}
    for name, headers in PROGRAMS.items():
        path = directory / (name.replace("+", "_") + ".cpp")
        path.write_text("".join(f"#include <{h}>\n" for h in headers) + "int main() {}\n")
        paths[name] = path
    return paths


def compile_once(compiler, flags, path):
    start = time.perf_counter()
    subprocess.run([compiler, *flags, "-fsyntax-only", str(path)], check=True)
    return time.perf_counter() - start


def umbrella_shape(compiler, flags, path):
    """Preprocessed lines, distinct headers, defined macros and the foreign ones among them."""
    lines = subprocess.run([compiler, *flags, "-E", str(path)], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    headers = {line.split('"')[1] for line in lines if line.startswith("# ") and '"' in line}
    headers = {h for h in headers if not h.startswith("<") and h != str(path)}
    macros = subprocess.run([compiler, *flags, "-E", "-dM", str(path)], check=True,
                            capture_output=True, text=True).stdout.splitlines()
    names = {m.split()[1].split("(")[0] for m in macros if m.startswith("#define ")}
    return len(lines), len(headers), len(names), [m for m in FOREIGN_MACROS if m in names]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--include", action="append", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--compiler", default="g++")
    args = parser.parse_args()
    includes = args.include or [ROOT / "Core", ROOT / "build" / "debug" / "Core"]
    flags = ["-std=c++17", *(f"-I{d}" for d in includes)]

    with tempfile.TemporaryDirectory(prefix="vexlar-header-cost-") as work:
        paths = write_programs(pathlib.Path(work))
        times = {name: [] for name in paths}
        for name, path in paths.items():  # one untimed pass warms the file cache
            compile_once(args.compiler, flags, path)
        for _ in range(args.runs):
            for name, path in paths.items():
                times[name].append(compile_once(args.compiler, flags, path))
        shape = umbrella_shape(args.compiler, flags, paths["umbrella"])

    print(f"{args.compiler} {' '.join(flags)} -fsyntax-only, {args.runs} interleaved runs each")
    for name, runs in times.items():
        print(f"  {name:22} best {min(runs):6.3f} s   median {statistics.median(runs):6.3f} s")
    umbrella = times["umbrella"]
    for floor in ("interfaces", "string+memory+vector"):
        print(f"  umbrella / {floor:22} best {min(umbrella) / min(times[floor]):5.2f}x   "
              f"median {statistics.median(umbrella) / statistics.median(times[floor]):5.2f}x")
    lines, headers, macros, foreign = shape
    print(f"  umbrella preprocesses to {lines} lines from {headers} headers and defines {macros} "
          f"macros; of {', '.join(FOREIGN_MACROS)}: {', '.join(foreign) or 'none'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
