/* The Python sample's main library: an interpreter that knows only the unpacked directory.
 *
 * The directory holding this library is the interpreter's home: the runtime library lies beside
 * it (found through the run path $ORIGIN), the standard library modules under lib/python3.11 and
 * the application's own scripts under app/. Nothing from the machine's Python installation or
 * from the environment (PYTHONHOME, PYTHONPATH, ...) is used, and nothing is written there. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <string.h>

#define PATH_CAPACITY 4096

/* The interpreter's own exit request passes through; any other start-up failure is reported. */
static int start_failure(PyStatus status) {
  if (PyStatus_IsExit(status)) return status.exitcode;
  fprintf(stderr, "pyapp: cannot start Python: %s%s%s\n", status.func ? status.func : "",
          status.func ? ": " : "", status.err_msg ? status.err_msg : "unknown error");
  return 1;
}

/* "<home>/<relative>" into buffer; false when it does not fit. */
static int join(char *buffer, const char *home, const char *relative) {
  int length = snprintf(buffer, PATH_CAPACITY, "%s/%s", home, relative);
  return length > 0 && length < PATH_CAPACITY;
}

static PyStatus add_search_path(PyConfig *config, const char *home, const char *relative) {
  char path[PATH_CAPACITY];
  if (!join(path, home, relative)) return PyStatus_Error("path too long");
  wchar_t *wide = Py_DecodeLocale(path, NULL);
  if (wide == NULL) return PyStatus_NoMemory();
  PyStatus status = PyWideStringList_Append(&config->module_search_paths, wide);
  PyMem_RawFree(wide);
  return status;
}

static PyStatus configure(PyConfig *config, int argc, char **argv, const char *home) {
  /* Isolated: no environment variables, no user or site directories, no script directory. */
  PyConfig_InitIsolatedConfig(config);
  char script[PATH_CAPACITY];
  if (!join(script, home, "app/main.py")) return PyStatus_Error("path too long");
  config->site_import = 0;
  config->user_site_directory = 0;
  config->use_environment = 0;
  config->write_bytecode = 0;          /* the directory goes away with the process */
  config->parse_argv = 0;              /* the arguments belong to the application */
  config->install_signal_handlers = 1; /* Ctrl+C ends the script as KeyboardInterrupt */

  PyStatus status = PyConfig_SetBytesString(config, &config->home, home);
  if (PyStatus_Exception(status)) return status;
  status = PyConfig_SetBytesString(config, &config->program_name, argv[0]);
  if (PyStatus_Exception(status)) return status;
  status = PyConfig_SetBytesString(config, &config->executable, argv[0]);
  if (PyStatus_Exception(status)) return status;
  status = PyConfig_SetBytesString(config, &config->run_filename, script);
  if (PyStatus_Exception(status)) return status;
  status = PyConfig_SetBytesArgv(config, argc, argv);
  if (PyStatus_Exception(status)) return status;

  /* The application's scripts first, as for a script started by hand; then the standard
   * library and its extension modules, and nothing else. */
  config->module_search_paths_set = 1;
  static const char *const search_paths[] = {"app", "lib/python3.11", "lib/python3.11/lib-dynload"};
  for (size_t i = 0; i < sizeof search_paths / sizeof search_paths[0]; ++i) {
    status = add_search_path(config, home, search_paths[i]);
    if (PyStatus_Exception(status)) return status;
  }
  return PyStatus_Ok();
}

__attribute__((visibility("default"))) int ombrix_main(int argc, char **argv,
                                                       const char *library_path) {
  char home[PATH_CAPACITY];
  size_t length = strlen(library_path);
  if (length >= sizeof home) return start_failure(PyStatus_Error("library path too long"));
  memcpy(home, library_path, length + 1);
  char *slash = strrchr(home, '/');
  if (slash == NULL) return start_failure(PyStatus_Error("library path has no directory"));
  *slash = 0;

  /* UTF-8 whatever the locale: a cleared environment leaves only the C locale. */
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) return start_failure(status);

  PyConfig config;
  status = configure(&config, argc, argv, home);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return start_failure(status);
  /* Runs the script, finalises the interpreter and gives the script's exit status. */
  return Py_RunMain();
}
