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
// The cipher switch: two words in initialised data, different when the
// program is built with the cipher on, equal when built with it off. Nothing
// in the program writes them.
extern const char *kvx_cipher_switch[2];
// Prepares state (258 bytes) for one cipher unit under the archive key, so
// that a unit can be run through rc4() in pieces. Returns 0, leaving state
// untouched, when the cipher is off (the unit is then stored plain).
int kvx_cipher_unit_start(unsigned char *state);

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

// Opens the archive in the file at path. Returns null when the file holds no
// archive or cannot be opened ("Error: Can't open archive file" is printed).
// A damaged archive is reported with myprintf ("ERROR: Damaged archive in
// PATH: WHAT") and ends the process with status 1: running it as if there
// were no archive would run the user's first argument as a script.
ArchiveHandle *kvxar_open(const char *path);
// Like kvxar_open, but a damaged archive gives null with err holding what is
// wrong (err is set to "" in every other case). The whole table of contents
// (version 6) or every entry line (legacy) is checked before it returns.
ArchiveHandle *kvxar_open_checked(const char *path, char *err, int errsize);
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
