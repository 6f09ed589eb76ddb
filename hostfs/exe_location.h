// Finding the running executable from argv[0].
#ifndef KVX_HOSTFS_EXE_LOCATION_H
#define KVX_HOSTFS_EXE_LOCATION_H

#ifdef __cplusplus
extern "C" {
#endif

char *GetUnixModuleFileName(const char *argv0, char *dst, unsigned dst_size);
// VORLA_Init fills module_path through this from argv[0], before the archive is opened.
char *MyGetModuleFileName(const char *argv0, char *dst, unsigned dst_size);
char *GetProgramDir(const char *argv0, char *dst, unsigned dst_size);
// base_directory uses this to choose /tmp as the work directory's parent.
int FileExists(const char *path);

#ifdef __cplusplus
}
#endif
#endif
