"""The CUDA build's resource check (scripts/check_resources.py) on ptxas reports written in ptxas's -v format."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_resources.py"

# Mangled names as nvcc emits them (c++filt turns them into the names in the expected messages).
PLAIN = "_ZN5ornex11plainKernelEPfi"  # ornex::plainKernel(float*, int)
WIDE = "_ZN5ornex10wideKernelEPf"  # ornex::wideKernel(float*), __launch_bounds__(1024)
HOT = "_ZN5ornex16likelihoodKernelEPKfPd"  # ornex::likelihoodKernel(float const*, double*), must not spill
STAGE = "_ZN5ornex11stageKernelILi2ELi2EEEvPd"  # void ornex::stageKernel<2, 2>(double*), may spill
DEMANGLED = {PLAIN: "ornex::plainKernel(float*, int)", WIDE: "ornex::wideKernel(float*)",
             HOT: "ornex::likelihoodKernel(float const*, double*)", STAGE: "void ornex::stageKernel<2, 2>(double*)"}

SOURCES = {
    "results/Plain.cu": "__global__ void plainKernel(float* x, int n) {}\n"
                        "__global__ __launch_bounds__(1024) void wideKernel(float* x) {}\n",
    "likelihood/Hot.cu": "__global__ void likelihoodKernel(const float* a, double* out) {}\n",
    "hessian/Stage.h": "template <int A, int B>\n__global__ void stageKernel(double* out) {}\n",
}


def report(entries):
    """ptxas's -v lines for (mangled name, registers, stack frame, spill stores) entries compiled for sm_80."""
    lines = ["ptxas info    : 0 bytes gmem"]
    for name, registers, stack, stores in entries:
        lines += [f"ptxas info    : Compiling entry function '{name}' for 'sm_80'",
                  f"ptxas info    : Function properties for {name}",
                  f"    {stack} bytes stack frame, {stores} bytes spill stores, {stores} bytes spill loads",
                  f"ptxas info    : Used {registers} registers, used 0 barriers, {stack} bytes cumulative stack size, "
                  "380 bytes cmem[0]"]
    return "\n".join(lines) + "\n"


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    for relative, text in SOURCES.items():
        (src / relative).parent.mkdir(parents=True, exist_ok=True)
        (src / relative).write_text(text)
    (tmp_path / "build").mkdir()
    return tmp_path


def run(tree, entries):
    (tree / "build" / "main.cu.o.ptxas").write_text(report(entries))
    return subprocess.run([sys.executable, str(SCRIPT), str(tree / "build"), "--source", str(tree / "src")],
                          capture_output=True, text=True)


@pytest.mark.parametrize("entries, breach", [
    pytest.param([(PLAIN, 255, 0, 0), (WIDE, 64, 0, 0), (HOT, 40, 1024, 0), (STAGE, 255, 512, 816)], None,
                 id="within-limits"),
    pytest.param([(WIDE, 72, 0, 0)], "ornex::wideKernel(float*) (sm_80): 72 registers x 1024 threads = 73728 > 65536",
                 id="registers-times-launch-bounds"),
    pytest.param([(PLAIN, 32, 1032, 0)], "ornex::plainKernel(float*, int) (sm_80): stack frame 1032 bytes > 1024",
                 id="stack-frame"),
    pytest.param([(HOT, 255, 16, 8)],
                 "ornex::likelihoodKernel(float const*, double*) (sm_80): 8 bytes of spill stores", id="hot-spill"),
])
def test_each_breach_fails_naming_the_kernel_and_the_figure(tree, entries, breach):
    result = run(tree, entries)
    for name, *_ in entries:
        assert DEMANGLED[name] in result.stdout  # every kernel has a row in the table
    if breach is None:
        assert result.returncode == 0, result.stderr
        assert f"{len(entries)} kernels within the GPU's resources" in result.stdout
    else:
        assert result.returncode == 1
        assert breach in result.stderr


def test_a_build_without_report_fails(tree):
    result = subprocess.run([sys.executable, str(SCRIPT), str(tree / "build"), "--source", str(tree / "src")],
                            capture_output=True, text=True)
    assert result.returncode == 1
    assert "no ptxas report" in result.stderr
