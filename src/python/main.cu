// The Python module `ornex`: one translation unit that includes every engine source and defines the module.

#include <torch/extension.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "python/ModuleEntry.h"
#include "python/AnalysisBinding.h"
#include "OrnexSources.inc"

namespace py = pybind11;

namespace ornex {

/// The "major.minor" version of the Python headers this module was compiled against.
#define ORNEX_STRINGIFY2(x) #x
#define ORNEX_STRINGIFY(x) ORNEX_STRINGIFY2(x)
constexpr const char* kCompiledPythonVersion = ORNEX_STRINGIFY(PY_MAJOR_VERSION) "." ORNEX_STRINGIFY(PY_MINOR_VERSION);

void bindModule(py::module_& m) {
  m.doc() = "ornex";
  // Tensors cross into Python through torch's own bindings, which exist only once torch is imported.
  py::module_::import("torch");
  bindDecayInfo(m);
  bindAnalysis(m);
  if (kHostBuild) {
    // Only the host build emulates devices: tests set their number and memory from Python.
    py::module_ host = m.def_submodule("host", "device emulation of the host build (tests)");
    host.def("setDeviceCount", [](int n) { emulateDevices(n); }, "Number of emulated devices for later objects");
    host.def("setDeviceMemoryBudget", [](std::size_t bytes) { emulateMemoryBudget(bytes); },
             "Bytes each emulated device may allocate; 0 lifts the budget");
    host.def("allocatedBytes", &emulatedAllocatedBytes, "Bytes currently allocated on an emulated device");
    host.def("injectLaunchFailure", [](unsigned long long k) { emulateLaunchFailure(k); },
             "Makes the k-th kernel launch from now fail with cudaErrorLaunchOutOfResources; 0 turns it off");
    host.def("launchCount", &emulatedLaunchCount, "Kernel launches made since the module was loaded");
    host.def(
        "setCurrentDevice",
        [](int device) {
          if (!emulateCurrentDevice(device)) {
            int count = 0;
            cudaGetDeviceCount(&count);
            cudaGetLastError();
            throw std::invalid_argument("setCurrentDevice: device " + std::to_string(device) +
                                        " is not an emulated device (there are " + std::to_string(count) + ")");
          }
        },
        "Make an emulated device current for the calling thread, as torch.cuda.set_device does on a GPU");
    host.def("currentDevice", [] {
      int device = 0;
      cudaGetDevice(&device);
      return device;
    }, "The calling thread's current emulated device");
  }
}

}  // namespace ornex

extern "C" PYBIND11_EXPORT PyObject* PyInit_ornex() {
  const char* runtime = Py_GetVersion();
  if (!ornex::pythonVersionMatches(runtime, ornex::kCompiledPythonVersion)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                 "incompatible: %s.",
                 ornex::kCompiledPythonVersion, runtime);
    return nullptr;
  }
  static PyModuleDef definition;
  auto m = py::module_::create_extension_module("ornex", nullptr, &definition);
  try {
    ornex::bindModule(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
