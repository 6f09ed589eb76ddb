// Taking the launcher's own "-kvx_" options out of the argument vector.
#include "launcher/messages.h"
#include "launcher/vorla.h"

#include <cstdlib>
#include <cstring>

namespace {

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Copies src into a buffer of dst_size bytes; a longer text is cut to fit.
void copy_bounded(char *dst, unsigned dst_size, const char *src) {
    if (dst_size == 0) return;
    std::size_t n = std::strlen(src);
    if (n >= dst_size) n = dst_size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

extern "C" void kvx_strip_launcher_options(int *argc, char **argv, char *exe_override,
                                           unsigned exe_override_size) {
    kvx_debug_str[0] = '\0';
    int i = 1;
    for (int j = 1; j < *argc; ++j) {
        const char *a = argv[j];
        // Prefix tests, in this order; the first match decides.
        if (starts_with(a, "-kvx_debug=")) {
            kvx_debug = 0;
            copy_bounded(kvx_debug_str, sizeof kvx_debug_str, a + std::strlen("-kvx_debug="));
        } else if (starts_with(a, "-kvx_debug")) {
            kvx_debug = 1;
        } else if (starts_with(a, "-kvx_test")) {
            kvx_test = 1;
        } else if (starts_with(a, "-kvx_exe=")) {
            const char *value = a + std::strlen("-kvx_exe=");
            // A path cut short would name another file: refuse it instead.
            if (std::strlen(value) >= exe_override_size) {
                myprintf("ERROR: the -kvx_exe= path is longer than %u bytes\n", exe_override_size - 1);
                std::exit(1);
            }
            copy_bounded(exe_override, exe_override_size, value);
        } else if (starts_with(a, "-kvx_")) {
            // any other launcher option is dropped silently
        } else {
            argv[i++] = argv[j];
        }
    }
    if (*argc > 0) argv[i] = nullptr;
    *argc = *argc > 0 ? i : *argc;
}
