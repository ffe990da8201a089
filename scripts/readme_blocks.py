#!/usr/bin/env python3
"""machinery/readme.py's command line, as scripts/lib.sh's readme_blocks and
readme_fact give it to the shell's scripts (check-debian, package-debian,
check-fresh-machine, image/readme.sh)."""
import sys

from machinery import readme

sys.exit(readme.main(sys.argv[1:]))
