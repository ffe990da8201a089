"""Each release's lintian --pedantic, in a fresh root of that release, on
the source package and each .deb of the architectures it has: no error and
no warning (scripts/in-debian-root/lintian); and, so that it is seen to
fail on a warning, not only on an error, a .deb it warns of."""
import re

import pytest

from machinery import debian_roots, handoffs, roots
from machinery.debian_roots import rebuilt, run_in
from machinery.run import Failure

pytestmark = [pytest.mark.slow, pytest.mark.root]


@pytest.mark.parametrize("release", debian_roots.releases())
def test_lintian_passes(release, dsc, version, tmp_path):
    has = debian_roots.architectures_of(release)
    files = [dsc.name] + [f"cpu-heartbeat_{version}_{row['deb']}.deb" for row in debian_roots.deb_rows()
                          if row["deb"] in has]
    print(run_in(roots.debian_root(release), handoffs.DIST, "lintian", *files, log=tmp_path / "lintian.log"))


def test_lintian_refuses_a_deb_it_warns_of(deb, first, tmp_path):
    """A file of the .deb writable by its group, which lintian warns of
    (non-standard-file-perm) and does not count an error. A .deb with an
    error as well would not tell the two apart."""
    def group_writable(unpacked):
        (unpacked / "usr/share/doc/cpu-heartbeat/copyright").chmod(0o664)
    wrong = rebuilt(deb, tmp_path, "group-writable", group_writable)
    with pytest.raises(Failure, match="W: cpu-heartbeat: non-standard-file-perm") as refused:
        run_in(roots.debian_root(first), tmp_path, "lintian", wrong.name, log=tmp_path / "lintian.log")
    assert not re.search(r"(?m)^E: ", str(refused.value)), "lintian has errors of the .deb made to have only a warning"
