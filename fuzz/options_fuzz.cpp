// Option stripping on arbitrary argument vectors: only the "-kvx_"
// arguments go, the rest keep their order, the switches and the override
// follow the last option that sets them, and no value leaves its buffer.
//
// Input: one byte choosing the override buffer's size, then the arguments
// separated by NUL bytes (the first one is argv[0]).
#include "fuzz/fuzz_support.h"
#include "launcher/messages.h"
#include "launcher/vorla.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool starts_with(const std::string &s, const char *p) { return s.compare(0, std::strlen(p), p) == 0; }

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "options_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const unsigned override_size = data[0] == 0 ? 1024 : data[0];
    std::vector<std::string> args = kvxfuzz::split(data + 1, size - 1, '\0');

    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    // What the stripping must leave.
    std::vector<std::string> kept{args[0]};
    int debug = 7, test = 0;
    std::string debug_str, exe;
    for (size_t j = 1; j < args.size(); ++j) {
        const std::string &a = args[j];
        if (starts_with(a, "-kvx_debug=")) {
            debug = 0;
            debug_str = a.substr(11);
        } else if (starts_with(a, "-kvx_debug")) {
            debug = 1;
        } else if (starts_with(a, "-kvx_test")) {
            test = 1;
        } else if (starts_with(a, "-kvx_exe=")) {
            exe = a.substr(9);
            // A path that does not fit is refused and ends the process by
            // design (tested elsewhere).
            if (exe.size() >= override_size) return 0;
        } else if (!starts_with(a, "-kvx_")) {
            kept.push_back(a);
        }
    }

    std::vector<char> exe_override(override_size, '\0');
    kvx_debug = 7;
    kvx_test = 0;
    std::memset(kvx_debug_str, 'x', sizeof kvx_debug_str);
    kvx_strip_launcher_options(&argc, argv.data(), exe_override.data(), override_size);

    if (argc != static_cast<int>(kept.size()) || argv[argc] != nullptr) fail("argument count");
    for (int i = 0; i < argc; ++i)
        if (kept[i] != argv[i]) fail("kept arguments");
    if (kvx_debug != debug || kvx_test != test) fail("switches");
    if (!std::memchr(kvx_debug_str, '\0', sizeof kvx_debug_str)) fail("kvx_debug_str unterminated");
    if (debug_str.substr(0, sizeof kvx_debug_str - 1) != kvx_debug_str) fail("kvx_debug_str");
    if (!std::memchr(exe_override.data(), '\0', override_size)) fail("override unterminated");
    if (exe != exe_override.data()) fail("override");
    return 0;
}
