"""Where this interpreter runs from: its prefix, the file a standard module came from and the
runtime library mapped into the process."""
import sys


def runtime_library():
    # The loader's view, not the interpreter's: the file that is really mapped.
    try:
        with open("/proc/self/maps", encoding="utf-8") as maps:
            for line in maps:
                path = line.split(None, 5)[-1].strip()
                if "/libpython" in path:
                    return path
    except OSError:
        pass
    return "(unknown)"


def where(module):
    print("sys.prefix:", sys.prefix)
    print("module file:", module.__file__)
    print("runtime library:", runtime_library())
    print("sys.path:", ":".join(sys.path))
    print("flags: isolated=%d no_site=%d ignore_environment=%d" %
          (sys.flags.isolated, sys.flags.no_site, sys.flags.ignore_environment))
