// The Python interpreter of tools/sanitize_threads.sh: the stock one's entry point, built with
// ThreadSanitizer and linked to the shared libpython of the project's virtual environment, so the
// sanitizer's runtime starts with the process, before any library's constructors. (Preloaded into
// the stock interpreter instead, clang 14's runtime is reached by libstdc++'s constructors before it
// has started, and every program crashes.) The interpreter itself is not instrumented, only this
// file; the module is.
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
