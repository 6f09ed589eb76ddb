// Start-up extraction of the members that must exist as files.
#ifndef KVX_HOSTFS_EXTRACT_H
#define KVX_HOSTFS_EXTRACT_H

#include "archive/archive.h"

#ifdef __cplusplus
extern "C" {
#endif

int ExtractFile(const char *name, ArchiveHandle *h, int32_t offset, int32_t size, int decipher);

// The extraction pass: walks every member of h once and writes the DLL/,
// BUNDLE/ and image members into the work directory.
void kvx_extract_startup_members(ArchiveHandle *h);

// Puts the work directory in front of PATH (when its creation was attempted).
void kvx_prefix_path(void);

#ifdef __cplusplus
}
#endif
#endif
