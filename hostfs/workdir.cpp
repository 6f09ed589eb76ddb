// The per-process work directory: named once, created on first need as a
// new directory of this process's own, and deleted at exit only by the
// process that created it.
#include "hostfs/workdir.h"

#include "hostfs/exe_location.h"
#include "launcher/messages.h"
#include "launcher/vorla.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {
int work_dir_created = 0;
int tk_dir_created = 0;
}

namespace {

// Fixed once named; rewritten in place only when the first name is taken
// (the heap block has room for any suffix).
char *work_dir_path = nullptr;
size_t work_dir_capacity = 0;
// The process that created the work directory; 0 when none did.
pid_t work_dir_owner = 0;

// Tries further names beside a taken one: kvxtmp-PID-1, kvxtmp-PID-2, ...
const int kMaxAlternatives = 10000;

const char *base_directory() {
    if (const char *v = std::getenv("KVXDIR")) return v;
    if (const char *v = std::getenv("TEMP")) return v;
    if (const char *v = std::getenv("TMP")) return v;
    if (FileExists("/tmp")) return "/tmp";
    return ".";
}

// Switches to another name; temp_dir_copy is refreshed when it was filled
// from the old one (the argument vector points at it).
void rename_work_dir(const std::string &new_path) {
    if (new_path.size() + 1 > work_dir_capacity) {
        myprintf("ERROR: work directory name too long: %s\n", new_path.c_str());
        std::exit(1);
    }
    const bool copy_follows = std::strcmp(temp_dir_copy, work_dir_path) == 0;
    if (copy_follows && new_path.size() + 1 > sizeof temp_dir_copy) {
        myprintf("ERROR: work directory path too long: %s\n", new_path.c_str());
        std::exit(1);
    }
    std::memcpy(work_dir_path, new_path.c_str(), new_path.size() + 1);
    if (copy_follows) std::memcpy(temp_dir_copy, new_path.c_str(), new_path.size() + 1);
}

} // namespace

extern "C" {

int mygetpid(void) { return static_cast<int>(getpid()); }

const char *GetTempDir(void) {
    if (work_dir_path) return work_dir_path;
    const char *base = base_directory();
    const int pid = mygetpid();
    work_dir_capacity = std::strlen(base) + 99;
    char *path = static_cast<char *>(std::malloc(work_dir_capacity));
    if (!path) {
        myprintf("ERROR: out of memory naming the work directory\n");
        std::exit(1);
    }
    std::snprintf(path, work_dir_capacity, "%s/kvxtmp-%d", base, pid);
    work_dir_path = path;
    if (kvx_debug) std::printf("GetTempDir: returning %s\n", work_dir_path);
    return work_dir_path;
}

int MakeTempDir(void) {
    if (work_dir_created) return 1;
    work_dir_created = 1;
    const char *path = GetTempDir();
    if (kvx_debug) std::printf("VORLA_Init: mkdir %s\n", path);
    // mkdir makes a new directory or fails: whatever already holds the name
    // (a directory, a file, a link, anyone's) is never taken over.
    int result = mkdir(path, 0700);
    int error = result == 0 ? 0 : errno;
    if (error == EEXIST) {
        const std::string first = path;
        for (int n = 1; n <= kMaxAlternatives && error == EEXIST; ++n) {
            rename_work_dir(first + "-" + std::to_string(n));
            if (kvx_debug) std::printf("VORLA_Init: mkdir %s\n", work_dir_path);
            result = mkdir(work_dir_path, 0700);
            error = result == 0 ? 0 : errno;
        }
    }
    if (result == 0) work_dir_owner = getpid();
    return result == 0 ? 0 : -1;
}

int MakeTkDir(void) {
    if (tk_dir_created) return 1;
    MakeTempDir();
    const std::string tk = std::string(GetTempDir()) + "/Tk";
    if (kvx_debug) std::printf("VORLA_Init: mkdir %s\n", tk.c_str());
    tk_dir_created = 1;
    return mkdir(tk.c_str(), 0775) == 0 ? 0 : -1;
}

int MakePath(const char *dir) {
    std::string path = dir;
    for (char &c : path)
        if (c == '\\') c = '/';
    if (path.empty() || path.back() != '/') path += '/';
    MakeTempDir();

    std::string work = GetTempDir();
    for (char &c : work)
        if (c == '\\') c = '/';
    const size_t n = work.size();
    // Only levels below the work directory are ever created.
    if (path.compare(0, n, work) != 0 || path.size() <= n || path[n] != '/') return -1;

    int last = -1;
    for (size_t pos = path.find('/', n - 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        last = mkdir(path.substr(0, pos).c_str(), 0775) == 0 ? 0 : -1;
        if (pos + 1 == path.size()) break;
    }
    return last;
}

int kvx_work_dir_owned(void) {
    return work_dir_owner != 0 && work_dir_owner == getpid() ? 1 : 0;
}

} // extern "C"
