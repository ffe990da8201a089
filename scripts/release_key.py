#!/usr/bin/env python3
"""The release key's command line, machinery/release_key.py's (its
docstring says what each does):

    scripts/release_key.py public DIST KEY
    scripts/release_key.py sign DIST KEY
    scripts/release_key.py throwaway KEY
"""
import os
import sys

# The package is at the checkout's top, which a script's own folder is not.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from machinery import release_key  # noqa: E402
from machinery.run import Failure  # noqa: E402

try:
    release_key.main(sys.argv[1:])
except Failure as failure:
    sys.exit(f"=== release_key FAILED: {failure}")
