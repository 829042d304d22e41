"""Copies the standard library modules that an application really imports.

    python3.11 -I -S -B -X utf8 collect_stdlib.py APP_DIR SCRIPT OUT_DIR LIST_FILE [--block MODULE]...

Runs SCRIPT (relative to APP_DIR, with APP_DIR first on the module path) in this interpreter,
started as the packed application starts its own: isolated, without the site module, in UTF-8
mode, writing no bytecode. When the script has ended, every module that was loaded from a file
of the standard library (pure Python and extension modules alike; built-in and frozen ones need
no file) is copied to OUT_DIR under its path relative to the standard library, and the sorted
list of those relative paths goes to LIST_FILE. What interpreter start-up itself imports (the
codecs of the encodings package) is part of the list, as it is loaded before the script runs.
The script's output is discarded.

Each copied module of pure Python also gets its compiled form in __pycache__, as an
unchecked-hash .pyc: the unpacked directory is new at every start, so an interpreter there would
otherwise compile every module anew each time, and an unchecked .pyc is used whatever times the
unpacked files have. Compiled under its relative name, the same module gives the same bytes.

A blocked module is made unimportable during the run and is never copied: the script then runs
as it will where that module is missing (hashlib without _hashlib uses its built-in digests).

Until the script has ended nothing is imported here beyond what start-up has already loaded, so
the list is the script's own.
"""
import sys


def run_script(app_dir, script, blocked):
    for name in blocked:
        sys.modules[name] = None  # an import of it raises ImportError
    sys.path.insert(0, app_dir)
    path = app_dir + "/" + script
    with open(path, "rb") as source:
        code = compile(source.read(), path, "exec")
    saved_argv, saved_stdout = sys.argv, sys.stdout
    sys.argv = [path]
    sys.stdout = open("/dev/null", "w", encoding="utf-8")
    try:
        exec(code, {"__name__": "__main__", "__file__": path, "__builtins__": __builtins__})
    except SystemExit as end:
        if end.code not in (None, 0):
            raise
    finally:
        sys.stdout.close()
        sys.argv, sys.stdout = saved_argv, saved_stdout
    return [module for module in list(sys.modules.values()) if module is not None]


def module_files(modules, roots):
    files = set()
    for module in modules:
        found = getattr(module, "__spec__", None)
        origin = getattr(found, "origin", None) if found is not None else None
        if not origin or not found.has_location:
            continue  # built-in, frozen or namespace package
        for root in roots:
            if origin.startswith(root + "/"):
                files.add(origin[len(root) + 1:])
                break
    return sorted(files)


def main(argv):
    if len(argv) < 5 or (len(argv) - 5) % 2 != 0:
        sys.stderr.write(__doc__)
        return 2
    app_dir, script, out_dir, list_file = argv[1:5]
    blocked = [argv[i + 1] for i in range(5, len(argv), 2) if argv[i] == "--block"]
    stdlib = sys._stdlib_dir
    modules = run_script(app_dir, script, blocked)
    files = module_files(modules, [stdlib])

    import importlib.util
    import os
    import py_compile
    import shutil
    shutil.rmtree(out_dir, ignore_errors=True)  # nothing left from an earlier list
    for relative in files:
        target = os.path.join(out_dir, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(stdlib, relative), target)
        if relative.endswith(".py"):
            py_compile.compile(target, cfile=importlib.util.cache_from_source(target),
                               dfile=relative, doraise=True,
                               invalidation_mode=py_compile.PycInvalidationMode.UNCHECKED_HASH)
    with open(list_file, "w", encoding="utf-8") as listing:
        listing.write("".join(relative + "\n" for relative in files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
