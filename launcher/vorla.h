// Launcher start-up and shutdown, and the process-wide launcher globals.
#ifndef KVX_LAUNCHER_VORLA_H
#define KVX_LAUNCHER_VORLA_H

#include "archive/archive.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int standalone;              // 1 until an archive was opened
extern char module_path[1024];      // the running executable (or the -kvx_exe= override)
extern char script_name[1024];      // archive member of the main script
extern char program_dir[1024];      // directory of the executable, from argv[0]
extern char temp_dir_copy[256];     // work directory, as put on the search path
extern char **launch_argv;          // the rebuilt argument vector (archive mode)
extern char **extracted_files;      // paths written by start-up extraction (grows)
extern int extracted_count;

int VORLA_Init(int *argc, char ***argv);
int VORLA_Finish(void);
int deltree(const char *path);

// Option stripping (both modes): removes every "-kvx_" argument from argv,
// sets the debug switches and copies a "-kvx_exe=" value into exe_override
// (exe_override_size bytes). Updates *argc; argv[*argc] becomes null.
void kvx_strip_launcher_options(int *argc, char **argv, char *exe_override,
                                unsigned exe_override_size);

#ifdef __cplusplus
}
#endif
#endif
