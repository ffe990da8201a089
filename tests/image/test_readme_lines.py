"""The last check: every README line marked tested-by=check-image was taken
by a check, here or in the last release's root. A line that no check took
would pass whatever it says."""
import pytest

from containers import CONTAINER_LINES, TAKEN


@pytest.mark.readme_lines_last
def test_every_line_taken():
    lines = [line for line in CONTAINER_LINES if line.strip() and not line.lstrip().startswith("#")]
    unrun = [line for line in lines if line not in TAKEN]
    assert not unrun, "README, marked tested-by=check-image, but run by nothing here:\n" + "\n".join(unrun)
