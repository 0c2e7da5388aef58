#!/usr/bin/env python3
"""Compiles every C++ block of a README with each given compiler and runs the blocks that are
programs, so that a snippet which stops compiling, linking or working fails the build's tests.

A block is a fenced block whose info string is cpp, c++ or cxx. How it becomes a translation unit:

* A block that defines `int main(` is a program: compiled as it stands, linked, and run with the
  time limit (a run must end by itself with status 0; every process of a run is killed at the limit,
  and a FIFO it leaves in its temporary directory fails it, since the caller removes its FIFOs).
* Any other block is a fragment: its leading lines that are blank, comments, preprocessor lines or
  `using` lines stay at file scope; the rest becomes the body of a function that is compiled and
  linked but never called. What the caller provides is said in the block itself, on comment lines
  of the form `// Given: <C++ parameter list>`; those parameters become the function's parameters.
  A fragment uses nothing else that it does not declare or include itself.

With --headers DIR, the examples in the comments of the public headers under DIR (and the
\\code{.cpp} blocks of the .dox pages beside them) are checked the same way, as fragments: an
example is introduced by a comment line `// Example:` and an empty comment line, and is made of
the comment lines after them whose text is indented by two more spaces (the form that the API
reference shows as code). Such a fragment is compiled with its header and <VexlarIO/VexlarIO.h>
included; it includes anything else it uses itself.

The blocks are built as the README tells users to build: the build tree is installed into a
scratch prefix and a small CMake project (beside this script) finds it with
find_package(VexlarIO) and links VexlarIO::VexlarIO, which brings the include root, both libraries
and their dependencies. Compiler messages point at the README's own lines (`#line`).

Usage: check-snippets.py --readme README.md --build BUILD_DIR --compiler g++ --compiler clang++
                         [--headers Core] [--timeout SECONDS]
"""

import argparse
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile

CPP_FENCES = {"cpp", "c++", "cxx"}
MAIN = re.compile(r"^\s*int\s+main\s*\(", re.MULTILINE)
GIVEN = re.compile(r"^\s*//\s*Given:\s*(.+?)\s*$")
FILE_SCOPE = re.compile(r"^\s*($|//|#|using\s)")
PROJECT = pathlib.Path(__file__).resolve().parent


def blocks(readme):
    """Yields (first code line number, lines) for each C++ fenced block."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    fence, start, body = None, 0, []
    for number, line in enumerate(lines, start=1):
        stripped = line.strip()
        if fence is None:
            match = re.match(r"^(```+|~~~+)\s*([\w+-]*)", stripped)
            if match:
                fence, start, body = match.group(1), number + 1, []
                language = match.group(2).lower()
        elif stripped.startswith(fence) and stripped.strip(fence[0]) == "":
            if language in CPP_FENCES:
                yield start, body
            fence = None
        else:
            body.append(line)
    if fence is not None:
        sys.exit(f"{readme}:{start - 1}: fenced block never closed")


def header_examples(root):
    """Yields (header, its include name, first code line number, lines) for each example in the
    comments of the public headers under root."""
    for header in sorted(root.rglob("*.h")):
        name = header.relative_to(root).as_posix()
        if "/internal/" in f"/{name}":
            continue
        lines = header.read_text(encoding="utf-8").splitlines()
        number = 0
        while number < len(lines):
            if lines[number].strip() == "// Example:" and number + 1 < len(lines) and \
                    lines[number + 1].strip() == "//":
                indent = lines[number].index("//")
                prefix = " " * indent + "//   "
                body, start = [], number + 3
                number += 2
                while number < len(lines) and (lines[number].startswith(prefix) or
                                               lines[number].strip() == "//"):
                    body.append(lines[number][len(prefix):] if lines[number].startswith(prefix)
                                else "")
                    number += 1
                while body and body[-1] == "":
                    body.pop()
                yield header, name, start, body
            else:
                number += 1
    # Documentation kept beside a header (CommunicationChannel.dox) shows its examples as
    # \code{.cpp} ... \endcode; each is compiled with that header, like a header's example.
    for page in sorted(root.rglob("*.dox")):
        header = page.with_suffix(".h")
        name = header.relative_to(root).as_posix() if header.exists() else "VexlarIO/VexlarIO.h"
        lines = page.read_text(encoding="utf-8").splitlines()
        number = 0
        while number < len(lines):
            if lines[number].strip() == "\\code{.cpp}":
                start, body = number + 2, []
                number += 1
                while number < len(lines) and lines[number].strip() != "\\endcode":
                    body.append(lines[number])
                    number += 1
                indent = min((len(l) - len(l.lstrip()) for l in body if l.strip()), default=0)
                yield page, name, start, [l[indent:] for l in body]
            number += 1


def translation_unit(readme, start, lines):
    """Returns (is_program, source text) for one block."""
    text = "\n".join(lines) + "\n"
    if MAIN.search(text):
        return True, f'#line {start} "{readme}"\n{text}'
    split = 0
    while split < len(lines) and FILE_SCOPE.match(lines[split]):
        split += 1
    given = [m.group(1) for m in map(GIVEN.match, lines) if m]
    prelude = "\n".join(lines[:split])
    body = "\n".join(lines[split:])
    return False, (
        f'#line {start} "{readme}"\n{prelude}\n'
        f"void ReadmeFragment{start}({', '.join(given)}) {{\n"
        f'#line {start + split} "{readme}"\n{body}\n}}\n'
        "int main() { return 0; }  // never runs the fragment: it is only compiled and linked\n")


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kwargs)


def leftover_fifos(directory):
    found = []
    for root, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            if stat.S_ISFIFO(os.lstat(path).st_mode):
                found.append(path)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--readme", required=True, type=pathlib.Path)
    parser.add_argument("--build", required=True, help="the library's build tree")
    parser.add_argument("--compiler", action="append", required=True)
    parser.add_argument("--headers", type=pathlib.Path,
                        help="also check the examples in the comments of the headers under it")
    parser.add_argument("--timeout", type=int, default=60)
    args = parser.parse_args()

    readme = args.readme.resolve()
    units = [(start, *translation_unit(readme, start, lines)) for start, lines in blocks(readme)]
    if not units:
        sys.exit(f"{readme}: no C++ block found")
    # Header examples: (file stem, source, where), compiled like the README's fragments.
    examples = []
    if args.headers:
        root = args.headers.resolve()
        for path, name, start, lines in header_examples(root):
            _, source = translation_unit(path, start, lines)
            source = f"#include <{name}>\n#include <VexlarIO/VexlarIO.h>\n{source}"
            where = path.relative_to(root).as_posix()
            stem = where.replace("/", "_").replace(".", "_")
            examples.append((f"{stem}_line{start}", source, f"{where}:{start}"))
        if not examples:
            sys.exit(f"{args.headers}: no example found in the headers")

    failures = []
    with tempfile.TemporaryDirectory(prefix="vexlar-readme-") as work:
        work = pathlib.Path(work)
        sources = work / "snippets"
        sources.mkdir()
        for start, _, source in units:
            (sources / f"line{start}.cpp").write_text(source, encoding="utf-8")
        for stem, source, _ in examples:
            (sources / f"{stem}.cpp").write_text(source, encoding="utf-8")
        prefix = work / "prefix"
        installed = run(["cmake", "--install", args.build, "--prefix", str(prefix)])
        if installed.returncode != 0:
            print(installed.stdout)
            sys.exit(f"{args.build}: cmake --install failed")

        for compiler in args.compiler:
            tag = pathlib.Path(compiler).name
            if shutil.which(compiler) is None:
                failures.append(f"{tag}: compiler not found")
                continue
            build = work / f"build-{tag}"
            configure = run(["cmake", "-S", str(PROJECT), "-B", str(build), "-G", "Unix Makefiles",
                             f"-DCMAKE_CXX_COMPILER={compiler}", f"-DCMAKE_PREFIX_PATH={prefix}",
                             f"-DSNIPPET_DIR={sources}"])
            if configure.returncode != 0:
                print(configure.stdout)
                failures.append(f"{tag}: the snippet project does not configure")
                continue
            # -k: every block that fails is reported, not only the first.
            built = run(["cmake", "--build", str(build), "--parallel", str(os.cpu_count() or 2),
                         "--", "-k"])
            if built.returncode != 0:
                print(built.stdout)

            for start, is_program, _ in units:
                where = f"{readme.name}:{start} ({tag})"
                program = build / f"line{start}"
                if not program.exists():
                    failures.append(f"{where}: does not compile or link")
                    continue
                if not is_program:
                    print(f"{where}: fragment compiles and links")
                    continue
                scratch = work / f"run-{tag}-{start}"
                scratch.mkdir()
                # timeout runs the program in a process group of its own and, at the limit, kills
                # the whole group: a child the program forked cannot outlive the run.
                result = run(["timeout", "-k", "5", str(args.timeout), str(program)], cwd=scratch,
                             stdin=subprocess.DEVNULL, env={**os.environ, "TMPDIR": str(scratch)})
                fifos = leftover_fifos(scratch)
                if result.returncode == 124:
                    failures.append(f"{where}: did not finish within {args.timeout} s")
                elif result.returncode != 0:
                    failures.append(f"{where}: exited with status {result.returncode}")
                elif fifos:
                    failures.append(f"{where}: left FIFOs behind: {' '.join(fifos)}")
                else:
                    print(f"{where}: program runs")
                    continue
                print(f"--- output of {where}:\n{result.stdout}")
            for stem, _, where in examples:
                if (build / stem).exists():
                    print(f"{where} ({tag}): header example compiles and links")
                else:
                    failures.append(f"{where} ({tag}): header example does not compile or link")

    for failure in failures:
        print(f"FAILED {failure}")
    print(f"{len(units)} C++ blocks, {len(examples)} header examples, {len(args.compiler)} compilers: "
          f"{'ok' if not failures else f'{len(failures)} failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
