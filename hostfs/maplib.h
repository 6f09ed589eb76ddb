// Mapping of system Perl library paths to the application's lib directory.
#ifndef KVX_HOSTFS_MAPLIB_H
#define KVX_HOSTFS_MAPLIB_H

#ifdef __cplusplus
extern "C" {
#endif

char *VORLA_maplib(const char *path);
void strlwr(char *text);

#ifdef __cplusplus
}
#endif
#endif
