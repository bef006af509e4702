"""Usage telemetry talking to its services, seen from outside: the sealed report opened with the
`cryptography` package and the collection key made here, byte for byte; in fresh interpreters of a
development build against the fake service, one report per process start, the exact files every
answer of the service leaves, no request at all under an opt-out or without an account key, and a
service that hangs without holding up the interpreter's exit.

A development build speaks plain http to loopback addresses and takes its services from
KESTOVA_API_BASE and KESTOVA_TELEMETRY_URL, so every request here goes to the fake service on
127.0.0.1. The files are placed and read here under a master key made here.
"""

from __future__ import annotations

import hashlib
import json
import platform
import socket
import subprocess
import sys
import threading
import time

import pytest
from harness import cpp_tools, seal
from harness.fake_service import Reply
from harness.fresh import scenario_env
from harness.settings import build_setting
from harness.state_folder import Instant, StateFolder

API_KEY = "kx_test_telemetry_sync"
DEVICE_ID = "kxdev_telemetry_sync_0001"
POLICY_PATH = "/api/config/client_policy"
STATUS_PATH = "/collect/status"
REPORT_PATH = "/collect"
DAY = 86400


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


FINGERPRINT = hashlib.sha256(API_KEY.encode()).hexdigest()


# ---- Sealing, through the driver (every build, with its own label) ----


@pytest.fixture
def sealer(build_mode, tmp_path):
    path = cpp_tools.driver("telemetry", build_mode)
    env = scenario_env(tmp_path / "home", tmp_path / "state")
    env.pop("LD_PRELOAD", None)  # a sanitizer runtime preloaded into the interpreter is not the driver's

    def run(report: bytes, kid: str, pk: str) -> dict:
        out = subprocess.run([str(path), "seal", kid, pk], input=report, env=env, capture_output=True, timeout=60)
        assert out.returncode == 0, out
        return json.loads(out.stdout)

    return run


def test_a_sealed_report_opens_with_the_collection_key_to_the_exact_bytes(sealer, build_mode):
    label = build_setting("telemetry_label", build_mode).encode()
    private, public = seal.collection_key()
    report = '{"schema":1,"tid":"t","env":{"lang":"vi"},"x":"é\\u0000"}'.encode()
    sealed = [sealer(report, "kx-col01", pk) for pk in (public, f" \n{public}\t\n")]
    for s in sealed:
        assert list(s) == seal.SEALED_REPORT_MEMBERS and s["v"] == 1 and s["kid"] == "kx-col01"
        assert seal.open_report(s, private, label=label) == report
        assert len(seal.b64decode_strict(s["epk"])) == 32
        assert len(seal.b64decode_strict(s["n"])) == 12
        assert len(seal.b64decode_strict(s["ct"])) == len(report) + 16
    # A fresh ephemeral key and nonce every time.
    assert all(sealed[0][k] != sealed[1][k] for k in ("epk", "n", "ct"))
    # The associated data binds the key id.
    with pytest.raises(Exception):
        seal.open_report({**sealed[0], "kid": "kx-col02"}, private, label=label)
    assert seal.open_report(sealer(b"", "k", public), private, label=label) == b""


@pytest.mark.parametrize(
    "pk, failure",
    [
        (seal.b64(bytes(31)), "telemetry key is not 32 bytes of base64"),
        (seal.b64(bytes(33)), "telemetry key is not 32 bytes of base64"),
        (seal.b64(bytes(range(1, 33))).rstrip("="), "telemetry key is not 32 bytes of base64"),
        ("not base64 at all", "telemetry key is not 32 bytes of base64"),
        # A point of small order gives an all-zero shared secret, known to anyone.
        (seal.b64(bytes(32)), "encryption failed"),
    ],
)
def test_keys_that_cannot_seal(sealer, pk, failure):
    assert sealer(b"{}", "k", pk) == {"failure": failure}


# ---- Fresh interpreters of a development build against the fake service ----

PRELUDE = """
import json, os, struct, sys, threading, time

# The threads that were there before the module: the interpreter's own, and one that a sanitizer's
# runtime (ThreadSanitizer's) starts along with the first new thread of the process and keeps, so
# a first thread is started and ended before the import.
first = threading.Thread(target=lambda: None)
first.start()
first.join()
BEFORE_IMPORT = frozenset(os.listdir("/proc/self/task"))

import kestova_daviv._native as n

def col(values):
    return struct.pack(f"<{len(values)}d", *values)

def worker_running():
    # A thread that was not there before the import is the worker's, named yet or not.
    return not BEFORE_IMPORT.issuperset(os.listdir("/proc/self/task"))

def wait_for_worker(timeout=60):
    # The pass is over when the thread the import started has ended.
    deadline = time.monotonic() + timeout
    while worker_running():
        if time.monotonic() > deadline:
            sys.exit("the telemetry worker is still running")
        time.sleep(0.01)
"""

CALLS = """
close = col([float(i) for i in range(1, 60)])
n.ta_compute("sma", {"close": close}, {})
n.ta_compute("sma", {"close": close}, {"length": 5})
n.risk_compute("sharpe_ratio", col([0.01, 0.02, -0.01]), None, {})
"""

EMPTY_COUNTERS = {"since": None, "entries": {}, "sessions": {"n": 0, "dur": []}}


def entry(op: str, f: str, d: dict, n: int, ok: int, out: dict | None = None) -> dict:
    e = {"op": op, "f": f, "d": d, "n": n, "ok": ok, "out": out or {}, "dur": [n] + [0] * 11, "size": [0, n, 0, 0, 0, 0]}
    return {k: v for k, v in e.items() if v or k in ("n", "ok", "dur", "size")}


def placed_counters(since: Instant) -> dict:
    return {
        "since": since.text(),
        "entries": {
            "risk.compute|sharpe_ratio|": entry("risk.compute", "sharpe_ratio", {}, 1, 1),
            "ta.compute|sma|params=default": entry(
                "ta.compute", "sma", {"params": "default"}, 3, 2, {"DAVIV_INPUT_DATA": 1}
            ),
        },
        "sessions": {"n": 2, "dur": [1, 1, 0, 0, 0]},
    }


def target_os_arch() -> tuple[str, str]:
    """The platform named in reports, as the build names the one it builds on."""
    arch = platform.machine().lower()
    return platform.system().lower(), {"amd64": "x86_64", "arm64": "aarch64"}.get(arch, arch)


def expected_report(counters: dict, seq: int, now: Instant, *, ci: bool = False) -> bytes:
    os_name, arch = target_os_arch()
    since = Instant.parse(counters["since"]) if counters["since"] else now
    report = {
        "schema": 1,
        "tid": seal.pseudonymous_id(DEVICE_ID),
        "seq": seq,
        "period": [since.text("+00:00"), now.text("+00:00")],
        "lib": "daviv",
        "ver": "0.2.1",
        "catalog": "daviv/1",
        "env": {
            "os": os_name,
            "arch": arch,
            "py": f"{sys.version_info.major}.{sys.version_info.minor}",
            "runtime": "script",
            "host": "local",
            "ci": ci,
            "lang": "unknown",
        },
        "ops": [counters["entries"][k] for k in sorted(counters["entries"], key=str.encode)],
        "sessions": counters["sessions"],
    }
    return compact(report).encode()


class Scenario:
    """A state folder, the collection service's routes on the fake service and its key."""

    def __init__(self, fresh, service, build_mode: int, *, min_interval: int = 0) -> None:
        self.fresh = fresh
        self.service = service
        self.folder = StateFolder(fresh.state_home, build_mode)
        self.private, self.public = seal.collection_key()
        self.policy = {
            "enabled": True,
            "endpoint": build_setting("collection_base", build_mode) + "v1",
            "keys": [{"kid": "k1", "pk": self.public}],
            "sample": 1.0,
            "min_interval_seconds": min_interval,
            "libs": {},
        }
        payload = compact({"version": 3, "telemetry": self.policy}).encode()
        service.route("GET", POLICY_PATH, Reply(200, seal.envelope_text(seal.signed_envelope(payload, "client_policy_v1"))))
        service.route("GET", STATUS_PATH, Reply(200, {"consent": "granted", "accepting": True, "kid": "k1"}))
        service.route("POST", REPORT_PATH, Reply(202))
        self.env: dict[str, str | None] = {
            "KESTOVA_API_KEY": API_KEY,
            "KESTOVA_DEVICE_ID": DEVICE_ID,
            "KESTOVA_API_BASE": service.url,
            "KESTOVA_TELEMETRY_URL": service.url + REPORT_PATH,
            # Telemetry must be able to come on: nothing of the test runner's environment decides.
            "CI": None,
            "DO_NOT_TRACK": None,
            "KAGGLE_KERNEL_RUN_TYPE": None,
            "DATABRICKS_RUNTIME_VERSION": None,
        }

    def status_on(self, now: Instant) -> dict:
        """A status under which the installation is on and no sync request is due."""
        return {
            "key_sha256": FINGERPRINT,
            "consent": "granted",
            "accepting": True,
            "kid": "k1",
            "consent_until": now.plus(DAY).text(),
            "policy": self.policy,
            "policy_at": now.text(),
        }

    def run(self, code: str, env: dict | None = None, **kwargs) -> subprocess.CompletedProcess:
        return self.fresh.run(PRELUDE + code, env={**self.env, **(env or {})}, **kwargs)

    def start(self, code: str) -> subprocess.Popen:
        for folder in (self.fresh.home, self.fresh.cwd):
            folder.mkdir(parents=True, exist_ok=True)
        return subprocess.Popen(
            [sys.executable, "-u", "-c", PRELUDE + code],
            env=scenario_env(self.fresh.home, self.fresh.state_home, self.env),
            cwd=self.fresh.cwd,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def opened(self, request) -> bytes:
        """The report inside a report request, checked to be a compact SealedReport."""
        body = json.loads(request.body)
        assert list(body) == seal.SEALED_REPORT_MEMBERS and body["v"] == 1 and body["kid"] == "k1"
        assert request.body == compact(body).encode()
        return seal.open_report(body, self.private)


@pytest.fixture
def scenario(fresh, fake_service, build_mode) -> Scenario:
    return Scenario(fresh, fake_service, build_mode)


def report_time(report: bytes, earliest: Instant, latest: Instant) -> Instant:
    """The end of the report's period: the time the pass read, between the two given."""
    now = Instant.parse(json.loads(report)["period"][1])
    assert earliest <= now <= latest
    return now


@pytest.mark.dev_build
def test_one_sealed_report_per_process_start(scenario):
    since = Instant.now().plus(-3600)
    scenario.folder.place(
        "telemetry-daviv", {"counters": placed_counters(since), "seq": 0, "last_sent_at": None, "retry_at": None}
    )
    # First start: the policy and the consent, then the counts on file go as report 1. The calls
    # made after the pass are written at exit, for the next start.
    before = Instant.now()
    scenario.run("wait_for_worker()\n" + CALLS)
    after = Instant.now()
    requests = scenario.service.requests
    assert [(r.method, r.path) for r in requests] == [("GET", POLICY_PATH), ("GET", STATUS_PATH), ("POST", REPORT_PATH)]
    for request in requests:
        assert request.header("authorization") == "Bearer " + API_KEY
    for request in requests[1:]:
        assert request.header("user-agent") == "kestova-telemetry/0.6.1"
    assert requests[2].header("content-type") == "application/json"
    report = scenario.opened(requests[2])
    now = report_time(report, before, after)
    assert report == expected_report(placed_counters(since), 1, now)
    status = scenario.folder.read("telemetry-status")
    assert (status["consent"], status["kid"], status["policy"]) == ("granted", "k1", scenario.policy)

    written = scenario.folder.read("telemetry-daviv")
    assert (written["seq"], Instant.parse(written["last_sent_at"]), written["retry_at"]) == (1, now, None)
    assert sorted(written["counters"]["entries"]) == [
        "risk.compute|sharpe_ratio|",
        "ta.compute|sma|params=custom",
        "ta.compute|sma|params=default",
    ]
    assert written["counters"]["sessions"]["n"] == 1

    # Second start, under CI with KESTOVA_TELEMETRY=1: the policy and answer are fresh, so the only
    # request is report 2, of what the first start wrote at exit.
    before = Instant.now()
    scenario.run("wait_for_worker()\nos._exit(0)\n", env={"CI": " TRUE ", "KESTOVA_TELEMETRY": "1"})
    after = Instant.now()
    requests = scenario.service.requests[3:]
    assert [(r.method, r.path) for r in requests] == [("POST", REPORT_PATH)]
    report = scenario.opened(requests[0])
    now = report_time(report, before, after)
    assert report == expected_report(written["counters"], 2, now, ci=True)
    assert scenario.folder.read("telemetry-daviv") == {
        "counters": EMPTY_COUNTERS,
        "seq": 2,
        "last_sent_at": now.text(),
        "retry_at": None,
    }

    # Third start: nothing counted, nothing due, no request at all.
    scenario.run("wait_for_worker()\nos._exit(0)\n")
    assert len(scenario.service.requests) == 4


# (id, reply, time the pass read: (file, member, seconds after it) or None, expected changes)
# The changes take the time the pass read and the placed documents (counter file, status file).
REPLY_ROWS = [
    ("202", Reply(202, {"ok": True}, {"Retry-After": "60"}), ("lib", "last_sent_at", 0),
     lambda now, lib, st: lib.update(counters=EMPTY_COUNTERS, seq=5, last_sent_at=now.text(), retry_at=None)),
    ("401", Reply(401), ("status", "consent_until", 315360000),
     lambda now, lib, st: (lib.update(counters=EMPTY_COUNTERS),
                           st.update(consent="invalid_key", consent_until=now.plus(315360000).text()))),
    ("403 retry-after 600", Reply(403, b"", {"Retry-After": "600"}), ("status", "consent_until", 600),
     lambda now, lib, st: (lib.update(counters=EMPTY_COUNTERS),
                           st.update(consent="declined", consent_until=now.plus(600).text()))),
    ("403", Reply(403), ("status", "consent_until", DAY),
     lambda now, lib, st: (lib.update(counters=EMPTY_COUNTERS),
                           st.update(consent="declined", consent_until=now.plus(DAY).text()))),
    ("413", Reply(413), None, lambda now, lib, st: lib.update(counters=EMPTY_COUNTERS)),
    ("422", Reply(422), None, lambda now, lib, st: (lib.update(counters=EMPTY_COUNTERS), st.update(policy_at=None))),
    ("429 retry-after 60", Reply(429, b"", {"Retry-After": "60"}), ("lib", "retry_at", 3600),
     lambda now, lib, st: lib.update(retry_at=now.plus(3600).text())),
    ("429 retry-after 7200", Reply(429, b"", {"Retry-After": "7200"}), ("lib", "retry_at", 7200),
     lambda now, lib, st: lib.update(retry_at=now.plus(7200).text())),
    ("429", Reply(429), ("lib", "retry_at", 3600), lambda now, lib, st: lib.update(retry_at=now.plus(3600).text())),
    ("503 retry-after 120", Reply(503, b"", {"Retry-After": "120"}), ("lib", "retry_at", 120),
     lambda now, lib, st: lib.update(retry_at=now.plus(120).text())),
    ("503", Reply(503), ("lib", "retry_at", DAY), lambda now, lib, st: lib.update(retry_at=now.plus(DAY).text())),
    ("200", Reply(200, {"ok": True}), ("lib", "retry_at", 21600),
     lambda now, lib, st: lib.update(retry_at=now.plus(21600).text())),
    ("500", Reply(500, b"", {"Retry-After": "5"}), ("lib", "retry_at", 21600),
     lambda now, lib, st: lib.update(retry_at=now.plus(21600).text())),
    ("no response", Reply(raw=b""), ("lib", "retry_at", 21600),
     lambda now, lib, st: lib.update(retry_at=now.plus(21600).text())),
]


@pytest.mark.dev_build
@pytest.mark.parametrize("reply, witness, change", [r[1:] for r in REPLY_ROWS], ids=[r[0] for r in REPLY_ROWS])
def test_every_answer_to_a_report_leaves_the_exact_files(scenario, reply, witness, change):
    placed_at = Instant.now()
    status = scenario.status_on(placed_at)
    lib = {
        "counters": placed_counters(placed_at.plus(-3600)),
        "seq": 4,
        "last_sent_at": placed_at.plus(-DAY).text(),
        "retry_at": None,
    }
    scenario.folder.place("telemetry-status", status)
    scenario.folder.place("telemetry-daviv", lib)
    scenario.service.route("POST", REPORT_PATH, reply)

    before = Instant.now()
    # Ended without the exit hook, so the files are as the pass left them.
    scenario.run("wait_for_worker()\nos._exit(0)\n")
    after = Instant.now()
    assert [(r.method, r.path) for r in scenario.service.requests] == [("POST", REPORT_PATH)]

    got_lib = scenario.folder.read("telemetry-daviv")
    got_status = scenario.folder.read("telemetry-status")
    now = None
    if witness is not None:
        doc, member, offset = witness
        now = Instant.parse((got_lib if doc == "lib" else got_status)[member]).plus(-offset)
        assert before <= now <= after
    change(now, lib, status)
    # Both files rewritten in the module's exact compact form, changed only as the answer says.
    assert scenario.folder.plaintext("telemetry-daviv") == compact(lib)
    assert scenario.folder.plaintext("telemetry-status") == compact(status)


@pytest.mark.dev_build
@pytest.mark.parametrize("answer, state", [(202, "on"), (401, "no_key"), (403, "consent_declined")])
def test_a_refused_key_or_consent_stops_counting_at_once(scenario, answer, state):
    scenario.folder.place("telemetry-status", scenario.status_on(Instant.now()))
    scenario.folder.place(
        "telemetry-daviv",
        {"counters": placed_counters(Instant.now()), "seq": 0, "last_sent_at": None, "retry_at": None},
    )
    scenario.service.route("POST", REPORT_PATH, Reply(answer))
    out = scenario.run(
        "wait_for_worker()\n"
        "n.ta_compute('sma', {'close': col([1.0] * 50)}, {})\n"
        "n.telemetry_finish()\n"
        "print(n.telemetry_status()['state'])\n"
    )
    assert out.stdout.split() == [state]
    counters = scenario.folder.read("telemetry-daviv")["counters"]
    if answer == 202:
        # Still on: the call and the session (one, finished by hand and by the exit hook) are counted.
        assert {k: e["n"] for k, e in counters["entries"].items()} == {"ta.compute|sma|params=default": 1}
        assert counters["sessions"]["n"] == 1
    else:
        # Off from the answer on, before any new evaluation: nothing more is counted.
        assert counters == EMPTY_COUNTERS


NO_REQUEST_CASES = [
    ("CI=true", {"CI": "true"}, False),
    ("CI=1 with KESTOVA_TELEMETRY=yes", {"CI": "1", "KESTOVA_TELEMETRY": "yes"}, False),
    ("DO_NOT_TRACK=1", {"DO_NOT_TRACK": "1"}, False),
    ("DO_NOT_TRACK=1 with KESTOVA_TELEMETRY=1", {"DO_NOT_TRACK": "1", "KESTOVA_TELEMETRY": "1"}, False),
    ("KESTOVA_TELEMETRY=off", {"KESTOVA_TELEMETRY": " Off "}, False),
    ("telemetry.off", {}, True),
    ("no account key", {"KESTOVA_API_KEY": None}, False),
]


@pytest.mark.dev_build
@pytest.mark.parametrize("env, marker", [c[1:] for c in NO_REQUEST_CASES], ids=[c[0] for c in NO_REQUEST_CASES])
def test_no_request_at_all_under_an_opt_out_or_without_a_key(scenario, env, marker):
    # Everything else is set for a report: counts on file, a service that answers every request.
    counters = {"counters": placed_counters(Instant.now()), "seq": 0, "last_sent_at": None, "retry_at": None}
    scenario.folder.place("telemetry-daviv", counters)
    if marker:
        (scenario.folder.auth / "telemetry.off").touch()
    scenario.run("wait_for_worker()\n" + CALLS, env=env)
    assert scenario.service.requests == []


@pytest.mark.dev_build
def test_without_an_opt_out_the_same_setup_sends(scenario):
    counters = {"counters": placed_counters(Instant.now()), "seq": 0, "last_sent_at": None, "retry_at": None}
    scenario.folder.place("telemetry-daviv", counters)
    scenario.run("wait_for_worker()\n" + CALLS)
    assert [r.path for r in scenario.service.requests] == [POLICY_PATH, STATUS_PATH, REPORT_PATH]


@pytest.mark.dev_build
@pytest.mark.parametrize("who", ["this process", "another process"])
def test_a_no_while_the_report_travels_leaves_no_counter_file(scenario, who):
    scenario.folder.place("telemetry-status", scenario.status_on(Instant.now()))
    scenario.folder.place(
        "telemetry-daviv",
        {"counters": placed_counters(Instant.now()), "seq": 0, "last_sent_at": None, "retry_at": None},
    )
    # The collection service holds its acceptance until the "no" has been said.
    said = threading.Event()
    scenario.service.route("POST", REPORT_PATH, lambda request: (said.wait(30), Reply(202))[1])
    no_here = who == "this process"
    process = scenario.start(
        "sys.stdin.readline()\n"
        + ("print(json.dumps(n.telemetry_disable()))\n" if no_here else "")
        + "wait_for_worker()\n"
        "os._exit(0)\n"
    )
    try:
        assert [r.path for r in scenario.service.wait_for_requests(1, timeout=60)] == [REPORT_PATH]
        process.stdin.write("go\n")
        process.stdin.flush()
        if no_here:
            answer = process.stdout.readline()
        else:
            # Without an account key, so that its own worker's pass sends nothing meanwhile.
            answer = scenario.run(
                "print(json.dumps(n.telemetry_disable()))\nos._exit(0)\n", env={"KESTOVA_API_KEY": None}
            ).stdout
        assert json.loads(answer)["state"] == "local_off"
        said.set()
        assert process.wait(60) == 0, process.stderr.read()
    finally:
        said.set()
        process.kill()
        process.wait()
    # The answer was taken in (the status file written after it), and no counter file came back.
    assert [r.path for r in scenario.service.requests] == [REPORT_PATH]
    auth = scenario.folder
    assert (auth.auth / "telemetry.off").exists() and auth.path("telemetry-status").exists()
    assert not auth.path("telemetry-daviv").exists()


# Longest a scenario may take to exit once told to. Well under the time-outs of a request (15 s
# for the policy, 30 s for the collection service), which a service that hangs would otherwise
# run into; the exit waits for no request.
EXIT_BOUND_SECONDS = 10


@pytest.mark.dev_build
@pytest.mark.parametrize("hanging", [POLICY_PATH, STATUS_PATH, REPORT_PATH])
def test_a_hanging_service_never_delays_the_exit(scenario, hanging):
    placed = {"counters": placed_counters(Instant.now()), "seq": 0, "last_sent_at": None, "retry_at": None}
    scenario.folder.place("telemetry-daviv", placed)
    # Without a status file the policy is fetched first; with an answer that expired, the consent
    # is asked first; with both fresh, the report is the only request.
    if hanging == STATUS_PATH:
        scenario.folder.place("telemetry-status", {**scenario.status_on(Instant.now()), "consent_until": None})
    elif hanging == REPORT_PATH:
        scenario.folder.place("telemetry-status", scenario.status_on(Instant.now()))
    release = threading.Event()

    def hang(request):
        release.wait(120)
        return Reply(503)

    method = "POST" if hanging == REPORT_PATH else "GET"
    scenario.service.route(method, hanging, hang)
    process = scenario.start("print('ready')\nsys.stdin.readline()\n" + CALLS)
    try:
        assert process.stdout.readline().strip() == "ready"
        # The worker's request is in and held.
        assert [r.path for r in scenario.service.wait_for_requests(1, timeout=60)] == [hanging]
        started = time.monotonic()
        process.stdin.write("go\n")
        process.stdin.flush()
        assert process.wait(EXIT_BOUND_SECONDS) == 0
        assert time.monotonic() - started < EXIT_BOUND_SECONDS
        assert process.stderr.read() == ""
    finally:
        release.set()
        process.kill()
        process.wait()
    if hanging == REPORT_PATH:
        # The exit hook wrote its session and calls: the file lock is not held during a request.
        counters = scenario.folder.read("telemetry-daviv")["counters"]
        assert counters["sessions"]["n"] == placed["counters"]["sessions"]["n"] + 1
        assert counters["entries"]["ta.compute|sma|params=default"]["n"] == 4


@pytest.mark.dev_build
def test_a_slow_answer_is_waited_for_by_the_worker_alone(scenario):
    scenario.folder.place(
        "telemetry-daviv",
        {"counters": placed_counters(Instant.now()), "seq": 0, "last_sent_at": None, "retry_at": None},
    )
    slow = Reply(200, {"consent": "granted", "accepting": True, "kid": "k1"})
    scenario.service.route("GET", STATUS_PATH, lambda request: (time.sleep(3), slow)[1])
    # The interpreter computes while the consent query is held, and the pass goes on once the
    # query is answered.
    out = scenario.run(CALLS + "print(worker_running())\nwait_for_worker()\n")
    assert out.stdout.split() == ["True"]
    assert [r.path for r in scenario.service.requests] == [POLICY_PATH, STATUS_PATH, REPORT_PATH]
    assert scenario.folder.read("telemetry-daviv")["seq"] == 1


# ---- A broken or hostile service, seen by the worker's pass ----

UNAVAILABLE_SECONDS = 21600  # how long the answer "unavailable" holds without a retry-after
ANSWER_SECONDS = DAY
GRANTED = b'{"consent":"granted","accepting":true,"kid":"k1"}'

# id: (the consent query's reply, or "refused" for a port nobody listens on; the answer stored and
# how long it holds)
CONSENT_FAULTS = [
    ("refused", "refused", ("unavailable", UNAVAILABLE_SECONDS)),
    ("reset in the body", Reply(200, GRANTED, reset_after=100), ("unavailable", UNAVAILABLE_SECONDS)),
    # A body cut short is what arrived: here all of the answer.
    ("closed in the body", Reply(200, GRANTED, length=500), ("granted", ANSWER_SECONDS)),
    ("not UTF-8", Reply(200, b'{"consent":"gr\xe1nted","accepting":true}'), ("unavailable", UNAVAILABLE_SECONDS)),
    # Past the 4096-byte cap the rest is never read: what counts is what came before.
    ("past the cap, whole within it", Reply(200, GRANTED + b" " * 10000), ("granted", ANSWER_SECONDS)),
    ("endless", Reply(200, GRANTED, endless=True), ("unavailable", UNAVAILABLE_SECONDS)),
    ("redirect to another host", "redirect", ("unavailable", UNAVAILABLE_SECONDS)),
    ("503 with retry-after", Reply(503, b"", {"Retry-After": "7200"}), ("unavailable", 7200)),
    ("500 with a short retry-after", Reply(500, b"", {"Retry-After": "5"}), ("unavailable", 3600)),
    ("401", Reply(401, b'{"error":"bad key"}'), ("invalid_key", 315360000)),
]


@pytest.mark.dev_build
@pytest.mark.parametrize("reply, want", [c[1:] for c in CONSENT_FAULTS], ids=[c[0] for c in CONSENT_FAULTS])
def test_a_broken_consent_reply_leaves_a_whole_status_file(scenario, reply, want):
    from harness.fake_service import FakeService

    with FakeService() as other:
        env = {}
        if reply == "refused":
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))  # bound, never listening
                env["KESTOVA_TELEMETRY_URL"] = f"http://127.0.0.1:{s.getsockname()[1]}/collect"
                before = Instant.now()
                done = scenario.run("wait_for_worker()\nos._exit(0)\n", env=env)
        else:
            if reply == "redirect":
                other.route("GET", STATUS_PATH, Reply(200, GRANTED))
                reply = Reply(302, b"moved", {"Location": f"http://127.1:{other.url.rsplit(':', 1)[1]}{STATUS_PATH}"})
            scenario.service.route("GET", STATUS_PATH, reply)
            before = Instant.now()
            done = scenario.run("wait_for_worker()\nos._exit(0)\n", env=env)
        after = Instant.now()
        assert other.requests == []
    assert done.stderr == ""
    # The policy and the answer, written whole; no report without a granted answer and counts.
    status = scenario.folder.read("telemetry-status")
    consent, seconds = want
    assert (status["key_sha256"], status["consent"], status["policy"]) == (FINGERPRINT, consent, scenario.policy)
    until = Instant.parse(status["consent_until"]).plus(-seconds)
    assert before <= until <= after
    assert [r.path for r in scenario.service.requests][:1] == [POLICY_PATH]
    assert REPORT_PATH not in [r.path for r in scenario.service.requests]


def other_signing_key_document(payload: bytes) -> str:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    return seal.envelope_text(seal.signed_envelope(payload, "client_policy_v1", key=Ed25519PrivateKey.generate()))


@pytest.mark.dev_build
@pytest.mark.parametrize(
    "document",
    [
        other_signing_key_document(b'{"telemetry":{"enabled":true}}'),
        seal.envelope_text(seal.signed_envelope(b'{"telemetry":{"enabled":true}}', "client_policy_v1",
                                                prefix=b"another-prefix-of-25-byte\n")),
        b'{"format":"client_policy_v1","payload":"\xff","signature":null}',
        b"\xff\xfe not a document",
    ],
    ids=["other key", "other prefix", "broken envelope", "not text"],
)
def test_a_policy_that_fails_its_check_is_never_used(scenario, document):
    scenario.service.route("GET", POLICY_PATH, Reply(200, document))
    # With a stored policy, the failed download keeps it; without one, nothing is written at all.
    done = scenario.run("wait_for_worker()\nprint(n.telemetry_status()['state'])\nos._exit(0)\n")
    assert (done.stdout.split(), done.stderr) == (["policy_off"], "")
    assert [r.path for r in scenario.service.requests] == [POLICY_PATH]
    assert scenario.folder.read("telemetry-status") is None

    stored = {**scenario.status_on(Instant.now().plus(-DAY)), "consent_until": Instant.now().plus(DAY).text()}
    scenario.folder.place("telemetry-status", stored)
    done = scenario.run("wait_for_worker()\nos._exit(0)\n")
    assert done.stderr == ""
    assert scenario.folder.read("telemetry-status") == stored
