"""Every check imports the machinery first, so that the commands it runs get
its environment (machinery/__init__.py): nothing they print depends on
whether the suite's output is a terminal."""
import machinery

assert machinery.ROOT.is_dir()
