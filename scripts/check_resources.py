#!/usr/bin/env python3
"""Checks every kernel of the CUDA build against what a GPU can launch, from ptxas's -v report.

The CUDA build compiles with -Xptxas=-v and keeps the compiler's messages next to each object file as
<object>.ptxas (scripts/ptxas_report.sh). For every kernel and architecture this prints registers, stack frame and
spills, and fails, naming the kernel and the figure, when

- registers x its largest launch block exceed the 65,536 registers of a multiprocessor,
- its stack frame exceeds 1 KiB (the driver reserves the frame for every resident thread), or
- a likelihood, amplitude or coupling-Hessian kernel spills (stores registers to local memory on its hot path).

Launch blocks: every kernel is launched with at most 256 threads per block unless its definition states a larger
__launch_bounds__(N), which then is its largest block. The kernels that must not spill are the kernels defined in
src/likelihood, src/amplitudes and src/hessian/CouplingHessianKernels.cu.

Usage: check_resources.py BUILD_DIR [--source SRC_DIR]
"""

import argparse
import pathlib
import re
import subprocess
import sys

REGISTERS_PER_MULTIPROCESSOR = 65536
MAX_STACK_FRAME = 1024
DEFAULT_LAUNCH_BLOCK = 256
NO_SPILL_SOURCES = ("likelihood/*.cu", "likelihood/*.h", "amplitudes/*.cu", "amplitudes/*.h",
                    "hessian/CouplingHessianKernels.cu", "hessian/CouplingHessianKernels.h")

ENTRY = re.compile(r"ptxas info\s*: Compiling entry function '(\S+)' for '(\w+)'")
PROPERTIES = re.compile(r"ptxas info\s*: Function properties for (\S+)")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"ptxas info\s*: Used (\d+) registers")
KERNEL_DEFINITION = re.compile(r"__global__\s+(?:__launch_bounds__\s*\(\s*(\d+)[^)]*\)\s*)?void\s+(\w+)")


def parse_report(text):
    """Kernels of one report: a dict per (mangled name, architecture) with registers, frame and spills."""
    kernels = {}
    entry = None  # (name, arch) whose registers come next
    properties_of = None  # name whose frame line comes next
    frames = {}
    for line in text.splitlines():
        if m := ENTRY.search(line):
            entry = (m.group(1), m.group(2))
            kernels.setdefault(entry, {"registers": 0})
        elif m := PROPERTIES.search(line):
            properties_of = m.group(1)
        elif (m := FRAME.search(line)) and properties_of is not None:
            frames[(properties_of, entry[1] if entry else "")] = tuple(int(g) for g in m.groups())
            properties_of = None
        elif (m := USED.search(line)) and entry is not None:
            kernels[entry]["registers"] = int(m.group(1))
            entry = None
    for (name, arch), info in kernels.items():
        stack, stores, loads = frames.get((name, arch), (0, 0, 0))
        info.update(stack=stack, spill_stores=stores, spill_loads=loads)
    return kernels


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
    return dict(zip(names, out.splitlines()))


def base_name(demangled):
    """The kernel's unqualified name without template arguments: void ornex::fooKernel<2, 1>(...) -> fooKernel."""
    head = demangled.split("(", 1)[0]
    depth, plain = 0, ""
    for ch in head:
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif depth == 0:
            plain += ch
    return plain.split()[-1].split("::")[-1] if plain.split() else plain


def source_conventions(src):
    """Largest launch block per kernel name (from __launch_bounds__) and the names that must not spill."""
    bounds, no_spill = {}, set()
    no_spill_files = {p for pattern in NO_SPILL_SOURCES for p in src.glob(pattern)}
    for path in src.rglob("*"):
        if path.suffix not in (".cu", ".h") or path.parts[-2] == "host":
            continue
        for m in KERNEL_DEFINITION.finditer(path.read_text()):
            if m.group(1):
                bounds[m.group(2)] = max(bounds.get(m.group(2), 0), int(m.group(1)))
            if path in no_spill_files:
                no_spill.add(m.group(2))
    return bounds, no_spill


def check(kernels, names, bounds, no_spill):
    """Rows of the table and the breaches, in kernel order."""
    rows, breaches = [], []
    for (mangled, arch), info in sorted(kernels.items(), key=lambda item: (names[item[0][0]], item[0][1])):
        name = names[mangled]
        base = base_name(name)
        block = bounds.get(base, DEFAULT_LAUNCH_BLOCK)
        registers = info["registers"] * block
        found = []
        if registers > REGISTERS_PER_MULTIPROCESSOR:
            found.append(f"{info['registers']} registers x {block} threads = {registers} > "
                         f"{REGISTERS_PER_MULTIPROCESSOR}")
        if info["stack"] > MAX_STACK_FRAME:
            found.append(f"stack frame {info['stack']} bytes > {MAX_STACK_FRAME}")
        if base in no_spill and info["spill_stores"] > 0:
            found.append(f"{info['spill_stores']} bytes of spill stores")
        rows.append((name, arch, info["registers"], block, info["stack"], info["spill_stores"], info["spill_loads"],
                     "no" if base in no_spill else "yes", "; ".join(found) or "ok"))
        breaches += [f"{name} ({arch}): {what}" for what in found]
    return rows, breaches


def print_table(rows):
    header = ("kernel", "arch", "regs", "block", "stack", "spill st", "spill ld", "spills ok", "check")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    widths[0] = min(widths[0], 100)
    for r in [header] + rows:
        name = r[0] if len(r[0]) <= widths[0] else r[0][: widths[0] - 3] + "..."
        cells = [name.ljust(widths[0])] + [str(c).rjust(w) for c, w in zip(r[1:-1], widths[1:-1])] + [r[-1]]
        print("  ".join(cells))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", type=pathlib.Path, help="the CUDA build directory")
    parser.add_argument("--source", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[1] / "src")
    args = parser.parse_args()
    reports = sorted(args.build.rglob("*.o.ptxas"))
    kernels = {}
    for report in reports:
        kernels.update(parse_report(report.read_text(errors="replace")))
    if not kernels:
        print(f"check_resources: no ptxas report with kernels under {args.build} (the CUDA build compiles with "
              "-Xptxas=-v through scripts/ptxas_report.sh; rebuild it with scripts/build.sh cuda)", file=sys.stderr)
        return 1
    names = demangle(sorted({name for name, _ in kernels}))
    bounds, no_spill = source_conventions(args.source)
    rows, breaches = check(kernels, names, bounds, no_spill)
    print_table(rows)
    if breaches:
        print(f"check_resources: {len(breaches)} breach(es) of the GPU's resources:", file=sys.stderr)
        for breach in breaches:
            print(f"  {breach}", file=sys.stderr)
        return 1
    print(f"check_resources: {len(rows)} kernels within the GPU's resources")
    return 0


if __name__ == "__main__":
    sys.exit(main())
