"""A network namespace of the test's own, with its loopback up, for tests that run the server on
its fixed ports: a server a developer has running, or a test beside this one, cannot hold them.

Call enter_own_net_namespace() first thing, before any thread starts: only the calling thread
moves, and the threads and processes it starts afterwards are inside. Making one needs
CAP_SYS_ADMIN (root, as in CI).
"""

import ctypes
import fcntl
import os
import socket
import struct

_CLONE_NEWNET = 0x40000000
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1
_IFREQ = "16sH22x"  # struct ifreq: the name, then ifr_flags in the union


def enter_own_net_namespace():
    """Moves the calling thread into a new network namespace and brings lo up. None on success;
    otherwise why it could not, for the tests to report as their reason to skip."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        return "no network namespace of the test's own (unshare: %s); it needs root" % os.strerror(err)
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            got = fcntl.ioctl(s, _SIOCGIFFLAGS, struct.pack(_IFREQ, b"lo", 0))
            flags = struct.unpack(_IFREQ, got)[1]
            fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack(_IFREQ, b"lo", flags | _IFF_UP))
    except OSError as e:
        return "no network namespace of the test's own (bringing up lo: %s); it needs root" % e.strerror
    return None
