"""Test harness of the local state, the service client and the telemetry.

- settings: the development build's setting values and its test signing key;
- seal: state files, signed envelopes, sealed reports and encrypted configuration bodies, made and
  opened with the `cryptography` package, so tests check bytes independently of the module;
- fake_service: an HTTP service on 127.0.0.1 with routes per test and a log of requests;
- fresh: each scenario in a fresh interpreter with a scrubbed environment;
- threads: waiting for a native thread of a process by its name;
- cpp_tools: the C++ test drivers and the thread-name recorder of the build under test;
- build_inputs: what the package is built from, and which of it changed after an install.
"""
