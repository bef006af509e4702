"""Usage telemetry as a program sees it, each scenario in fresh interpreters: the state that the
environment and the files give, the exact counts in the counter file after a flush and at exit,
the marker files of an opt-out and of an answer to the consent question, the worker thread, threads
and processes counting at once, the interpreter lock while a flush waits, and fork.

The files are placed and read here with the `cryptography` package under a master key made here,
never with the module's own code. A scenario with telemetry on is set up so that no request is
needed (a fresh policy, a valid answer for its key, and a counter file that holds any report back),
and its proxies point at a closed local port, so nothing ever leaves the machine.
"""

from __future__ import annotations

import hashlib
import json
import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from harness import cpp_tools, seal, threads
from harness.fresh import scenario_env
from harness.settings import build_setting
from harness.state_folder import StateFolder

API_KEY = "kx_test_telemetry_state"
DEVICE_ID = "kxdev_telemetry_state_0001"
WORKER = "kestova-telemetry-daviv"
CLOSED_PORT_PROXY = "http://127.0.0.1:9"

PRELUDE = """
import json, os, struct, sys, threading, time

# The threads there before the module: the interpreter's own, and one that a sanitizer's runtime
# (ThreadSanitizer's) starts along with the first new thread of the process and keeps, so a first
# thread is started and ended before the import.
first = threading.Thread(target=lambda: None)
first.start()
first.join()
BEFORE_IMPORT = frozenset(os.listdir("/proc/self/task"))

import kestova_daviv._native as n

def col(values):
    return struct.pack(f"<{len(values)}d", *values)

def status():
    print(json.dumps(n.telemetry_status()))

def wait_for_worker(timeout=30):
    # The worker's pass is over once the thread the import started has ended. No thread of the
    # worker's name is not enough: a worker not yet scheduled has not named itself.
    deadline = time.monotonic() + timeout
    while not BEFORE_IMPORT.issuperset(os.listdir("/proc/self/task")):
        if time.monotonic() > deadline:
            sys.exit("the telemetry worker is still running")
        time.sleep(0.01)
"""


def rfc3339(t: datetime) -> str:
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now_plus(seconds: float) -> str:
    return rfc3339(datetime.now(timezone.utc) + timedelta(seconds=seconds))


def fingerprint(key: str) -> str:
    return hashlib.sha256(key.encode()).hexdigest()


class Telemetry:
    """A scenario's state folder and interpreters."""

    def __init__(self, fresh, build_mode: int) -> None:
        self.fresh = fresh
        self.build_mode = build_mode
        self.extension = ".json" if build_mode == 2 else ".enc"
        # The account key and device identity come from the environment; requests, were any made,
        # would go to a closed local port.
        self.env: dict[str, str | None] = {
            "KESTOVA_API_KEY": API_KEY,
            "KESTOVA_DEVICE_ID": DEVICE_ID,
            "HTTPS_PROXY": CLOSED_PORT_PROXY,
            "HTTP_PROXY": CLOSED_PORT_PROXY,
            "ALL_PROXY": CLOSED_PORT_PROXY,
        }

    @property
    def state_home(self) -> Path:
        return self.fresh.state_home

    @property
    def folder(self) -> StateFolder:
        return StateFolder(self.state_home, self.build_mode)

    @property
    def auth(self) -> Path:
        return self.folder.auth

    def master_key(self) -> bytes:
        return self.folder.master_key()

    def file(self, name: str) -> Path:
        return self.folder.path(name)

    def place(self, name: str, document: dict) -> None:
        self.folder.place(name, document)

    def read(self, name: str) -> dict | None:
        return self.folder.read(name)

    def names(self) -> set[str]:
        return self.folder.names()

    def status_on(self, **changes) -> dict:
        """A status under which this installation is on, with members changed or removed (None)."""
        policy = {
            "enabled": True,
            "endpoint": build_setting("collection_base", self.build_mode) + "v1",
            "keys": [{"kid": "k1", "pk": seal.b64(bytes(range(32)))}],
            "sample": 1.0,
            "min_interval_seconds": 21600,
            "libs": {},
        }
        status = {
            "key_sha256": fingerprint(API_KEY),
            "consent": "granted",
            "accepting": True,
            "kid": "k1",
            "consent_until": now_plus(86400),
            "policy": policy,
            "policy_at": now_plus(0),
        }
        for name, value in changes.items():
            if name.startswith("policy_") and name != "policy_at":
                policy[name.removeprefix("policy_")] = value
            else:
                status[name] = value
        return {k: v for k, v in status.items() if v is not None}

    def allow(self, **changes) -> None:
        """Telemetry on (or changed as asked), and a counter file that holds any report back."""
        self.place("telemetry-status", self.status_on(**changes))
        self.place(
            "telemetry-daviv",
            {
                "counters": {"since": None, "entries": {}, "sessions": {"n": 0, "dur": []}},
                "seq": 0,
                "last_sent_at": None,
                "retry_at": "9999-12-31T00:00:00Z",
            },
        )

    def counters(self) -> dict:
        return self.read("telemetry-daviv")["counters"]

    def scenario_env(self, env: dict | None = None) -> dict[str, str | None]:
        return {**self.env, **(env or {})}

    def run(self, code: str, env: dict | None = None, **kwargs) -> subprocess.CompletedProcess:
        return self.fresh.run(PRELUDE + code, env=self.scenario_env(env), **kwargs)

    def status(self, env: dict | None = None) -> dict:
        out = self.run("status()", env=env)
        return json.loads(out.stdout.splitlines()[-1])

    def start(self, code: str, env: dict | None = None, **popen) -> subprocess.Popen:
        """A scenario that keeps running; it reads its standard input and prints lines."""
        for folder in (self.fresh.home, self.fresh.cwd):
            folder.mkdir(parents=True, exist_ok=True)
        full = scenario_env(self.fresh.home, self.state_home, self.scenario_env(env))
        return subprocess.Popen(
            [sys.executable, "-u", "-c", PRELUDE + code],
            env=full,
            cwd=self.fresh.cwd,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            **popen,
        )


def status_dict(state: str, pending: bool = False, last_sent_at: str | None = None) -> dict:
    return {"lib": "daviv", "state": state, "enabled": state == "on", "pending": pending, "last_sent_at": last_sent_at}


def read_line(process: subprocess.Popen, timeout: float) -> str | None:
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline().strip() if ready else None


def wait_until_ready(process: subprocess.Popen, timeout: float = 60) -> None:
    """Waits until the scenario printed "ready" (what it wrote on standard error when it ended
    instead)."""
    assert read_line(process, timeout) == "ready", process.stderr.read() if process.poll() is not None else "no answer"


def let_go(process: subprocess.Popen) -> None:
    """Tells a scenario waiting on its standard input to go on."""
    process.stdin.write("go\n")
    process.stdin.flush()


def run_together(
    processes: list[subprocess.Popen],
    meanwhile=None,
    ready_timeout: float = 60,
    exit_timeout: float = 120,
) -> None:
    """Waits until every process printed "ready", runs `meanwhile` (when given), lets them all go at
    once (a line on standard input), and waits for each to end well."""
    try:
        for p in processes:
            wait_until_ready(p, ready_timeout)
        if meanwhile is not None:
            meanwhile()
        for p in processes:
            let_go(p)
        for p in processes:
            assert p.wait(exit_timeout) == 0, p.stderr.read()
    finally:
        for p in processes:
            p.kill()
            p.wait()


@pytest.fixture
def tel(fresh, build_mode) -> Telemetry:
    return Telemetry(fresh, build_mode)


@pytest.fixture
def thread_names_lib(build_mode) -> str:
    return str(cpp_tools.thread_names_lib(build_mode))


# ---- The state table ----

DAY = 86400

STATE_CASES = [
    # (id, environment, status changes or "missing", expected state)
    ("on", {}, {}, "on"),
    ("CI", {"CI": "true"}, {}, "env_off"),
    ("CI overruled by KESTOVA_TELEMETRY=1", {"CI": "true", "KESTOVA_TELEMETRY": "1"}, {}, "on"),
    ("CI with KESTOVA_TELEMETRY=yes", {"CI": "true", "KESTOVA_TELEMETRY": "yes"}, {}, "env_off"),
    ("DO_NOT_TRACK", {"DO_NOT_TRACK": "1"}, {}, "env_off"),
    ("DO_NOT_TRACK not overruled", {"DO_NOT_TRACK": "1", "KESTOVA_TELEMETRY": "1"}, {}, "env_off"),
    ("DO_NOT_TRACK=yes", {"DO_NOT_TRACK": "yes"}, {}, "on"),
    ("KESTOVA_TELEMETRY Off", {"KESTOVA_TELEMETRY": "  Off "}, {}, "env_off"),
    ("no key", {"KESTOVA_API_KEY": None}, {}, "no_key"),
    ("invalid_key for this key", {}, {"consent": "invalid_key"}, "no_key"),
    ("invalid_key for another key", {}, {"consent": "invalid_key", "key_sha256": fingerprint("other")}, "pending"),
    ("no status file", {}, "missing", "policy_off"),
    ("policy a day old", {}, {"policy_at": now_plus(-DAY - 60)}, "policy_off"),
    ("policy almost a day old", {}, {"policy_at": now_plus(-DAY + 600)}, "on"),
    ("policy an hour ahead", {}, {"policy_at": now_plus(3600)}, "on"),
    ("policy switches daviv off", {}, {"policy_libs": {"daviv": False}}, "policy_off"),
    ("policy disabled", {}, {"policy_enabled": False}, "policy_off"),
    ("endpoint elsewhere", {}, {"policy_endpoint": "https://elsewhere.example/v1"}, "policy_off"),
    ("sample 0", {}, {"policy_sample": 0}, "sampled_out"),
    ("sample 2.5", {}, {"policy_sample": 2.5}, "on"),
    ("another key's answer", {}, {"key_sha256": fingerprint("other")}, "pending"),
    ("answer expired", {}, {"consent_until": now_plus(-60)}, "pending"),
    ("no answer", {}, {"consent": None}, "consent_unset"),
    ("unset", {}, {"consent": "unset"}, "consent_unset"),
    ("declined", {}, {"consent": "declined"}, "consent_declined"),
    ("unavailable", {}, {"consent": "unavailable"}, "server_unavailable"),
    ("granted, not accepting", {}, {"accepting": False}, "server_unavailable"),
]


@pytest.fixture
def unanswering_proxy():
    """Proxies on a local port that takes connections and never answers, so a request of the worker
    stays in flight for as long as the scenario runs (nothing waits for the worker at exit)."""
    with socket.create_server(("127.0.0.1", 0), backlog=64) as listener:
        url = f"http://127.0.0.1:{listener.getsockname()[1]}"
        yield {"HTTPS_PROXY": url, "HTTP_PROXY": url, "ALL_PROXY": url}


@pytest.mark.parametrize("env, changes, expected", [c[1:] for c in STATE_CASES], ids=[c[0] for c in STATE_CASES])
def test_state_from_the_environment_and_the_files(tel, unanswering_proxy, env, changes, expected):
    if changes != "missing":
        tel.allow(**changes)
    # Where the state is "pending", the worker asks for the consent at once; a refused request would
    # be stored as the answer "unavailable" and could change the state before it is read.
    assert tel.status({**unanswering_proxy, **env}) == status_dict(expected)


def test_opt_out_marker_wins_and_removes_every_counter_file(tel):
    tel.allow()
    tel.place("telemetry-other", {"counters": {"entries": {}, "sessions": {"n": 3}}})
    (tel.auth / "telemetry.off").touch()
    assert tel.status() == status_dict("local_off")
    assert tel.names() == {"master.key", "telemetry-status" + tel.extension, "telemetry.off"}


def test_sampling_follows_the_installation_id(tel, build_mode):
    # The bucket of this installation, computed here from the device id and the build's label.
    label = build_setting("telemetry_label", build_mode).encode()
    tid = seal.pseudonymous_id(DEVICE_ID, label=label)
    bucket = int.from_bytes(hashlib.sha256(tid.encode()).digest()[:8], "big") % 10000
    tel.allow(policy_sample=(bucket + 0.5) / 10000)
    assert tel.status()["state"] == "on"
    tel.allow(policy_sample=(bucket - 0.5) / 10000)
    assert tel.status()["state"] == "sampled_out"


def test_status_before_any_computation_and_its_times(tel):
    status = tel.run("print(json.dumps(list(n.telemetry_status().items())))").stdout
    assert json.loads(status) == [[k, v] for k, v in status_dict("policy_off").items()]

    for stored, shown in [
        ("2024-05-01T07:08:09Z", "2024-05-01T07:08:09+00:00"),
        ("2024-05-01T14:08:09.5+07:00", "2024-05-01T07:08:09.500+00:00"),
        ("2024-05-01T07:08:09.000001Z", "2024-05-01T07:08:09.000001+00:00"),
        ("2024-05-01T07:08:09.123456789Z", "2024-05-01T07:08:09.123456789+00:00"),
    ]:
        tel.place("telemetry-daviv", {"counters": {"entries": {}, "sessions": {"n": 1}}, "last_sent_at": stored})
        assert tel.status() == status_dict("policy_off", pending=True, last_sent_at=shown)


# ---- Counting ----

CALLS = """
EMPTY = {"periods": [], "items": {}}
close = col([float(i) for i in range(1, 101)])

def attempt(f, *args):
    try:
        f(*args)
    except Exception:
        pass

attempt(n.ta_compute, "sma", {"close": close}, {})
attempt(n.ta_compute, "sma", {"close": close}, {})
attempt(n.ta_compute, "sma", {"close": close}, {"length": 5})
attempt(n.ta_compute, "sma", {"close": col([1.0, 2.0])}, {})            # no result
attempt(n.ta_compute, "sma", {"close": close}, {"length": -1})           # bad parameter
attempt(n.ta_compute, "no_such_indicator", {"close": close}, {})
attempt(n.risk_compute, "sharpe_ratio", col([0.01, 0.02, -0.01, 0.0, 0.03]), None, {})
attempt(n.risk_compute, "returns", b"", None, {})                      # a registered name, not a measure
attempt(n.risk_compute, "no_such_measure", b"", None, {})
attempt(n.fa_compute, "DN", EMPTY, EMPTY, None, "year", "vn", {})
attempt(n.fa_compute, "bank", EMPTY, EMPTY, None, "year", "vn", {})     # an alias: not a template value
attempt(n.portfolio_call, "hpr", '{"p0":100,"p1":110}')
attempt(n.portfolio_call, "hpr", '{"x":1}')
attempt(n.portfolio_call, "no_such_function", "{}")
# Calls that fail while their arguments are read, and functions that count nothing.
attempt(n.fa_compute, "DN", {"periods": ["2023", "2023"], "items": {}}, EMPTY, None, "year", "vn", {})
attempt(n.fa_compute, "DN", EMPTY, EMPTY, None, "month", "vn", {})
attempt(n.portfolio_call, "hpr", "not json")
attempt(n.ta_compute, "sma", 5, {})
attempt(n.risk_returns, close)
attempt(n.risk_drawdowns, close)
attempt(n.ta_catalog)
"""

# Every entry the calls above leave, without its duration buckets (they depend on the machine's
# speed; each holds one count per call).
EXPECTED_ENTRIES = {
    "fa.compute||template=DN": {"op": "fa.compute", "d": {"template": "DN"}, "n": 1, "ok": 1, "size": []},
    "fa.compute||template=other": {"op": "fa.compute", "d": {"template": "other"}, "n": 1, "ok": 1, "size": []},
    "portfolio.call|hpr|": {"op": "portfolio.call", "f": "hpr", "n": 2, "ok": 1,
                            "out": {"DAVIV_INVALID_PARAMETER": 1}, "size": []},
    "portfolio.call|other|": {"op": "portfolio.call", "f": "other", "n": 1, "ok": 0,
                              "out": {"DAVIV_UNKNOWN_FUNCTION": 1}, "size": []},
    "risk.compute|other|": {"op": "risk.compute", "f": "other", "n": 1, "ok": 0,
                            "out": {"DAVIV_UNKNOWN_INDICATOR": 1}, "size": [1, 0, 0, 0, 0, 0]},
    "risk.compute|returns|": {"op": "risk.compute", "f": "returns", "n": 1, "ok": 0,
                              "out": {"DAVIV_UNKNOWN_INDICATOR": 1}, "size": [1, 0, 0, 0, 0, 0]},
    "risk.compute|sharpe_ratio|": {"op": "risk.compute", "f": "sharpe_ratio", "n": 1, "ok": 1,
                                   "size": [0, 1, 0, 0, 0, 0]},
    "ta.compute|other|params=default": {"op": "ta.compute", "f": "other", "d": {"params": "default"}, "n": 1,
                                        "ok": 0, "out": {"DAVIV_UNKNOWN_INDICATOR": 1},
                                        "size": [0, 1, 0, 0, 0, 0]},
    "ta.compute|sma|params=custom": {"op": "ta.compute", "f": "sma", "d": {"params": "custom"}, "n": 2, "ok": 1,
                                     "out": {"DAVIV_INVALID_PARAMETER": 1}, "size": [0, 2, 0, 0, 0, 0]},
    "ta.compute|sma|params=default": {"op": "ta.compute", "f": "sma", "d": {"params": "default"}, "n": 3, "ok": 2,
                                      "out": {"insufficient_data": 1}, "size": [0, 3, 0, 0, 0, 0]},
}


def split_durations(counters: dict) -> tuple[dict, dict]:
    """The entries without `dur`, and each entry's duration buckets."""
    entries, durations = {}, {}
    for key, entry in counters["entries"].items():
        durations[key] = entry["dur"]
        entries[key] = {k: v for k, v in entry.items() if k != "dur"}
    return entries, durations


def assert_counted(counters: dict, expected: dict, times: int = 1) -> None:
    entries, durations = split_durations(counters)
    scaled = {}
    for key, entry in expected.items():
        e = dict(entry)
        for member in ("n", "ok"):
            e[member] *= times
        if "out" in e:
            e["out"] = {k: v * times for k, v in e["out"].items()}
        e["size"] = [v * times for v in e["size"]]
        scaled[key] = e
    assert entries == scaled
    for key, buckets in durations.items():
        assert len(buckets) == 12 and sum(buckets) == entries[key]["n"], key


def test_every_family_is_counted_exactly_and_written_at_exit(tel):
    tel.allow()
    tel.run(CALLS)
    counters = tel.counters()
    assert_counted(counters, EXPECTED_ENTRIES)
    assert counters["sessions"] == {"n": 1, "dur": [1, 0, 0, 0, 0]}
    assert counters["since"] is not None
    # The next process sees counts waiting to be sent.
    assert tel.status() == status_dict("on", pending=True)


def test_every_catalog_name_is_a_feature_of_its_own(tel):
    # Calls that fail in the engine are counted under their name all the same.
    code = """
for name in [e["name"] for e in json.loads(n.ta_catalog())]:
    try: n.ta_compute(name, {"close": b""}, {})
    except Exception: pass
for name in [e["name"] for e in json.loads(n.risk_catalog())] + ["returns", "compound_groups", "amihud", "drawdowns", "var"]:
    try: n.risk_compute(name, b"", None, {})
    except Exception: pass
for name in [e["name"] for e in json.loads(n.portfolio_catalog())] + ["no_such_function"]:
    try: n.portfolio_call(name, "{}")
    except Exception: pass
print(json.dumps([len(json.loads(n.ta_catalog())), len(json.loads(n.risk_catalog())), len(json.loads(n.portfolio_catalog()))]))
"""
    tel.allow()
    ta_size, risk_size, portfolio_size = json.loads(tel.run(code).stdout)
    assert [ta_size, risk_size] == [58, 33]
    features: dict[str, set[str]] = {}
    for entry in tel.counters()["entries"].values():
        features.setdefault(entry["op"], set()).add(entry["f"])
    assert len(features["ta.compute"]) == 58
    # The 33 measures, the four return-series functions, and "other" for a name outside them.
    assert len(features["risk.compute"]) == 38
    assert {"returns", "compound_groups", "amihud", "drawdowns", "other"} <= features["risk.compute"]
    assert len(features["portfolio.call"]) == portfolio_size + 1 and "other" in features["portfolio.call"]


def test_a_second_import_registers_no_second_exit_hook(tel):
    tel.allow()
    tel.run(
        "import importlib\n"
        "first = n\n"
        "sys.modules.pop('kestova_daviv._native')\n"
        "assert importlib.import_module('kestova_daviv._native') is first\n"
    )
    assert tel.counters()["sessions"] == {"n": 1, "dur": [1, 0, 0, 0, 0]}


def test_finish_flushes_without_the_exit_hook_and_a_process_is_one_session(tel):
    tel.allow()
    # Finished by hand, then ended without the exit hook: what finish wrote is all there is.
    tel.run(CALLS + "n.telemetry_finish()\nos._exit(0)\n")
    counters = tel.counters()
    assert_counted(counters, EXPECTED_ENTRIES)
    assert counters["sessions"] == {"n": 1, "dur": [1, 0, 0, 0, 0]}
    # Finished by hand twice, computing on after it, then by the exit hook: one session more, and
    # the calls made after the hand's finish are written by the hook.
    tel.run(CALLS + "n.telemetry_finish()\nn.telemetry_finish()\n" + CALLS)
    counters = tel.counters()
    assert_counted(counters, EXPECTED_ENTRIES, times=3)
    assert counters["sessions"] == {"n": 2, "dur": [2, 0, 0, 0, 0]}


@pytest.mark.parametrize("state_changes", [{"consent": "declined"}, {"policy_sample": 0}])
def test_nothing_is_counted_unless_on(tel, state_changes):
    tel.allow(**state_changes)
    before = tel.read("telemetry-daviv")
    tel.run(CALLS)
    assert tel.read("telemetry-daviv") == before


@pytest.mark.parametrize("variable", ["CI", "DO_NOT_TRACK"])
def test_environment_opt_out_creates_no_file_and_sends_nothing(tel, fake_service, thread_names_lib, variable, tmp_path):
    names = tmp_path / "thread-names"
    env = {
        variable: "1" if variable == "DO_NOT_TRACK" else "true",
        # Development builds would talk to the fake service; release builds ignore both.
        "KESTOVA_API_BASE": fake_service.url,
        "KESTOVA_TELEMETRY_URL": fake_service.url + "/collect",
        "HTTPS_PROXY": None,
        "HTTP_PROXY": None,
        "ALL_PROXY": None,
        "KESTOVA_THREAD_NAME_LOG": str(names),
        "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), thread_names_lib])),
    }
    out = tel.run(
        CALLS
        + "status()\n"
        + "print(n.telemetry_consent_needed())\n"
        + "n.telemetry_set_context('lang', 'vi')\n"
        + "n.telemetry_finish()\n"
        # The worker, started at import, may not have been scheduled yet on a busy machine: it names
        # itself when it runs, and the exit does not wait for it.
        + "from harness import threads\n"
        + f"threads.wait_for_logged_name(os.environ['KESTOVA_THREAD_NAME_LOG'], {WORKER!r})\n",
        env=env,
    )
    assert json.loads(out.stdout.splitlines()[-2]) == status_dict("env_off")
    assert out.stdout.splitlines()[-1] == "False"
    assert not tel.state_home.exists()
    time.sleep(0.5)  # a request would have arrived by now
    assert fake_service.requests == []
    # The worker thread was started all the same, under its name as the kernel keeps it.
    assert threads.kernel_name(WORKER) in names.read_text().splitlines()


def test_worker_thread_runs_under_its_name_and_ends(tel, thread_names_lib, tmp_path):
    names = tmp_path / "thread-names"
    env = {"KESTOVA_THREAD_NAME_LOG": str(names), "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), thread_names_lib]))}
    process = tel.start("wait_for_worker()\nprint('ended')\nsys.stdin.read()\n", env=env)
    try:
        # One pass, then it ends; the interpreter goes on. The recorder writes a name's line before
        # it gives the name, so just after the line the worker may not carry its name yet and look
        # ended: the process itself says when the thread its import started has ended.
        ended = read_line(process, 60)
        assert ended == "ended", process.stderr.read() if process.poll() is not None else "no answer"
        assert threads.wait_for_logged_name(names, WORKER)
        assert names.read_text().splitlines().count(threads.kernel_name(WORKER)) == 1
        assert threads.wait_for_thread(WORKER, running=False, timeout=30, pid=process.pid)
        process.stdin.close()
        assert process.wait(60) == 0
    finally:
        process.kill()


# ---- Markers ----


def test_disable_enable_and_answers_leave_the_exact_markers(tel):
    tel.allow()
    tel.place("telemetry-other", {"counters": {"entries": {}, "sessions": {"n": 3}}})
    # The worker's pass ends first: a flush of its that overlapped the opt-out could write the
    # counter file again (the next evaluation removes it).
    out = tel.run(
        "wait_for_worker()\n"
        "print(n.telemetry_consent_needed())\n"
        "close = col([float(i) for i in range(100)])\n"
        "n.ta_compute('sma', {'close': close}, {})\n"
        "print(json.dumps(n.telemetry_disable()))\n"
        "n.ta_compute('sma', {'close': close}, {})\n"
        "print(n.telemetry_consent_needed())\n"
    ).stdout.splitlines()
    assert out == ["True", json.dumps(status_dict("local_off")), "False"]
    # Every library's counter file gone, the counts in memory with them; the status file stays (and
    # the lock file the worker's pass took while it looked for counts to send).
    assert tel.names() == {
        "master.key",
        "telemetry-status" + tel.extension,
        "telemetry.off",
        "telemetry.asked",
        "telemetry.lock",
    }
    assert (tel.auth / "telemetry.off").stat().st_size == 0

    out = tel.run("print(json.dumps(n.telemetry_enable()))\nprint(n.telemetry_consent_needed())\n").stdout
    assert out.splitlines() == [json.dumps(status_dict("on")), "False"]
    # On again, so the exit counted the session, under the file lock.
    assert tel.names() == {
        "master.key",
        "telemetry-status" + tel.extension,
        "telemetry.asked",
        "telemetry-daviv" + tel.extension,
        "telemetry.lock",
    }
    assert tel.counters()["sessions"]["n"] == 1

    out = tel.run("print(json.dumps(n.telemetry_consent_answer(False)))").stdout
    assert json.loads(out) == status_dict("local_off")
    assert "telemetry.off" in tel.names()
    out = tel.run("print(json.dumps(n.telemetry_consent_answer(True)))").stdout
    assert json.loads(out) == status_dict("on")
    assert "telemetry.off" not in tel.names() and "telemetry.asked" in tel.names()


def test_enable_on_a_machine_without_state_creates_only_the_asked_marker(tel):
    out = tel.run("print(n.telemetry_consent_needed())\nprint(json.dumps(n.telemetry_enable()))\n", env={"KESTOVA_API_KEY": None})
    assert out.stdout.splitlines() == ["True", json.dumps(status_dict("no_key"))]
    assert tel.names() == {"telemetry.asked"}
    assert oct(tel.auth.stat().st_mode & 0o777) == oct(0o700)


@pytest.mark.parametrize("value, needed", [("TRUE", False), ("0", False), ("maybe", True)])
def test_consent_needed_follows_kestova_telemetry(tel, value, needed):
    out = tel.run("print(n.telemetry_consent_needed())", env={"KESTOVA_TELEMETRY": value})
    assert out.stdout.strip() == str(needed)


def test_consent_answer_and_context_arguments(tel):
    out = tel.run(
        """
import numpy
for bad in (1, 0, None, "yes", numpy.int64(1)):
    try:
        n.telemetry_consent_answer(bad)
    except TypeError as e:
        print(e)
print(n.telemetry_consent_answer(numpy.bool_(False))["state"])
print(n.telemetry_consent_answer(granted=numpy.True_)["state"])
for key, value in [("lang", "fr"), ("lang", "vi"), ("py", "3.123"), ("runtime", "Jupyter"), ("x", "\\ud800")]:
    print(n.telemetry_set_context(key, value))
for args in ((1, "vi"), ("lang", b"vi")):
    try:
        n.telemetry_set_context(*args)
    except TypeError as e:
        print(e)
""",
        env={"KESTOVA_API_KEY": None},
    ).stdout.splitlines()
    assert out == [
        "argument 'granted': 'int' object cannot be converted to 'PyBool'",
        "argument 'granted': 'int' object cannot be converted to 'PyBool'",
        "argument 'granted': 'NoneType' object cannot be converted to 'PyBool'",
        "argument 'granted': 'str' object cannot be converted to 'PyBool'",
        "argument 'granted': 'int64' object cannot be converted to 'PyBool'",
        "local_off",
        "no_key",
        "None",
        "None",
        "None",
        "None",
        "None",
        "argument 'key': 'int' object cannot be converted to 'PyString'",
        "argument 'value': 'bytes' object cannot be converted to 'PyString'",
    ]


def test_full_disk_loses_at_most_the_counts_of_the_failed_flush(tel):
    tel.allow()
    tel.run("n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n")
    files = {name: tel.file(name).read_bytes() for name in ("telemetry-status", "telemetry-daviv")}
    # No file may grow past 64 bytes: the counter file cannot be written, the markers (empty) can.
    out = tel.run(
        "import resource\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))\n"
        "n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n"
        "n.telemetry_finish()\n"
        "status()\n"
        "print(json.dumps(n.telemetry_disable()))\n"
        "print(json.dumps(n.telemetry_enable()))\n"
    )
    assert out.stderr == ""
    assert [json.loads(line) for line in out.stdout.splitlines()] == [
        status_dict("on", pending=True),
        status_dict("local_off"),
        status_dict("on"),
    ]
    # The opt-out removed the counter file; the status file is as it was, whole.
    assert tel.names() == {"master.key", "telemetry-status" + tel.extension, "telemetry.asked", "telemetry.lock"}
    assert tel.file("telemetry-status").read_bytes() == files["telemetry-status"]

    # Without the opt-out, a flush that fails leaves the counter file as it was.
    tel.file("telemetry-daviv").write_bytes(files["telemetry-daviv"])
    tel.run(
        "import resource\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))\n"
        "n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n"
    )
    assert tel.file("telemetry-daviv").read_bytes() == files["telemetry-daviv"]
    assert tel.counters()["entries"]["ta.compute|sma|params=default"]["n"] == 1
    # And once there is room, counting goes on from it.
    tel.run("n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n")
    counters = tel.counters()
    assert (counters["entries"]["ta.compute|sma|params=default"]["n"], counters["sessions"]["n"]) == (2, 2)


# ---- A "no" that reaches every process and outlives a disk that cannot keep it ----


def test_an_opt_out_of_another_process_stops_a_running_ones_counting(tel):
    tel.allow()
    code = (
        "close = col([1.0] * 50)\n"
        "n.ta_compute('sma', {'close': close}, {})\n"
        "print('ready')\n"
        "sys.stdin.readline()\n"
        "for _ in range(5): n.ta_compute('ema', {'close': close}, {})\n"
    )

    def say_no():
        assert json.loads(tel.run("print(json.dumps(n.telemetry_disable()))").stdout) == status_dict("local_off")

    run_together([tel.start(code)], meanwhile=say_no)
    # No count of the running process, made before the "no" or after it, sits beside the marker.
    names = tel.names()
    assert "telemetry.off" in names and "telemetry-daviv" + tel.extension not in names


@pytest.mark.parametrize(
    "no, yes",
    [("telemetry_disable()", "telemetry_enable()"), ("telemetry_consent_answer(False)", "telemetry_consent_answer(True)")],
    ids=["disable, enable", "consent answers"],
)
def test_counts_an_idle_process_made_before_a_no_never_come_back_after_a_yes(tel, no, yes):
    tel.allow()
    # A: three calls, then nothing until it ends (its worker's pass over first, so nothing of A's
    # reaches the file before the "no").
    idle = tel.start(
        "wait_for_worker()\n"
        "for _ in range(3): n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n"
        "print('ready')\n"
        "sys.stdin.readline()\n"
    )

    def answer():
        out = tel.run(f"print(json.dumps(n.{no}))\nprint(json.dumps(n.{yes}))\n").stdout
        assert [json.loads(line)["state"] for line in out.splitlines()] == ["local_off", "on"]
        # A process that began after the "yes" counts as ever.
        tel.run("n.ta_compute('ema', {'close': col([1.0] * 50)}, {})\n")

    run_together([idle], meanwhile=answer)
    entries = tel.counters()["entries"]
    assert "ta.compute|sma|params=default" not in entries
    assert entries["ta.compute|ema|params=default"]["n"] == 1


@pytest.mark.parametrize("yes", ["telemetry_enable()", "telemetry_consent_answer(True)"])
def test_a_yes_that_takes_nothing_back_costs_no_running_process_its_counts(tel, yes):
    tel.allow()
    tel.run("n.telemetry_enable()")  # the question was answered yes before
    # Two processes count (their workers' passes over first, so all their counts are in memory when
    # the "yes" comes), a third says "yes", and the two count on and end.
    code = (
        "wait_for_worker()\n"
        "close = col([1.0] * 50)\n"
        "for _ in range(30): n.ta_compute('sma', {'close': close}, {})\n"
        "print('ready')\n"
        "sys.stdin.readline()\n"
        "for _ in range(20): n.ta_compute('sma', {'close': close}, {})\n"
    )

    def say_yes():
        assert json.loads(tel.run(f"print(json.dumps(n.{yes}))").stdout)["state"] == "on"

    run_together([tel.start(code) for _ in range(2)], meanwhile=say_yes)
    assert tel.counters()["entries"]["ta.compute|sma|params=default"]["n"] == 100


def test_a_session_whose_first_finish_dropped_its_counts_is_counted_at_exit(tel):
    tel.allow()
    tel.run("n.telemetry_enable()")  # the question was answered yes before
    # P counts, another process says "no" and a third "yes"; P's finish by hand drops the counts of
    # before the "no" (and its session with them); P counts on and ends normally.
    counting = tel.start(
        "wait_for_worker()\n"
        "close = col([1.0] * 50)\n"
        "for _ in range(30): n.ta_compute('sma', {'close': close}, {})\n"
        "print('ready')\n"
        "sys.stdin.readline()\n"
        "n.telemetry_finish()\n"
        "for _ in range(20): n.ta_compute('sma', {'close': close}, {})\n"
    )

    def no_then_yes():
        tel.run("n.telemetry_disable()")
        tel.run("n.telemetry_enable()")

    run_together([counting], meanwhile=no_then_yes)
    counters = tel.counters()
    assert counters["entries"]["ta.compute|sma|params=default"]["n"] == 20
    # P's session and that of the process that said "yes" (the one that said "no" ended off).
    assert counters["sessions"] == {"n": 2, "dur": [2, 0, 0, 0, 0]}


def test_a_program_closing_every_descriptor_it_does_not_know_keeps_its_own_files(tel):
    tel.allow()
    tel.run("n.telemetry_enable()")  # the question was answered yes before
    # As daemonising code does: every descriptor from 3 up closed, then the program's own files open
    # under those numbers. The module's flush at the finish and at exit must leave them all alone.
    code = """
close = col([1.0] * 50)
n.ta_compute('sma', {'close': close}, {})
wait_for_worker()
os.closerange(3, 4096)
logs = [open(f"log{i}.txt", "w") for i in range(8)]
for _ in range(100): n.ta_compute('sma', {'close': close}, {})
n.telemetry_finish()
prices = open("prices.csv", "w")
for i, log in enumerate(logs):
    log.write(f"line {i}\\n")
    log.close()
prices.close()
"""
    tel.run(code)
    for i in range(8):
        assert (tel.fresh.cwd / f"log{i}.txt").read_text() == f"line {i}\n"
    assert (tel.fresh.cwd / "prices.csv").read_text() == ""
    # No answer was given meanwhile: every call is counted, in one session (the other one is that of
    # the process that answered).
    counters = tel.counters()
    assert counters["entries"]["ta.compute|sma|params=default"]["n"] == 101
    assert counters["sessions"]["n"] == 2


NO_CALLS = ["telemetry_disable()", "telemetry_consent_answer(False)"]
NO_SCENARIO = (
    "print(json.dumps(n.{call}))\n"
    "close = col([1.0] * 50)\n"
    "for _ in range(4): n.ta_compute('sma', {{'close': close}}, {{}})\n"
    "status()\n"
    "n.telemetry_finish()\n"
)


@pytest.mark.parametrize("call", NO_CALLS)
def test_a_no_whose_marker_cannot_be_written_holds_for_the_process(tel, call):
    # A dangling link in place of the marker: the marker cannot be created, and the link is none.
    tel.allow()
    (tel.auth / "telemetry.off").symlink_to(tel.state_home.parent / "nowhere")
    out = tel.run(NO_SCENARIO.format(call=call))
    assert out.stdout.splitlines() == [json.dumps(status_dict("local_off"))] * 2
    # The counter file went with the "no", and nothing counted after it came back.
    assert "telemetry-daviv" + tel.extension not in tel.names()
    # Without the marker the opt-out lasted for that process only.
    assert tel.status() == status_dict("on")


@pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None,
    reason="needs root and unshare(1) to mount the state folder read-only: run the tests as root",
)
@pytest.mark.parametrize("call", NO_CALLS)
def test_a_no_on_a_read_only_state_folder_holds_for_the_process(tel, call):
    tel.allow()
    out = run_on_read_only_state_folder(tel, NO_SCENARIO.format(call=call))
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == [json.dumps(status_dict("local_off"))] * 2


def run_on_read_only_state_folder(tel, code: str) -> subprocess.CompletedProcess:
    """Runs the scenario with its state folder remounted read-only, in a mount namespace of its own
    (needs root and unshare(1)). A sanitizer runtime preloaded into the interpreter is the
    scenario's only, not the mount tools'."""
    mount_read_only = (
        'mount --make-rprivate / && mount --bind "$KESTOVA_HOME" "$KESTOVA_HOME" && '
        'mount -o remount,bind,ro "$KESTOVA_HOME" && exec env LD_PRELOAD="$2" "$0" -c "$1"'
    )
    for folder in (tel.fresh.home, tel.fresh.cwd):
        folder.mkdir(parents=True, exist_ok=True)
    env = scenario_env(tel.fresh.home, tel.state_home, tel.scenario_env())
    preload = env.pop("LD_PRELOAD", "")
    return subprocess.run(
        ["unshare", "--mount", "sh", "-c", mount_read_only, sys.executable, PRELUDE + code, preload],
        env=env,
        cwd=tel.fresh.cwd,
        capture_output=True,
        text=True,
        timeout=60,
    )


@pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None,
    reason="needs root and unshare(1) to mount the state folder read-only: run the tests as root",
)
@pytest.mark.parametrize("call", NO_CALLS + ["telemetry_enable()", "telemetry_consent_answer(True)"])
def test_an_answer_on_a_read_only_state_folder_settles_the_question_for_the_process(tel, call):
    tel.allow()  # no marker: the question is open
    out = run_on_read_only_state_folder(
        tel, f"print(n.telemetry_consent_needed())\nn.{call}\nprint(n.telemetry_consent_needed())\n"
    )
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.splitlines() == ["True", "False"]
    # Nothing of the answer reached the disk: another process is still to be asked.
    assert tel.run("print(n.telemetry_consent_needed())").stdout.split() == ["True"]


# ---- A "no" said while another process writes its counts ----

# Every fsync of a process traced this way takes this long, as on a slow disk: the exit's flush
# keeps its temporary file in `auth` (and the file lock) for that time before the rename.
SLOW_SYNC_SECONDS = 3
SLOW_SYNC = ["-f", "-qq", "--seccomp-bpf", "-o", os.devnull, "-e", "trace=fsync",
             "-e", f"inject=fsync:delay_exit={SLOW_SYNC_SECONDS * 1_000_000}"]


def temporary_files(auth: Path) -> list[str]:
    return [p.name for p in auth.iterdir() if p.name.startswith(".kestova-auth-") and p.name.endswith(".tmp")]


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace(1), which tools/setup.sh installs")
@pytest.mark.parametrize(
    "call, take_back",
    [
        ("telemetry_disable()", None),
        ("telemetry_consent_answer(False)", None),
        ("telemetry_disable()", "after the write"),
        ("telemetry_consent_answer(False)", "at once"),
    ],
    ids=["disable", "consent answer False", "disable, enable after the write", "answer False, enable at once"],
)
def test_a_no_during_another_processs_flush_leaves_no_counter_file(tel, call, take_back):
    tel.allow()
    # B, ready to say no at once when told, and to take it back (at once, or when told).
    saying = tel.start(
        "wait_for_worker()\n"
        "print('ready')\n"
        "sys.stdin.readline()\n"
        "started = time.monotonic()\n"
        f"said = n.{call}\n"
        "print(json.dumps(said), f'{time.monotonic() - started:.3f}')\n"
        + ("" if take_back == "at once" else "sys.stdin.readline()\n")
        + "print(json.dumps(n.telemetry_enable()))\n"
    )
    processes = [saying]
    try:
        # Ready before A starts: B's worker, which takes the file lock, must not wait for A's flush.
        wait_until_ready(saying)
        # A, whose every fsync is slow: one call counted after its worker's pass, written by its
        # exit's flush.
        for folder in (tel.fresh.home, tel.fresh.cwd):
            folder.mkdir(parents=True, exist_ok=True)
        env = scenario_env(tel.fresh.home, tel.state_home, tel.scenario_env())
        preload = env.pop("LD_PRELOAD", None)
        if "ASAN_OPTIONS" in env:
            # LeakSanitizer stops the process with ptrace at its exit, which strace already does.
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        code = (
            "wait_for_worker()\n"
            "n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n"
        )
        traced = ["strace", *SLOW_SYNC, *(["-E", f"LD_PRELOAD={preload}"] if preload else []),
                  sys.executable, "-c", PRELUDE + code]
        writing = subprocess.Popen(traced, env=env, cwd=tel.fresh.cwd, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        processes.append(writing)
        deadline = time.monotonic() + 60
        while not temporary_files(tel.auth):
            assert writing.poll() is None, writing.stderr.read()
            assert time.monotonic() < deadline, "A never began to write its counts"
            time.sleep(0.01)
        let_go(saying)
        answer, took = read_line(saying, 30).rsplit(" ", 1)
        # Answered at once, while A still held the file lock, its temporary file not yet renamed.
        assert json.loads(answer) == status_dict("local_off")
        assert float(took) < 1.5
        assert temporary_files(tel.auth)
        assert writing.wait(60) == 0, writing.stderr.read()
        assert writing.stderr.read() == ""
        if take_back:
            if take_back == "after the write":
                let_go(saying)
            # On again, and none of A's counts, all made before the "no", came back with it (a "yes"
            # at once comes into force once A's write is done).
            assert json.loads(read_line(saying, 30)) == status_dict("on")
        else:
            assert "telemetry-daviv" + tel.extension not in tel.names()
            assert "telemetry.off" in tel.names()
        saying.stdin.close()
        assert saying.wait(60) == 0, saying.stderr.read()
    finally:
        for process in processes:
            process.kill()
            process.wait()
    if take_back:
        # Only B's own session, counted at its exit while on again.
        counters = tel.counters()
        assert (counters["entries"], counters["sessions"]["n"]) == ({}, 1)


# ---- The file lock held by a process that does nothing ----


def test_a_computing_call_never_waits_for_an_idle_holder_of_the_lock(tel):
    import fcntl

    tel.allow()
    code = """
import time
close = col([1.0] * 50)
n.ta_compute('sma', {'close': close}, {})
time.sleep(31)                  # past the flush interval: the next call flushes
started = time.monotonic()
n.ta_compute('sma', {'close': close}, {})
print(f"{time.monotonic() - started:.3f}", flush=True)
"""
    before = tel.file("telemetry-daviv").read_bytes()
    with open(tel.auth / "telemetry.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # a process stopped while it holds the lock
        process = tel.start(code)
        try:
            took = read_line(process, 60)
            assert took is not None, "the call waited for the lock"
            assert float(took) < 2
            # The exit gives up on the holder within its bound.
            assert process.wait(40) == 0, process.stderr.read()
        finally:
            process.kill()
            process.wait()
    # Never written without the lock.
    assert tel.file("telemetry-daviv").read_bytes() == before


def test_a_status_poller_cannot_stretch_another_processs_exit(tel):
    import fcntl

    tel.allow()
    reads_its_device_id = {"KESTOVA_DEVICE_ID": None}
    tel.status(reads_its_device_id)  # the device id file exists from now on
    poller = "import time\nwhile True:\n    n.telemetry_status()\n    print('polled', flush=True)\n    time.sleep(1)\n"
    exiting = "n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\nprint('ready')\nsys.stdin.readline()\n"
    with open(tel.auth / "telemetry.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # a process stopped while it holds the lock
        processes = [tel.start(poller, reads_its_device_id), tel.start(exiting)]
        try:
            assert read_line(processes[0], 60) == "polled"
            assert read_line(processes[1], 60) == "ready"
            let_go(processes[1])
            # Its idle bound, not the poller's lifetime.
            assert processes[1].wait(20) == 0, processes[1].stderr.read()
            assert processes[0].poll() is None
        finally:
            for p in processes:
                p.kill()
                p.wait()


# ---- The state folder behind a link, and one of another user ----

OTHER_USER = 65534  # nobody


def counters_waiting(sessions: int) -> dict:
    """A counter file with sessions not yet sent, and a report held back."""
    return {"counters": {"entries": {}, "sessions": {"n": sessions}}, "retry_at": "9999-12-31T00:00:00Z"}


@pytest.mark.parametrize("via", ["KESTOVA_HOME", "HOME"])
def test_a_linked_state_folder_keeps_the_opt_out(tel, build_mode, via):
    # A moved state folder linked back, named by KESTOVA_HOME or found in the user's home: read and
    # written alike through the link.
    if via == "HOME" and build_mode != 0:
        pytest.skip("only a release build takes the state folder from the user's home: bash tools/run_tests.sh")
    real = tel.state_home.parent / "moved"
    real.mkdir()
    link = tel.state_home if via == "KESTOVA_HOME" else tel.fresh.home / ".kestova"
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(real)
    env = {} if via == "KESTOVA_HOME" else {"KESTOVA_HOME": None}
    folder = StateFolder(real, build_mode)
    folder.place("telemetry-status", tel.status_on())
    folder.place("telemetry-daviv", counters_waiting(2))

    out = tel.run("status()\nprint(json.dumps(n.telemetry_disable()))\nprint(n.telemetry_consent_needed())\n", env=env)
    assert out.stdout.splitlines() == [
        json.dumps(status_dict("on", pending=True)),
        json.dumps(status_dict("local_off")),
        "False",
    ]
    # The markers are in the folder the link names; the counter file is gone.
    assert folder.names() - {"telemetry.lock"} == {
        "master.key", "telemetry-status" + tel.extension, "telemetry.off", "telemetry.asked"
    }
    assert link.is_symlink() and not folder.auth.is_symlink()
    assert tel.status(env) == status_dict("local_off")

    out = tel.run("print(json.dumps(n.telemetry_enable()))\nn.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n", env=env)
    assert out.stdout.splitlines() == [json.dumps(status_dict("on"))]
    assert "telemetry.off" not in folder.names()
    assert folder.read("telemetry-daviv")["counters"]["entries"]["ta.compute|sma|params=default"]["n"] == 1


def give(path: Path, uid: int) -> None:
    """The path (never followed) and, when it is a folder, everything in it."""
    os.lchown(path, uid, uid)
    if path.is_dir() and not path.is_symlink():
        for dirpath, dirnames, filenames in os.walk(path):
            for name in dirnames + filenames:
                os.lchown(os.path.join(dirpath, name), uid, uid)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give the folder to another user: run the tests as root")
@pytest.mark.parametrize(
    "given",
    [
        "state folder",
        "auth",
        "folder behind a link",
        "link",
        "link named with a trailing slash",
        "link in the middle of a chain",
        "link on the way",
    ],
)
def test_a_state_folder_of_another_user_is_not_used(tel, build_mode, given):
    # Root running with a user's state folder (a kept HOME, say), or reaching it through a link
    # another user could point elsewhere at any moment: the key, answers and counts there are not
    # taken in, and nothing is written there.
    from test_store_hostile import snapshot

    linked = given not in ("state folder", "auth")
    real = tel.state_home.parent / "moved" if linked else tel.state_home
    env = {"KESTOVA_API_KEY": None}  # the key is the stored one
    if given == "link in the middle of a chain":
        # The user's link -> another user's link -> the user's folder.
        (tel.state_home.parent / "mid").symlink_to(real)
        tel.state_home.symlink_to("mid")
    elif given == "link on the way":
        # KESTOVA_HOME names a folder inside another user's link to the user's folder.
        real = tel.state_home.parent / "base" / "moved"
        tel.state_home.symlink_to(real.parent)
        env["KESTOVA_HOME"] = str(tel.state_home / real.name)
    elif linked:
        tel.state_home.symlink_to(real)
    if given == "link named with a trailing slash":
        env["KESTOVA_HOME"] = str(tel.state_home) + "/"
    folder = StateFolder(real, build_mode)
    folder.place("telemetry-status", tel.status_on())
    folder.place("telemetry-daviv", counters_waiting(2))
    folder.place("credentials", {"token": API_KEY, "username": None})
    # As the folder's owner would see it.
    assert tel.status(env) == status_dict("on", pending=True)

    theirs = {
        "state folder": real,
        "auth": folder.auth,
        "folder behind a link": real,
        "link in the middle of a chain": tel.state_home.parent / "mid",
    }.get(given, tel.state_home)
    give(theirs, OTHER_USER)
    before = snapshot(tel.state_home.parent)
    out = tel.run(
        "status()\n"
        "print(json.dumps(n.telemetry_disable()))\n"
        "print(n.telemetry_consent_needed())\n"
        "print(json.dumps(n.telemetry_consent_answer(True)))\n"
        "n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n",
        env=env,
    )
    no_key = json.dumps(status_dict("no_key"))
    # The "no" settles the question for that process alone; nothing of it is in their folder, so
    # the next process is still to be asked.
    assert out.stdout.splitlines() == [no_key, no_key, "False", no_key]
    assert tel.run("print(n.telemetry_consent_needed())", env=env).stdout.split() == ["True"]
    assert snapshot(tel.state_home.parent) == before


@pytest.mark.parametrize("suffix", ["", "/", "/.", "/sub/..", "/sub/../"])
def test_a_permissive_umask_still_gives_an_owner_only_state_folder(tel, suffix):
    # Nobody else may drop a file (a key file, say) or remove the opt-out in a state folder the
    # module creates, however KESTOVA_HOME spells it.
    env = {"KESTOVA_API_KEY": None, "KESTOVA_HOME": str(tel.state_home) + suffix}
    out = tel.run("os.umask(0)\nprint(json.dumps(n.telemetry_disable()))\n", env=env)
    assert json.loads(out.stdout) == status_dict("local_off")
    assert stat.S_IMODE(tel.state_home.stat().st_mode) == 0o700
    assert stat.S_IMODE(tel.auth.stat().st_mode) == 0o700
    assert sorted(p.name for p in tel.state_home.iterdir()) == ["auth"]
    assert "telemetry.off" in tel.names()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give the file to another user: run the tests as root")
@pytest.mark.parametrize("owner", ["user", "another user"])
def test_a_legacy_key_file_is_taken_in_only_from_the_user(tel, owner):
    tel.allow()  # on for API_KEY
    legacy = tel.state_home / "api_key.json"
    legacy.write_text(json.dumps({"api_key": API_KEY}))
    legacy.chmod(0o644)
    if owner == "another user":
        os.chown(legacy, OTHER_USER, OTHER_USER)
    out = tel.run("print(json.dumps(n.telemetry_enable()))\n", env={"KESTOVA_API_KEY": None})
    assert json.loads(out.stdout) == status_dict("on" if owner == "user" else "no_key")
    assert ("credentials" + tel.extension in tel.names()) == (owner == "user")
    assert legacy.exists()


def test_reading_makes_the_users_auth_owner_only_again(tel):
    tel.allow()
    tel.auth.chmod(0o755)
    # Switched off by the environment: the files are only read.
    assert tel.status({"KESTOVA_TELEMETRY": "0"}) == status_dict("env_off")
    assert stat.S_IMODE(tel.auth.stat().st_mode) == 0o700


# ---- Pipes in place of the telemetry's own files ----

MARKER_CALLS = [
    # the call, the state it answers (telemetry on before it)
    ("telemetry_disable()", "local_off"),
    ("telemetry_enable()", "on"),
    ("telemetry_consent_answer(False)", "local_off"),
    ("telemetry_consent_answer(True)", "on"),
]


@pytest.mark.parametrize("call, state", MARKER_CALLS, ids=[c[0] for c in MARKER_CALLS])
@pytest.mark.parametrize("marker", ["telemetry.off", "telemetry.asked"])
def test_a_pipe_in_place_of_a_marker_never_blocks(tel, marker, call, state):
    # Writing the marker fails (and is ignored); nobody waits for a reader of the pipe.
    tel.allow()
    pipe = tel.auth / marker
    os.mkfifo(pipe, 0o600)
    out = tel.run(f"print(json.dumps(n.{call}))\nprint(n.telemetry_consent_needed())\n", timeout=30)
    assert out.stdout.splitlines() == [json.dumps(status_dict(state)), "False"]
    # Enabling removes an opt-out marker, whatever it is; any other pipe stays as it was.
    removed = marker == "telemetry.off" and state == "on"
    assert pipe.exists() != removed
    if not removed:
        assert stat.S_ISFIFO(pipe.lstat().st_mode)
    # The other marker is written as usual.
    other = "telemetry.asked" if marker == "telemetry.off" else "telemetry.off"
    if other == "telemetry.asked" or state == "local_off":
        assert stat.S_ISREG((tel.auth / other).lstat().st_mode) and (tel.auth / other).stat().st_size == 0


@pytest.mark.parametrize("call", [c[0] for c in MARKER_CALLS])
@pytest.mark.parametrize("marker", ["telemetry.off", "telemetry.asked"])
def test_a_marker_never_changes_a_file_of_a_second_name(tel, marker, call):
    tel.allow()
    theirs = tel.state_home.parent / "theirs"
    theirs.write_text("another file's 23 bytes")
    os.link(theirs, tel.auth / marker)
    tel.run(f"n.{call}\n")
    assert theirs.read_text() == "another file's 23 bytes"


def test_a_pipe_in_place_of_the_lock_file_is_done_without(tel):
    # Every flush and the exit go on without the file lock.
    tel.allow()
    lock = tel.auth / "telemetry.lock"
    os.mkfifo(lock, 0o600)
    tel.run("n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\nn.telemetry_finish()\n", timeout=30)
    counters = tel.counters()
    assert counters["entries"]["ta.compute|sma|params=default"]["n"] == 1
    assert counters["sessions"]["n"] == 1  # finished by hand and by the exit hook: one process
    assert stat.S_ISFIFO(lock.lstat().st_mode)


# ---- Threads, processes, the interpreter lock, fork, exit ----


def test_eight_threads_computing_at_once_lose_no_count(tel):
    tel.allow()
    code = """
close = col([float(i % 97) for i in range(5000)])   # long enough to release the interpreter lock
barrier = threading.Barrier(8)
def work(i):
    barrier.wait()
    for k in range(150):
        n.ta_compute("sma" if i % 2 else "ema", {"close": close}, {})
        if i < 2 and k % 50 == 0:
            n.telemetry_finish()                       # flushes racing with the counting
threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
"""
    tel.run(code)
    counters = tel.counters()
    entries = {k: (e["n"], e["ok"], e["size"]) for k, e in counters["entries"].items()}
    assert entries == {
        "ta.compute|ema|params=default": (600, 600, [0, 0, 0, 600, 0, 0]),
        "ta.compute|sma|params=default": (600, 600, [0, 0, 0, 600, 0, 0]),
    }
    # Three finishes in each of two threads, and the exit hook: one process, one session.
    assert counters["sessions"]["n"] == 1


def test_processes_sharing_a_state_folder_lose_no_count(tel):
    tel.allow()
    code = "print('ready')\nsys.stdin.readline()\nclose = col([1.0] * 50)\nfor _ in range(200): n.ta_compute('sma', {'close': close}, {})\n"
    # All four count and flush at the same time.
    run_together([tel.start(code) for _ in range(4)])
    counters = tel.counters()
    assert counters["entries"]["ta.compute|sma|params=default"]["n"] == 800
    assert counters["sessions"]["n"] == 4


def wait_for_lock_waiter(pid: int, timeout: float) -> bool:
    """Whether the process comes to wait for a file lock (a "->" line of /proc/locks)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in Path("/proc/locks").read_text().splitlines():
            fields = line.split()
            if len(fields) > 5 and fields[1] == "->" and fields[5] == str(pid):
                return True
        time.sleep(0.01)
    return False


def test_a_flush_waiting_for_the_file_lock_leaves_other_threads_running(tel):
    import fcntl

    tel.allow()
    code = """
close = col([1.0] * 50)
n.ta_compute('sma', {'close': close}, {})
finisher = threading.Thread(target=n.telemetry_finish)
finisher.start()
sys.stdin.readline()            # the test holds the lock meanwhile
print(sum(range(10**6)), flush=True)
finisher.join()
print('finished', flush=True)
"""
    tel.auth.mkdir(parents=True, exist_ok=True)
    with open(tel.auth / "telemetry.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        process = tel.start(code)
        try:
            assert wait_for_lock_waiter(process.pid, 60), "the flush never waited for the lock"
            let_go(process)
            # The flush waits for the lock; this thread still gets the interpreter.
            assert read_line(process, 60) == str(sum(range(10**6)))
            assert read_line(process, 1) is None
            fcntl.flock(lock, fcntl.LOCK_UN)
            assert read_line(process, 60) == "finished"
            process.stdin.close()
            assert process.wait(60) == 0
        finally:
            process.kill()
    assert tel.counters()["entries"]["ta.compute|sma|params=default"]["n"] == 1
    assert tel.counters()["sessions"]["n"] == 1


@pytest.mark.parametrize("on", [False, True], ids=["nothing-to-write", "on"])
def test_the_exit_never_waits_for_another_processs_lock(tel, on):
    import fcntl

    if on:
        tel.allow()
    else:
        # Another key's answer: the worker asks again (the request fails at once) and waits for the
        # lock to store that the service was unavailable.
        tel.allow(key_sha256=fingerprint("other"))
    names = ("telemetry-status", "telemetry-daviv")
    before = {name: tel.file(name).read_bytes() for name in names}
    code = "n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\nprint('ready')\nsys.stdin.readline()\n"
    with open(tel.auth / "telemetry.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        process = tel.start(code)
        try:
            assert read_line(process, 60) == "ready"
            assert wait_for_lock_waiter(process.pid, 60), "the worker never waited for the lock"
            let_go(process)
            # The exit waits for the lock a few seconds at most (only with counts to write), never
            # until the other process lets it go.
            assert process.wait(30) == 0, process.stderr.read()
        finally:
            process.kill()
            process.wait()
    # Nothing was written without the lock: the answer and the counts are lost, the files whole.
    assert {name: tel.file(name).read_bytes() for name in names} == before


def test_a_forked_child_counts_its_own_calls_only(tel):
    tel.allow()
    code = """
close = col([1.0] * 50)
for _ in range(3): n.ta_compute('sma', {'close': close}, {})
wait_for_worker()
pid = os.fork()
if pid == 0:
    n.ta_compute('ema', {'close': close}, {})
    n.telemetry_finish()
    os._exit(0)
_, code = os.waitpid(pid, 0)
assert code == 0
"""
    tel.run(code)
    counters = tel.counters()
    # The parent's three sma calls once, the child's ema call, a session each.
    assert {k: e["n"] for k, e in counters["entries"].items()} == {
        "ta.compute|ema|params=default": 1,
        "ta.compute|sma|params=default": 3,
    }
    assert counters["sessions"]["n"] == 2


def test_exits_right_after_import_never_crash(tel):
    tel.allow()
    results = [tel.run("pass\n", check=False) for _ in range(8)]
    assert [(r.returncode, r.stderr) for r in results] == [(0, "")] * 8
    # Also with a flush at exit while the worker makes its pass.
    results = [tel.run("n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n", check=False) for _ in range(8)]
    assert [(r.returncode, r.stderr) for r in results] == [(0, "")] * 8
    counters = tel.counters()
    assert counters["entries"]["ta.compute|sma|params=default"]["n"] == 8
    assert counters["sessions"]["n"] == 16
