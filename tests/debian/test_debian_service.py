"""The systemd unit heartbeat@.service in a fresh root of each release
booted with systemd as its PID 1 (scripts/in-debian-root/service): the
README's lines for it, as printed, from the install on (nothing runs), the
instances that name no CPU refused, two copies (each on its CPU, busy as
watch_activity judges it, as a dynamic user, silent in the journal), their
stop (by SIGTERM, within a second, not failed), a copy per CPU, one
restarted once killed, systemd-analyze verify and security, the one-off
systemd-run copy, and the copies through an upgrade to the next version,
removal and purge; as users meet it: typed by a user with sudo, beside a
busy loop, ended by its ID, confined setting by setting, purged to the
files it found, and after a reboot.

Then the unit's check itself checked: .debs made wrong in one way each, the
installed version and the next one, or the next one alone (an upgrade made
wrong), and the README's stop line without its sudo, each refused with its
words."""
import re
import shutil

import pytest

from machinery import debian_roots, roots
from machinery.debian_roots import boot, rebuilt
from machinery.run import Failure, fail, run

pytestmark = [pytest.mark.slow, pytest.mark.root]

UNIT = "usr/lib/systemd/system/heartbeat@.service"


@pytest.fixture
def unit_check(deb, next_deb, readme_lines, watch_activity, tmp_path):
    """The unit's check in a fresh root of a release, booted: a .deb
    installed (by default the amd64 .deb, and under its name, as the
    README's line names it), upgraded to a next version's (by default
    next_deb), with the README's unit lines (by default as printed)."""
    def check(release, installed=deb, upgraded=next_deb, unit_lines=readme_lines["unit"]):
        exchange = tmp_path / "exchange"
        exchange.mkdir()
        shutil.copy(installed, exchange / deb.name)
        shutil.copy(upgraded, exchange / "next.deb")
        shutil.copy(watch_activity, exchange / "watch_activity")
        return boot(roots.debian_root(release), exchange, "service", readme_lines["install"], unit_lines,
                    readme_lines["once"], readme_lines["security"], "/exchange/watch_activity", "/exchange/next.deb",
                    log=tmp_path / "service.log")
    return check


@pytest.mark.parametrize("release", debian_roots.releases())
def test_unit(release, unit_check):
    print(unit_check(release))


# --- Ways to make a .deb wrong, each given the unpacked .deb -------------------


def sed(path, expression):
    """path changed by a sed expression, which must change it."""
    changed = run(["sed", expression, path], within=60, capture=True).stdout
    if changed == path.read_text():
        fail(f"{expression} changes nothing of {path}")
    path.write_text(changed)


def unit_changed(expression):
    return lambda unpacked: sed(unpacked / UNIT, expression)


def script_changed(script, expression):
    return lambda unpacked: sed(unpacked / "DEBIAN" / script, expression)


def starts_at_install(unpacked):
    """A postinst that starts a copy."""
    postinst = unpacked / "DEBIAN/postinst"
    postinst.write_text('#!/bin/sh\nset -e\nif [ "$1" = configure ] && [ -d /run/systemd/system ]; then '
                        'systemctl start heartbeat@0.service; fi\n')
    postinst.chmod(0o755)


def restarts_every_copy(unpacked):
    """A postinst that restarts each copy it finds, enabled or loaded,
    beside heartbeat.service, whose restart reaches only those that run."""
    with open(unpacked / "DEBIAN/postinst", "a", encoding="utf-8") as postinst:
        postinst.write('if [ "$1" = configure ] && [ -n "$2" ]; then\n'
                       "    for unit in $(ls /etc/systemd/system/*.wants | grep '^heartbeat@') "
                       "$(systemctl list-units --all --plain --no-legend 'heartbeat@*' | cut -d ' ' -f 1); do\n"
                       '        systemctl restart "$unit" || true\n    done\nfi\n')


# Each wrong .deb: its name, whether both the installed and the next
# version are made wrong or only the next (an upgrade made wrong), the words
# the check must refuse it with, and how it is made wrong. Confinement taken
# away is all but its dynamic user (which the check sees first); "just above
# its exposure" takes away the network's settings alone.
WRONG = [
    ("started-at-install", "both", "once installed", starts_at_install),
    ("on-any-cpu", "both", ".service runs on CPUs", unit_changed("/^CPUAffinity=/d")),
    ("to-the-journal", "both", "of its lines to the journal",
     unit_changed("s/^StandardOutput=null$/StandardOutput=journal/")),
    ("unconfined", "both", "FAILED: an exposure of", unit_changed("/^PrivateUsers=/,/^SystemCallFilter=~/d")),
    # The stop signal's $MAINPID is systemd's, expanded in the unit.
    ("stopped-copy", "both", ": stopped: ",
     unit_changed('s|^ExecStart=.*|&\\nExecStartPost=/bin/sh -c "kill -STOP $MAINPID"|')),
    ("any-instance", "both", "heartbeat@abc.service's start succeeded", unit_changed("/^AssertPathExists=/d")),
    ("cpu-folder", "both", "heartbeat@freq.service's start succeeded",
     unit_changed("s|^AssertPathExists=.*|AssertPathExists=/sys/devices/system/cpu/cpu%i|")),
    ("condition", "both", "heartbeat@abc.service's start succeeded",
     unit_changed("s/^AssertPathExists=/ConditionPathExists=/")),
    ("no-restart", "both", "not started again", unit_changed("s/^Restart=on-failure$/Restart=no/")),
    ("not-part-of", "next", "is /usr/bin/heartbeat (deleted)", unit_changed("/^PartOf=/d")),
    ("restarts-stopped", "next", "was stopped, and is", restarts_every_copy),
    ("runs-on", "next", "removed, a copy still runs", script_changed("prerm", "s/deb-systemd-invoke stop .*/:/")),
    ("link-left", "next", "purged, it leaves /etc/systemd/system/multi-user.target.wants/heartbeat@",
     script_changed("postrm", '/^if \\[ "$1" = purge \\]; then$/,/^fi$/d')),
    ("restarted", "both", "ended by its ID", unit_changed("s/^Restart=on-failure$/Restart=always/")),
    ("graphical", "both", "not started by the boot to multi-user.target",
     unit_changed("s/^WantedBy=multi-user.target$/WantedBy=graphical.target/")),
    ("idle", "both", "sets its own scheduling: CPUSchedulingPolicy=idle",
     unit_changed("s/^Type=exec$/&\\nCPUSchedulingPolicy=idle/")),
    ("niced", "both", "sets its own scheduling: Nice=19", unit_changed("s/^Type=exec$/&\\nNice=19/")),
    ("run-idle", "both", "scheduling policy 5, not SCHED_OTHER",
     unit_changed("s|^ExecStart=.*|&\\nExecStartPost=+/usr/bin/chrt --idle --pid 0 $MAINPID|")),
    ("state-folder", "both", "purged, the root is not as it was before the install",
     unit_changed("s/^TasksMax=1$/&\\nStateDirectory=heartbeat/")),
    ("short-filter", "both", "system-call filter allows @resources's",
     unit_changed("s/^SystemCallFilter=~@privileged .*/SystemCallFilter=~@privileged/")),
    ("home-readable", "both", "ProtectHome=read-only (not 'yes')",
     unit_changed("s/^ProtectHome=yes$/ProtectHome=read-only/")),
    ("capability", "both", "CapabilityBoundingSet=cap_kill (not '')",
     unit_changed("s/^CapabilityBoundingSet=$/CapabilityBoundingSet=CAP_KILL/")),
    ("exposure", "both", "FAILED: an exposure of 1.",
     unit_changed("/^PrivateNetwork=yes$/d; /^IPAddressDeny=any$/d; /^RestrictAddressFamilies=none$/d")),
]


@pytest.mark.parametrize("name, which, words, change", WRONG, ids=[row[0] for row in WRONG])
def test_unit_check_refuses(name, which, words, change, deb, next_deb, first, unit_check, tmp_path):
    upgraded = rebuilt(next_deb, tmp_path, f"{name}-next", change)
    installed = rebuilt(deb, tmp_path, name, change) if which == "both" else deb
    with pytest.raises(Failure, match=re.escape(words)) as refused:
        unit_check(first, installed, upgraded)
    print(f"refused, {name}: " + next(line for line in str(refused.value).splitlines() if words in line))


def test_unit_check_refuses_a_readme_whose_stop_line_lost_its_sudo(first, readme_lines, unit_check):
    """The README's stop line as a user without root's rights would type
    it."""
    unit_lines = readme_lines["unit"].replace("sudo systemctl stop", "systemctl stop")
    words = "the README's line failed: systemctl stop heartbeat@"
    with pytest.raises(Failure, match=re.escape(words)) as refused:
        unit_check(first, unit_lines=unit_lines)
    print("refused, the README's stop line without sudo: "
          + next(line for line in str(refused.value).splitlines() if words in line))
