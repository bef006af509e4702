"""A stand-in for the maker's services: HTTP on 127.0.0.1 at a free port, routes set per test,
every request logged. Tests never send anything to any other address."""

from __future__ import annotations

import json
import ssl
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Union

HOST = "127.0.0.1"


@dataclass
class Reply:
    status: int = 200  # 0: the connection is closed without any response
    body: Union[bytes, str, dict, list] = b""
    headers: dict[str, str] = field(default_factory=dict)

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
    "host:port") and answered like any other."""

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
                if reply.status == 0:
                    self.close_connection = True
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

        self._server = ThreadingHTTPServer((HOST, 0), _Handler)
        self._server.daemon_threads = True
        self._tls = tls is not None
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-service", daemon=True)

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
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self) -> "FakeService":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
