"""The one judge of busy: child_process/'s heartbeat_watch_activity, which
says whether a program keeps counting, is held up by its reader, sleeps or
is stopped, as the process tests judge it. A check of a root or an engine
is handed this program."""
from machinery import ROOT
from machinery.run import run

FOLDER = ROOT / "build" / "watcher"


def watch_activity():
    """The watcher's program, built once with CMake's target for it (a few
    seconds' work) into build/watcher."""
    program = FOLDER / "child_process" / "heartbeat_watch_activity"
    if not program.is_file():
        run(["cmake", "-S", ROOT, "-B", FOLDER, "-DCMAKE_BUILD_TYPE=Release", "-DHEARTBEAT_ARCHIVES=OFF"],
            capture=True)
        run(["cmake", "--build", FOLDER, "--target", "heartbeat_watch_activity"], capture=True)
    return program
