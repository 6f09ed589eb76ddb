// The per-process work directory.
#ifndef KVX_HOSTFS_WORKDIR_H
#define KVX_HOSTFS_WORKDIR_H

#ifdef __cplusplus
extern "C" {
#endif

extern int work_dir_created;  // creation of the work directory was attempted
extern int tk_dir_created;    // creation of W/Tk was attempted

const char *GetTempDir(void);
int mygetpid(void);
int MakeTempDir(void);
int MakeTkDir(void);
int MakePath(const char *dir);

// 1 when this process created the work directory (a forked child did not).
int kvx_work_dir_owned(void);

#ifdef __cplusplus
}
#endif
#endif
