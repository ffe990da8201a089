"""Everything between the build and the Debian roots, in one package: the
stages of the suite, the makers of the release files, the checks of what
ships, the roots and the container engines. Its modules import each other,
so each tie between two steps is an import.

Importing it gives every command a check runs the same environment: what
those commands print must not depend on whether the suite's own output is
a terminal. GNU make tells its children so (MAKE_TERMOUT), and CMake and
others then colour even what goes into a pipe or a log; the variables that
force colour go, NO_COLOR is set, and the checks leave no compiled files in
the tree. The checkout's top is on the import path of every Python command
started from here.
"""
import os
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

for _variable in ("MAKE_TERMOUT", "MAKE_TERMERR", "CLICOLOR_FORCE", "FORCE_COLOR", "PYTHON_COLORS",
                  "DPKG_COLORS", "SYSTEMD_COLORS"):
    os.environ.pop(_variable, None)
os.environ["NO_COLOR"] = "1"
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
if str(ROOT) not in os.environ.get("PYTHONPATH", "").split(os.pathsep):
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), os.environ.get("PYTHONPATH")]))
