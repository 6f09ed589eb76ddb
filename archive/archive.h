// The archive cipher and the reader of the archive appended to the program.
#ifndef KVX_ARCHIVE_ARCHIVE_H
#define KVX_ARCHIVE_ARCHIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- cipher (ARCFOUR) -------------------------------------------------------
// state: 256 bytes of permutation, then x and y.
void prepare_key(const unsigned char *key, int key_length, unsigned char *state);
void rc4(unsigned char *data, int length, unsigned char *state);
// Enciphers/deciphers one cipher unit in place with the archive key.
void myencrypt(unsigned char *data, int length);
// 1 when this build's cipher switch is on.
int kvx_cipher_is_on(void);

// ---- reader -----------------------------------------------------------------
typedef struct ArchiveHandle {
    int fd;
    char *header1;       // legacy: header line 1 (unused)
    char *header2;       // legacy: header line 2 (unused)
    char *exec_command;  // legacy: header line 3
    int version;         // 6, or 0 for the legacy layout
    char *toc;           // version 6: deciphered TOC, T bytes + NUL
    char *toc_cursor;    // version 6: next line of the walk
    int32_t data_offset; // version 6: running data offset
    // beyond the record layout: what the walks need
    int32_t toc_length;     // version 6: T
    int32_t legacy_first;   // legacy: file offset of the first entry's name line
} ArchiveHandle;

extern ArchiveHandle *arch;

ArchiveHandle *kvxar_open(const char *path);
void kvxar_close(ArchiveHandle *h);
int kvxar_seek_to_end_of_archive(ArchiveHandle *h);
char *kvxar_get_record(ArchiveHandle *h, const char *name);
void kvxar_findfirst(ArchiveHandle *h);
char *kvxar_findnextfile(ArchiveHandle *h, int32_t *offset_out, int32_t *size_out, int *enc_out);
char *kvxar_extract2buff(ArchiveHandle *h, int32_t offset, int32_t size, int decipher);
int kvxar_extract_file(ArchiveHandle *h, const char *dir, const char *name, int32_t offset,
                       int32_t size, int decipher);
int32_t FindBytesInFile(int fd, const void *data, int length);
int ReadLine(int fd, char *buffer, int size);
int32_t ReadLong(int fd);

#ifdef __cplusplus
}
#endif
#endif
