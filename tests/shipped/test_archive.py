"""The build's archive (made by the archive_made test) as a packager and a
user take it: every check of machinery.archives that applies to this build,
a test each (conftest.py parametrises them), on the archive unpacked once.
"""
from machinery import archives


def test_holds_every_file_it_must(given):
    """The files a user reaches for are where the README says; the rest of
    the checks read them unpacked."""
    found = archives.names_in(given["archive"])
    assert not [name for name in archives.wanted(given) if name not in found]


def test_archive(archive_check, given, archive_folder):
    failures = archive_check(dict(given, folder=archive_folder))
    assert not failures, "\n".join(failures)
