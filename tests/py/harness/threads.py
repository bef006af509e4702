"""Native threads of a process by name (Linux: /proc/<pid>/task/*/comm).

The kernel keeps 15 bytes of a thread's name, so "kestova-telemetry-daviv" is seen as
"kestova-telemet"; the functions here compare names cut the same way. Works for the current
process (the default) and for another one, e.g. a scenario's interpreter.
"""

from __future__ import annotations

import os
import time
from pathlib import Path

KERNEL_NAME_BYTES = 15


def kernel_name(name: str) -> str:
    return name.encode()[:KERNEL_NAME_BYTES].decode(errors="ignore")


def thread_names(pid: int | None = None) -> list[str]:
    tasks = Path(f"/proc/{pid or os.getpid()}/task")
    names = []
    for task in tasks.iterdir():
        try:
            names.append((task / "comm").read_text().rstrip("\n"))
        except OSError:  # the thread ended while we looked
            pass
    return names


def has_thread(name: str, pid: int | None = None) -> bool:
    return kernel_name(name) in thread_names(pid)


def wait_for_thread(name: str, *, running: bool = True, timeout: float = 10.0, pid: int | None = None) -> bool:
    """Waits until a thread of that name runs (running=True) or none does (running=False); returns
    whether that happened within timeout seconds. A thread names itself only once it is scheduled,
    so running=False cannot tell a thread that ended from one that has not named itself yet."""
    deadline = time.monotonic() + timeout
    while True:
        if has_thread(name, pid) == running:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def wait_for_logged_name(log: str | os.PathLike, name: str, *, timeout: float = 30.0) -> bool:
    """Waits until the log of thread names (KESTOVA_THREAD_NAME_LOG, written by the preloaded
    tests/cpp/tools/thread_names.cpp) holds a line of `name` as the kernel keeps it; returns
    whether it did within timeout seconds. A thread that is started but not yet scheduled has
    named itself nowhere."""
    log, wanted = Path(log), kernel_name(name)
    deadline = time.monotonic() + timeout
    while True:
        try:
            if wanted in log.read_text().splitlines():
                return True
        except FileNotFoundError:  # nothing named yet
            pass
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
