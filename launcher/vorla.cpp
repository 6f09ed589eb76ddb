// Launcher start-up and shutdown around the interpreter.
#include "launcher/vorla.h"

#include "archive/archive.h"
#include "hostfs/exe_location.h"
#include "hostfs/extract.h"
#include "hostfs/workdir.h"
#include "launcher/messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

int standalone = 1;
char module_path[1024] = "";
char script_name[1024] = "";
char program_dir[1024] = "";
char temp_dir_copy[256];
char **launch_argv = nullptr;
char **extracted_files = nullptr;
int extracted_count = 0;

} // extern "C"

namespace {

const char kStorageEntry[] = "KESTRAVO_STORAGE";
const char kExecCommandRecord[] = "kvx_exec_command";

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

[[noreturn]] void fail(const char *what, const char *value) {
    myprintf("ERROR: %s: %s\n", what, value);
    std::exit(1);
}

// Counts the space-separated tokens of the exec command (runs of spaces are
// one separator).
int count_tokens(const char *s) {
    int n = 0;
    bool in_token = false;
    for (; *s; ++s) {
        if (*s == ' ') {
            in_token = false;
        } else if (!in_token) {
            in_token = true;
            ++n;
        }
    }
    return n;
}

// Builds the interpreter's argument vector from the exec command: storage
// prefix, program directory and work directory on the search path, the exec
// command with the script token replaced by the executable, then the user's
// arguments. The tokens are cut out of `command` in place.
void build_launch_vector(int *argc, char ***argv, char *command) {
    char **args = *argv;
    const int n = *argc;
    const int tokens = count_tokens(command);
    launch_argv = static_cast<char **>(std::calloc(static_cast<size_t>(n + 20 + tokens), sizeof(char *)));
    if (!launch_argv) fail("out of memory building the argument vector", module_path);

    GetProgramDir(args[0], program_dir, sizeof program_dir);
    const char *work_dir = GetTempDir();
    if (std::strlen(work_dir) >= sizeof temp_dir_copy)
        fail("work directory path too long", work_dir);
    std::strcpy(temp_dir_copy, work_dir);

    int k = 0;
    launch_argv[k++] = args[0];
    launch_argv[k++] = const_cast<char *>("-I");
    launch_argv[k++] = const_cast<char *>(kStorageEntry);
    launch_argv[k++] = const_cast<char *>("-I");
    launch_argv[k++] = program_dir;
    launch_argv[k++] = const_cast<char *>("-I");
    launch_argv[k++] = temp_dir_copy;

    bool script_seen = false;
    char *p = command;
    while (*p) {
        while (*p == ' ') ++p;
        if (!*p) break;
        char *token = p;
        while (*p && *p != ' ') ++p;
        if (*p) *p++ = '\0';
        if (starts_with(token, "-kvx_")) continue;
        if (!script_seen && token[0] != '-') {
            script_seen = true;
            if (std::strlen(token) >= sizeof script_name)
                fail("main script name in the archive too long", token);
            std::strcpy(script_name, token);
            launch_argv[k++] = module_path;
        } else {
            launch_argv[k++] = token;
        }
    }
    for (int j = 1; j < n; ++j) launch_argv[k++] = args[j];
    launch_argv[k] = nullptr;
    *argv = launch_argv;
    *argc = k;
}

} // namespace

extern "C" int VORLA_Init(int *argc, char ***argv) {
    // An empty name resolves to a PATH directory, not to this file: the
    // archive would be missed and the user's first argument run as a script.
    if (*argc < 1 || !(*argv)[0] || !(*argv)[0][0]) {
        myprintf("ERROR: started without a program name (argv[0]); cannot locate the executable\n");
        std::exit(1);
    }
    char exe_override[1024] = "";
    kvx_strip_launcher_options(argc, *argv, exe_override, sizeof exe_override);

    if (kvx_debug) std::puts("KVX: Debug mode enabled - V2015-11-27");
    MyGetModuleFileName((*argv)[0], module_path, sizeof module_path);
    if (kvx_debug) std::printf("KVX: Expanded module filename = %s\n", module_path);
    if (exe_override[0]) {
        std::printf("KVX: Debug module filename = '%s'\n", exe_override);
        std::strcpy(module_path, exe_override);
    }
    if (kvx_debug) std::fflush(stdout);

    arch = kvxar_open(module_path);
    if (!arch) {
        standalone = 1;
        if (kvx_debug) {
            std::puts("KVX: Stand-alone mode");
            std::fflush(stdout);
        }
        return -1;
    }

    standalone = 0;
    char *command = kvxar_get_record(arch, kExecCommandRecord);
    // An archive without the record runs like one with an empty exec command.
    static char empty_command[1] = "";
    build_launch_vector(argc, argv, command ? command : empty_command);

    kvx_extract_startup_members(arch);
    if (work_dir_created) kvx_prefix_path();

    if (kvx_debug) std::puts("KVX: xxxx VORLA_Init done");
    return 0;
}

extern "C" int VORLA_Finish(void) {
    if (standalone) return 0;
    for (int i = 0; i < extracted_count; ++i) {
        if (kvx_debug) std::printf("VORLA_Finish: Removing %s\n", extracted_files[i]);
        std::free(extracted_files[i]);
    }
    // A child forked by the script shares the flag, but the directory and
    // the files in it belong to the process that made it.
    if (work_dir_created && kvx_work_dir_owned()) {
        deltree(GetTempDir());
        if (kvx_debug) std::printf("VORLA_Finish: Rmdir %s\n", GetTempDir());
    }
    std::free(launch_argv);
    kvxar_close(arch);
    return 0;
}
