// Mapping of paths in system-wide Perl library locations to the lib
// directory beside the packed program, for extension modules; and strlwr.
#include "hostfs/maplib.h"

#include "launcher/messages.h"
#include "launcher/vorla.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char *const kPrefixes[] = {
    "/usr/lib/perl5",
    "/usr/local/lib/perl5",
    "/opt/perl5/lib",
    "/opt/lib/perl5",
};

// Overwritten by every call; callers copy the result.
char mapped[1024];

} // namespace

extern "C" {

char *VORLA_maplib(const char *path) {
    std::string base = module_path;
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos) {
        base.resize(slash);
    } else {
        char cwd[1024];
        if (!getcwd(cwd, sizeof cwd)) return nullptr;
        base = cwd;
    }
    // An executable in .../bin maps to .../lib: drop one "bin" level.
    const size_t last = base.rfind('/');
    if (last != std::string::npos && base.compare(last, std::string::npos, "/bin") == 0)
        base.resize(last);

    std::string result = path;
    for (const char *prefix : kPrefixes) {
        const size_t n = std::strlen(prefix);
        if (std::strncmp(path, prefix, n) == 0) {
            result = base + "/lib" + (path + n);
            break;
        }
    }
    // A result cut to fit would name another file.
    if (result.size() + 1 > sizeof mapped) return nullptr;
    std::memcpy(mapped, result.c_str(), result.size() + 1);
    if (kvx_debug) std::printf("VORLA_maplib: mappedlib = %s\n", mapped);
    return mapped;
}

void strlwr(char *text) {
    for (char *p = text; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

} // extern "C"
