// Finding the running executable from argv[0], the way a shell found it:
// absolute names as given, names with a directory part against the current
// directory, bare names by a search of PATH (with "." searched last).
#include "hostfs/exe_location.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads the current directory with the same 1024-byte limit as the rest of
// the launcher's path buffers; false when it is longer or unreadable.
bool current_dir(std::string &out) {
    char cwd[1024];
    if (!getcwd(cwd, sizeof cwd)) return false;
    out = cwd;
    return true;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Source name and line reported when the resolved path does not fit; the
// pair is part of the message catalogue, so it is a fixed constant.
const char kErrorSource[] = "vorla";
const int kErrorLine = 164;

} // namespace

extern "C" {

int FileExists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

char *GetUnixModuleFileName(const char *argv0, char *dst, unsigned dst_size) {
    // Candidates are built in a string rather than a fixed buffer, so that a
    // long PATH entry can never overrun anything; only the copy into dst is
    // bounded, and checked first.
    std::string result;
    const bool has_sep = std::strpbrk(argv0, "/\\") != nullptr;

    if (is_sep(argv0[0])) {
        result = argv0;
    } else if (has_sep) {
        if (!current_dir(result)) return nullptr;
        result += '/';
        result += std::strncmp(argv0, "./", 2) == 0 ? argv0 + 2 : argv0;
    } else {
        const char *path = std::getenv("PATH");
        // "." is always searched last; an unset PATH leaves only it.
        std::string list = path ? path : "";
        list += ":.";
        std::string entry;
        bool found = false;
        size_t pos = 0;
        while (pos < list.size()) {
            size_t end = list.find_first_of(":;", pos);
            if (end == std::string::npos) end = list.size();
            entry.assign(list, pos, end - pos);
            pos = end + 1;
            if (entry.empty()) continue; // "::" is skipped, not taken as "."
            result = entry + "/" + argv0;
            if (FileExists(result.c_str())) {
                found = true;
                break;
            }
        }
        // The last candidate tried is always "./argv0"; when nothing matched
        // that is the result. A match in "." is made absolute.
        if (found && entry == ".") {
            if (!current_dir(result)) return nullptr;
            result += '/';
            result += argv0;
        }
    }

    if (result.size() + 1 > dst_size) {
        // Cutting the path would name another file; refuse instead.
        std::printf("Internal error at [file %s, line %d]\n", kErrorSource, kErrorLine);
        std::fflush(stdout);
        std::exit(1);
    }
    std::memcpy(dst, result.c_str(), result.size() + 1);
    return dst;
}

char *MyGetModuleFileName(const char *argv0, char *dst, unsigned dst_size) {
    return GetUnixModuleFileName(argv0, dst, dst_size);
}

char *GetProgramDir(const char *argv0, char *dst, unsigned dst_size) {
    MyGetModuleFileName(argv0, dst, dst_size);
    // A '/' wins over any '\' after it; only a path without '/' is cut at '\'.
    char *cut = std::strrchr(dst, '/');
    if (!cut) cut = std::strrchr(dst, '\\');
    if (!cut) return nullptr;
    *cut = '\0';
    return cut;
}

} // extern "C"
