// The Python extension module `_sabrel_server`: `_run_cli(args)` runs the
// command line with the interpreter lock released and returns the exit status.
//
// The module keeps no state and defines no types. It is linked against
// libonnxruntime.so.1 without a search path of its own: the Python package
// that ships it preloads the library from the installed `onnxruntime` package
// before importing the module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "sabrel-cli/run_cli.h"
#include "sabrel-cli/version.h"

namespace {

// The module docstring shown by help(); it states the load order that callers must keep.
PyDoc_STRVAR(module_doc,
             "Native core of the Python package sabrel-server.\n"
             "\n"
             "The package's console entry point, sabrel_server:main, first preloads the\n"
             "ONNX Runtime shared library from the installed onnxruntime package and then\n"
             "calls _run_cli(sys.argv). That is how the installed `sabrel` command finds\n"
             "the ONNX Runtime library the onnxruntime package provides: a plain\n"
             "executable would have no import-time hook to locate that package. This\n"
             "module does not search for ONNX Runtime itself; libonnxruntime.so.1 must\n"
             "already be loaded, or be findable by the dynamic loader, when it is imported.");

PyDoc_STRVAR(run_cli_doc,
             "_run_cli(args)\n"
             "--\n"
             "\n"
             "Run the CLI with `args` (an argv list including the program name) and\n"
             "return a process exit code. The GIL is released while the command runs.");

// Copies `args` (a sequence of str, not a str itself) into owned UTF-8
// strings; std::nullopt with a Python exception set on failure.
std::optional<std::vector<std::string>> convert_args(PyObject* args) {
  // Checked first because a str is itself a sequence and would otherwise be split into
  // one-character arguments.
  if (PyUnicode_Check(args)) {
    PyErr_SetString(PyExc_TypeError, "argument 'args': a str is not a list of strings; pass a list such as sys.argv");
    return std::nullopt;
  }
  if (!PySequence_Check(args)) {
    PyErr_Format(PyExc_TypeError, "argument 'args': '%.200s' object is not a sequence of strings",
                 Py_TYPE(args)->tp_name);
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Size(args);
  // A negative size means the sequence's length lookup raised, and its exception stays set.
  if (n < 0) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // GetItem returns a new reference, which every path below releases.
    PyObject* item = PySequence_GetItem(args, i);
    if (!item) return std::nullopt;
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument 'args': item %zd is not a str (got '%.200s')", i, Py_TYPE(item)->tp_name);
      Py_DECREF(item);
      return std::nullopt;
    }
    Py_ssize_t size = 0;
    // Fails for a str that cannot be encoded as UTF-8, such as one holding a lone surrogate, and
    // leaves the encoding error set.
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
    if (!utf8) {
      Py_DECREF(item);
      return std::nullopt;
    }
    // The buffer belongs to the str, so it is copied before the item is released; passing the size
    // keeps embedded NUL characters.
    out.emplace_back(utf8, static_cast<size_t>(size));
    Py_DECREF(item);
  }
  return out;
}

// The one parameter, `args`, by position or by keyword.
PyObject* find_args(PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  // With vectorcall, keyword values follow the positional ones in argv, and kwnames holds only
  // their names.
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs + nkw > 1) {
    PyErr_Format(PyExc_TypeError, "_run_cli() takes exactly one argument, args (%zd given)", nargs + nkw);
    return nullptr;
  }
  if (nargs == 1) return argv[0];
  if (nkw == 1) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, 0);
    if (PyUnicode_CompareWithASCIIString(name, "args") != 0) {
      PyErr_Format(PyExc_TypeError, "_run_cli() got an unexpected keyword argument '%U'", name);
      return nullptr;
    }
    // No positional argument was given, so the keyword's value sits at argv[0].
    return argv[0];
  }
  PyErr_SetString(PyExc_TypeError, "_run_cli() missing required argument 'args'");
  return nullptr;
}

// Runs with the interpreter lock held, and every Python object is dealt with before the lock is
// released.
PyObject* run_cli(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* args = find_args(argv, nargs, kwnames);
  if (!args) return nullptr;
  std::optional<std::vector<std::string>> strings = convert_args(args);
  if (!strings) return nullptr;

  int status = 1;
  std::string fault;
  bool faulted = false;
  // From here until the lock is restored no Python API may be called. The command works only on
  // the owned copies in strings, and other Python threads can run meanwhile.
  PyThreadState* saved = PyEval_SaveThread();
  // Every C++ exception is caught here, so none crosses into the interpreter; its text is saved,
  // and the Python error is raised only once the lock is back.
  try {
    status = sabrel::cli::run_cli_and_report(*strings);
  } catch (const std::exception& e) {
    faulted = true;
    fault = e.what();
  } catch (...) {
    faulted = true;
    fault = "unknown internal fault";
  }
  PyEval_RestoreThread(saved);
  if (faulted) {
    PyErr_Format(PyExc_RuntimeError, "internal fault: %s", fault.c_str());
    return nullptr;
  }
  // The command's exit status becomes a Python int.
  return PyLong_FromLong(status);
}

// Casting through a plain function pointer type lets the fast-call signature sit in the
// PyCFunction slot. The METH_FASTCALL | METH_KEYWORDS flags tell the interpreter how to call it.
PyMethodDef run_cli_def = {"_run_cli", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_cli)),
                           METH_FASTCALL | METH_KEYWORDS, run_cli_doc};

// Sets the attribute and appends its name to __all__ (created when missing).
int add_exported(PyObject* module, const char* name, PyObject* value) {
  // A null value means its creation failed, with an exception already set.
  if (!value) return -1;
  // AddObjectRef takes a reference of its own, so the caller's reference is released whatever the
  // outcome.
  int rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  if (rc < 0) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  // A missing __all__ is not an error: the failed lookup's exception is cleared and an empty list
  // is installed.
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject* item = PyUnicode_FromString(name);
  // Failure to create the name string, or an __all__ that exists but is not a list, counts as a
  // failed append and is reported as a RuntimeError.
  int appended = item && PyList_Check(all) ? PyList_Append(all, item) : -1;
  Py_XDECREF(item);
  Py_DECREF(all);
  if (appended < 0) {
    PyErr_Format(PyExc_RuntimeError, "could not append %s to __all__", name);
    return -1;
  }
  return 0;
}

int module_exec(PyObject* module) {
  // Refuses to run the exec slot on anything other than a module object.
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_sabrel_server: expected a module object");
    return -1;
  }
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  // The module's name becomes the function's __module__; the local reference to it is released
  // right after.
  PyObject* fn = PyCFunction_NewEx(&run_cli_def, nullptr, module_name);
  Py_DECREF(module_name);
  if (add_exported(module, "_run_cli", fn) < 0) return -1;
  // The version is added with its length, so it need not end in a NUL.
  std::string_view version = sabrel::cli::kVersion;
  return add_exported(module, "__version__",
                      PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size())));
}

// Multi-phase initialisation: the exec slot runs module_exec on the new module, and the zero entry
// ends the slot list.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&module_exec)}, {0, nullptr}};

// A size of 0 means no per-module state block is allocated.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_sabrel_server", module_doc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a module; the interpreter then creates the module and runs its exec
// slot.
PyMODINIT_FUNC PyInit__sabrel_server() { return PyModuleDef_Init(&module_def); }
