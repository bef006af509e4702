"""A stand-in for the maker's services: HTTP on 127.0.0.1 at a free port, routes set per test,
every request logged. Tests never send anything to any other address."""

from __future__ import annotations

import json
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Union

HOST = "127.0.0.1"


@dataclass
class Reply:
    status: int = 200
    body: Union[bytes, str, dict, list] = b""
    headers: dict[str, str] = field(default_factory=dict)
    # Faults of a broken or hostile service. Any of them makes the reply go out as raw bytes: the
    # status line, the headers given (and Content-Length, unless `endless`), then the body.
    raw: bytes | None = None  # these bytes in place of the whole response
    length: int | None = None  # the Content-Length announced (default: the body's length)
    stall: float = 0.0  # seconds of silence before the first byte
    drip: float = 0.0  # seconds between the body's bytes, sent one by one
    reset_after: int | None = None  # reset the connection (TCP RST) after this many bytes of the response
    endless: bool = False  # the body again and again until the client goes away

    @property
    def faulty(self) -> bool:
        return self.raw is not None or self.length is not None or self.stall > 0 or self.drip > 0 \
            or self.reset_after is not None or self.endless

    def encoded(self) -> tuple[bytes, dict[str, str]]:
        headers = dict(self.headers)
        body = self.body
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
            headers.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode()
        return body, headers


@dataclass(frozen=True)
class Request:
    method: str
    path: str  # with the query, as sent
    headers: tuple[tuple[str, str], ...]  # in order, names as sent
    body: bytes

    def header(self, name: str) -> str | None:
        """The first header of that name (names compared without regard to case)."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


Handler = Union[Reply, Callable[[Request], Reply]]


class FakeService:
    """Use as a context manager (or the `fake_service` fixture). `route` answers one method and path;
    anything else gets 404 with an empty body. `requests` is the log, oldest first. With a TLS
    context the service speaks HTTPS. A proxy's CONNECT request is logged (its path is the target
    "host:port") and answered like any other. A Reply with faults (a stall, a drip, a reset, an
    endless or a raw body) is written byte for byte on the connection, which then closes."""

    def __init__(self, tls: ssl.SSLContext | None = None) -> None:
        self._routes: dict[tuple[str, str], Handler] = {}
        self._log: list[Request] = []
        self._lock = threading.Condition()
        service = self

        class _Handler(BaseHTTPRequestHandler):
            def _serve(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                request = Request(self.command, self.path, tuple(self.headers.items()), self.rfile.read(length))
                with service._lock:
                    service._log.append(request)
                    route = service._routes.get((self.command, self.path.split("?", 1)[0]))
                    service._lock.notify_all()
                if route is None:
                    reply = Reply(404)
                else:
                    reply = route(request) if callable(route) else route
                if reply.faulty:
                    self.close_connection = True
                    service._send_faulty(self.connection, reply)
                    return
                body, headers = reply.encoded()
                self.send_response(reply.status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = do_CONNECT = _serve

            def log_message(self, format, *args):  # noqa: A002 - the base class's name
                pass

        self._stopping = threading.Event()  # wakes replies that stall or drip when the service stops
        self._server = ThreadingHTTPServer((HOST, 0), _Handler)
        self._server.daemon_threads = True
        self._tls = tls is not None
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        # A short poll: stop() waits for the serving loop to look up, once per test.
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, name="fake-service", daemon=True
        )

    def _send_faulty(self, conn: socket.socket, reply: Reply) -> None:
        body, headers = reply.encoded()
        if reply.raw is not None:
            head, body = b"", reply.raw
        else:
            lines = [f"HTTP/1.1 {reply.status} Fault", "Connection: close"]
            lines += [f"{k}: {v}" for k, v in headers.items()]
            if not reply.endless:
                lines.append(f"Content-Length: {len(body) if reply.length is None else reply.length}")
            head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        budget = reply.reset_after
        try:
            if self._stopping.wait(reply.stall):
                return
            for chunk in self._chunks(head, body, reply):
                if budget is not None and len(chunk) >= budget:
                    conn.sendall(chunk[:budget])
                    break
                conn.sendall(chunk)
                if budget is not None:
                    budget -= len(chunk)
                if reply.drip and self._stopping.wait(reply.drip):
                    return
            if budget is not None:
                # SO_LINGER with a zero time: close() sends a reset instead of the orderly end.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
        except OSError:
            pass  # the client went away

    def _chunks(self, head: bytes, body: bytes, reply: Reply):
        if head:
            yield head
        while True:
            if reply.drip:
                yield from (body[i : i + 1] for i in range(len(body)))
            elif body:
                yield body
            if not reply.endless or not body or self._stopping.is_set():
                return

    @property
    def url(self) -> str:
        """The base URL, without a final "/"."""
        scheme = "https" if self._tls else "http"
        return f"{scheme}://{HOST}:{self._server.server_address[1]}"

    def route(self, method: str, path: str, handler: Handler) -> None:
        with self._lock:
            self._routes[(method, path)] = handler

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._log)

    def wait_for_requests(self, count: int, timeout: float = 10.0) -> list[Request]:
        """The log once it holds at least count requests; raises TimeoutError otherwise."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len(self._log) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self._log)} of {count} requests after {timeout} s")
                self._lock.wait(left)
            return list(self._log)

    def start(self) -> "FakeService":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
