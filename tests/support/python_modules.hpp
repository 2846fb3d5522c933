#pragma once
// Whether Debian's Python (/usr/bin/python3) has the modules a test's helper script needs.

#include <initializer_list>
#include <string>

namespace velorn::test {

// True when every one of `modules` (top-level names: "aiortc", "av", "dbusmock") is installed. The
// interpreter only looks them up (importlib.util.find_spec), without importing them: the import of
// aiortc alone took half a second of CPU, asked in every process that had such a test.
bool python_has(std::initializer_list<const char*> modules);

}  // namespace velorn::test
