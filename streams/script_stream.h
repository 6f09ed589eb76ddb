// Read-only character streams over archive members held in memory.
#ifndef KVX_STREAMS_SCRIPT_STREAM_H
#define KVX_STREAMS_SCRIPT_STREAM_H

#ifdef __cplusplus
extern "C" {
#endif

enum { KVX_STREAM_HEAD_TAG = 4284, KVX_STREAM_TAIL_TAG = 4286 };

typedef struct ScriptStream {
    int head_tag;         // 4284
    unsigned char *data;  // member bytes without CR; null after close
    int length;
    int position;
    int spare;            // 123456
    int tail_tag;         // 4286
} ScriptStream;

#define KVX_STORAGE_PREFIX "KESTRAVO_STORAGE/"

ScriptStream *VORLA_PerlIO_open(const char *name, const char *mode);
int VORLA_PerlIO_getc(ScriptStream *s);
int VORLA_PerlIO_eof(ScriptStream *s);
int VORLA_PerlIO_read(ScriptStream *s, void *buffer, int count);
int VORLA_PerlIO_ungetc(ScriptStream *s, int c);
int VORLA_PerlIO_seek(ScriptStream *s, int offset, int whence);
int VORLA_PerlIO_close(ScriptStream *s);
int VORLA_PerlIO_error(ScriptStream *s);

const char *StripStoragePrefix(const char *name);
int FindScript(const char *scriptname, unsigned char **data_out, int *length_out);

// 1 when p carries both stream tags.
int kvx_is_script_stream(const void *p);

// Drops the name index built from `arch`; the next lookup builds it afresh.
// Call after closing or replacing the archive handle.
void kvx_forget_member_index(void);

#ifdef __cplusplus
}
#endif
#endif
