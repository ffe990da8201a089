"""What a build started here sees of each thing tests/reproducible/ varies,
a line each: the name, a space, what it saw; the user as
machinery.debian_build takes it (handoffs.build_user).

    scripts/what-a-build-sees STORED NOW

STORED is the folder the build runs in as it is stored on disk, whose
entries' order the build's own view of it is compared with; NOW is the real
time (seconds since 1970), from which the build's clock is measured.
"""
import os
import sys
import time

from machinery.handoffs import build_user


def umask():
    """The process's umask, which can be read only by setting one."""
    mask = os.umask(0)
    os.umask(mask)
    return mask


def seen(stored, now):
    """Each line of what the build sees, in order."""
    # ADDR_NO_RANDOMIZE, in <linux/personality.h>.
    with open("/proc/self/personality") as personality:
        aslr = "off" if int(personality.read(), 16) & 0x0040000 else "on"
    names = sorted(name for name in os.environ if name.isidentifier())
    return [
        f"path {os.getcwd()}",
        f"order {'as stored' if os.listdir('.') == os.listdir(stored) else 'not as stored'}",
        f"clock {(int(time.time()) - now) // 86400} days ahead",
        f"umask {umask():04o}",
        f"timezone {time.strftime('%z')}",
        f"locale LANG={os.environ.get('LANG', '')} LC_ALL={os.environ.get('LC_ALL', '')}",
        f"user {':'.join(map(str, build_user()))}",
        f"cpus {len(os.sched_getaffinity(0))}",
        f"hostname {open('/proc/sys/kernel/hostname').read().strip()}",
        f"domainname {open('/proc/sys/kernel/domainname').read().strip()}",
        f"aslr {aslr}",
        f"environment ,{''.join(name + ',' for name in names)}",
        f"exec-path {os.environ.get('PATH', '')}",
    ]


if __name__ == "__main__":
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.exit(__doc__.split("\n\n")[1].strip())
    print("\n".join(seen(sys.argv[1], int(sys.argv[2]))))
