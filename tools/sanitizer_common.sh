# What the sanitizer runs share, sourced by tools/sanitize.sh and tools/sanitize_threads.sh from the
# repository's root (`here`). Before the functions that use them, each sets `build`, `reports` (the
# folder of its reports), `report_pattern` (an extended regular expression that a report matches)
# and run_python (an interpreter with its sanitizer's settings, importing the package of `package`,
# else of `pkg`).

# clang and the interpreter of .venv (`py`), which the sanitizer builds are configured with.
require_clang_and_venv() {
  command -v clang++ >/dev/null || { echo "${0##*/}: clang++ is missing (tools/setup.sh installs it)" >&2; exit 2; }
  py="$here/.venv/bin/python"
  [ -x "$py" ] || { echo "${0##*/}: run tools/setup.sh first" >&2; exit 2; }
}

# The package as installed, with the build's instrumented module in place of the one installed in
# .venv ($build/pkg, `pkg`), and the same with its instrumented development module ($build/pkg-dev,
# `pkg_dev`).
make_instrumented_packages() {
  pkg="$build/pkg"
  pkg_dev="$build/pkg-dev"
  rm -rf "$pkg" "$pkg_dev"
  mkdir -p "$pkg/kestova_daviv" "$pkg_dev/kestova_daviv"
  cp python/kestova_daviv/*.py "$pkg/kestova_daviv/"
  cp python/kestova_daviv/*.py "$pkg_dev/kestova_daviv/"
  cp "$build"/_native*.so "$pkg/kestova_daviv/"
  cp "$build"/dev/_native*.so "$pkg_dev/kestova_daviv/"
}

# Makes sure the suite imports the instrumented module and not the one installed in .venv.
check_instrumented_import() {
  local loaded
  loaded=$(run_python -c 'import kestova_daviv._native as n; print(n.__file__)')
  case "$loaded" in
    "$here/$pkg"/*) ;;
    *) echo "${0##*/}: the suite would import $loaded" >&2; exit 1 ;;
  esac
}

# Every process of a run (the pytest workers, the drivers and fresh interpreters they start, also
# those run as another user) writes its reports to a file of one folder, and a report there fails
# the run, also one from a process whose exit status nobody checks.
clear_reports() {
  rm -rf "$reports"
  mkdir -p "$reports"
  chmod 1777 "$reports"
}
fail_on_reports() {
  local found
  found=$(grep -lE "$report_pattern" "$reports"/* 2>/dev/null || true)
  if [ -n "$found" ]; then
    # shellcheck disable=SC2086
    cat $found >&2
    echo "${0##*/}: a sanitizer reported an error (above; $reports)" >&2
    exit 1
  fi
}

# pytest in run_python. Nothing may capture file descriptor 2 (a report written before the log file
# is open, or that cannot go to it, goes there).
run_pytest() {
  clear_reports
  local status=0
  run_python -m pytest -q -p no:cacheprovider --capture=sys "$@" || status=$?
  fail_on_reports
  return "$status"
}
