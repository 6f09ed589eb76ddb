/* The interpreter's side of the script streams.
 *
 * A stream served by VORLA_PerlIO_open is handed to the interpreter as a
 * handle of its own I/O system: a one-layer PerlIO handle whose layer reads
 * the stream's bytes in place. The interpreter then reads program text,
 * runs source filters, tests for a byte-order mark or UTF-16, hands the
 * handle to DATA at __END__/__DATA__ (with its :utf8 flag under `use utf8`),
 * answers eof/tell/seek/close and clones handles for new threads with its
 * own code; the patches only had to change where source is opened.
 *
 * The layer owns the stream: closing the handle closes the stream with
 * VORLA_PerlIO_close and frees the record. A duplicate (a new interpreter
 * thread, or open "<&") gets its own copy of the bytes and the position.
 */
#include <EXTERN.h>
#include <perl.h>
#include <perliol.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "launcher/vorla.h"
#include "streams/perl_hooks.h"
#include "streams/script_stream.h"

#ifdef PERL_KVXHOOKS_H_

typedef struct {
    struct _PerlIO base; /* must come first: the layer's common part */
    ScriptStream *stream;
} PerlIOKvxStream;

#define KVX_STREAM(f) (PerlIOSelf(f, PerlIOKvxStream)->stream)

/* Bytes left after the position; 0 past the end (seek may go there). */
static SSize_t stream_left(const ScriptStream *s)
{
    if (!s || !s->data || s->position >= s->length)
        return 0;
    return (SSize_t)(s->length - s->position);
}

static void stream_release(ScriptStream *s)
{
    if (!s)
        return;
    if (s->data)
        VORLA_PerlIO_close(s);
    free(s);
}

/* A private copy of the record and its bytes, at the same position. */
static ScriptStream *stream_copy(const ScriptStream *s)
{
    ScriptStream *c;
    if (!s || !s->data)
        return NULL;
    c = (ScriptStream *)malloc(sizeof *c);
    if (!c)
        return NULL;
    *c = *s;
    c->data = (unsigned char *)malloc(s->length > 0 ? (size_t)s->length : 1);
    if (!c->data) {
        free(c);
        return NULL;
    }
    memcpy(c->data, s->data, (size_t)s->length);
    return c;
}

static IV kvx_pushed(pTHX_ PerlIO *f, const char *mode, SV *arg, PerlIO_funcs *tab)
{
    IV code = PerlIOBase_pushed(aTHX_ f, mode, arg, tab);
    if (code != 0)
        return code;
    /* Program source is read only. */
    if (PerlIOBase(f)->flags & PERLIO_F_CANWRITE) {
        SETERRNO(EINVAL, LIB_INVARG);
        return -1;
    }
    PerlIOBase(f)->flags |= PERLIO_F_OPEN;
    return 0;
}

static IV kvx_popped(pTHX_ PerlIO *f)
{
    PERL_UNUSED_CONTEXT;
    stream_release(KVX_STREAM(f));
    KVX_STREAM(f) = NULL;
    return 0;
}

static IV kvx_fileno(pTHX_ PerlIO *f)
{
    PERL_UNUSED_CONTEXT;
    PERL_UNUSED_ARG(f);
    return -1; /* no descriptor behind a stream */
}

static SSize_t kvx_read(pTHX_ PerlIO *f, void *vbuf, Size_t count)
{
    ScriptStream *s = KVX_STREAM(f);
    Size_t got = 0;
    if (!(PerlIOBase(f)->flags & PERLIO_F_CANREAD) || !s || !s->data) {
        PerlIOBase(f)->flags |= PERLIO_F_ERROR;
        SETERRNO(EBADF, SS_IVCHAN);
        return -1;
    }
    while (got < count) {
        const Size_t want = count - got > (Size_t)INT_MAX ? (Size_t)INT_MAX : count - got;
        const int n = VORLA_PerlIO_read(s, (char *)vbuf + got, (int)want);
        if (n <= 0)
            break;
        got += (Size_t)n;
    }
    if (got == 0 && count > 0)
        PerlIOBase(f)->flags |= PERLIO_F_EOF;
    return (SSize_t)got;
}

static SSize_t kvx_write(pTHX_ PerlIO *f, const void *vbuf, Size_t count)
{
    PERL_UNUSED_ARG(vbuf);
    PERL_UNUSED_ARG(count);
    PerlIOBase(f)->flags |= PERLIO_F_ERROR;
    SETERRNO(EBADF, SS_IVCHAN);
    return -1;
}

static IV kvx_seek(pTHX_ PerlIO *f, Off_t offset, int whence)
{
    ScriptStream *s = KVX_STREAM(f);
    Off_t target;
    if (!s || !s->data) {
        SETERRNO(EBADF, SS_IVCHAN);
        return -1;
    }
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = (Off_t)s->position + offset; break;
    case SEEK_END: target = (Off_t)s->length + offset; break;
    default:
        SETERRNO(EINVAL, SS_IVCHAN);
        return -1;
    }
    /* As for a file: before the start is an error, past the end reads nothing. */
    if (target < 0 || target > (Off_t)INT_MAX) {
        SETERRNO(EINVAL, SS_IVCHAN);
        return -1;
    }
    s->position = (int)target;
    PerlIOBase(f)->flags &= ~PERLIO_F_EOF;
    return 0;
}

static Off_t kvx_tell(pTHX_ PerlIO *f)
{
    const ScriptStream *s = KVX_STREAM(f);
    PERL_UNUSED_CONTEXT;
    return s ? (Off_t)s->position : -1;
}

static IV kvx_close(pTHX_ PerlIO *f)
{
    ScriptStream *s = KVX_STREAM(f);
    IV code = PerlIOBase_close(aTHX_ f);
    PerlIOBase(f)->flags &= ~(PERLIO_F_RDBUF | PERLIO_F_WRBUF);
    /* The bytes go now; the record goes when the layer is popped. */
    if (s && s->data)
        VORLA_PerlIO_close(s);
    return code;
}

static IV kvx_flush(pTHX_ PerlIO *f)
{
    PERL_UNUSED_CONTEXT;
    PERL_UNUSED_ARG(f);
    return 0;
}

/* The whole member is the buffer: there is never anything more to fill. */
static IV kvx_fill(pTHX_ PerlIO *f)
{
    PERL_UNUSED_CONTEXT;
    PERL_UNUSED_ARG(f);
    return -1;
}

static IV kvx_eof(pTHX_ PerlIO *f)
{
    ScriptStream *s = KVX_STREAM(f);
    PERL_UNUSED_CONTEXT;
    if (!s || !s->data)
        return 1;
    return VORLA_PerlIO_eof(s);
}

static STDCHAR *kvx_get_base(pTHX_ PerlIO *f)
{
    const ScriptStream *s = KVX_STREAM(f);
    PERL_UNUSED_CONTEXT;
    return s ? (STDCHAR *)s->data : NULL;
}

static Size_t kvx_bufsiz(pTHX_ PerlIO *f)
{
    const ScriptStream *s = KVX_STREAM(f);
    PERL_UNUSED_CONTEXT;
    return s && s->data ? (Size_t)s->length : 0;
}

static STDCHAR *kvx_get_ptr(pTHX_ PerlIO *f)
{
    const ScriptStream *s = KVX_STREAM(f);
    PERL_UNUSED_CONTEXT;
    if (!s || !s->data)
        return NULL;
    return (STDCHAR *)s->data + (s->position < s->length ? s->position : s->length);
}

static SSize_t kvx_get_cnt(pTHX_ PerlIO *f)
{
    PERL_UNUSED_CONTEXT;
    return stream_left(KVX_STREAM(f));
}

static void kvx_set_ptrcnt(pTHX_ PerlIO *f, STDCHAR *ptr, SSize_t cnt)
{
    ScriptStream *s = KVX_STREAM(f);
    PERL_UNUSED_CONTEXT;
    PERL_UNUSED_ARG(ptr);
    if (!s || !s->data)
        return;
    if (cnt < 0)
        cnt = 0;
    if (cnt > s->length)
        cnt = s->length;
    s->position = s->length - (int)cnt;
}

static PerlIO *kvx_dup(pTHX_ PerlIO *f, PerlIO *o, CLONE_PARAMS *param, int flags);

static PERLIO_FUNCS_DECL(PerlIO_kvxstream) = {
    sizeof(PerlIO_funcs),
    "kvxstream",
    sizeof(PerlIOKvxStream),
    PERLIO_K_BUFFERED | PERLIO_K_RAW,
    kvx_pushed,
    kvx_popped,
    NULL, /* open: only made by kvx_open_source */
    PerlIOBase_binmode,
    NULL, /* getarg */
    kvx_fileno,
    kvx_dup,
    kvx_read,
    NULL, /* unread: the interpreter's pending layer */
    kvx_write,
    kvx_seek,
    kvx_tell,
    kvx_close,
    kvx_flush,
    kvx_fill,
    kvx_eof,
    PerlIOBase_error,
    PerlIOBase_clearerr,
    PerlIOBase_setlinebuf,
    kvx_get_base,
    kvx_bufsiz,
    kvx_get_ptr,
    kvx_get_cnt,
    kvx_set_ptrcnt,
};

static PerlIO *kvx_dup(pTHX_ PerlIO *f, PerlIO *o, CLONE_PARAMS *param, int flags)
{
    ScriptStream *copy = stream_copy(KVX_STREAM(o));
    if (!copy) {
        SETERRNO(ENOMEM, SS_IVCHAN);
        return NULL;
    }
    f = PerlIOBase_dup(aTHX_ f, o, param, flags);
    if (!f) {
        stream_release(copy);
        return NULL;
    }
    KVX_STREAM(f) = copy;
    return f;
}

/* kvx_open_source_hook: a handle over the archive member for name, or null
 * so that the interpreter opens name from the file system. */
static PerlIO *kvx_open_source(pTHX_ const char *name)
{
    ScriptStream *s = VORLA_PerlIO_open(name, "r");
    PerlIO *f, *std_in;
    if (!s) {
        /* The executable's own path stands for the packed main script: read
         * from disk it would be compiled as Perl and fail on its first bytes. */
        if (!standalone && script_name[0] && strEQ(name, module_path))
            Perl_croak(aTHX_ "%s holds no member %s, the main script its exec command names\n",
                       module_path, script_name);
        return NULL;
    }
    /* The main script is opened before anything else of this interpreter's
     * I/O: the standard streams must have taken the first slots of the
     * handle table before a slot is allocated here. */
    std_in = PerlIO_stdin();
    PERL_UNUSED_VAR(std_in);
    f = PerlIO_allocate(aTHX);
    if (f)
        f = PerlIO_push(aTHX_ f, PERLIO_FUNCS_CAST(&PerlIO_kvxstream), "r", NULL);
    if (!f) {
        stream_release(s);
        return NULL;
    }
    KVX_STREAM(f) = s;
    return f;
}

void kvx_install_interpreter_hooks(void)
{
    kvx_open_source_hook = kvx_open_source;
    kvx_inc_only_switches = 1;
    kvx_require_messages = 1;
}

#else /* an interpreter without the patches */

void kvx_install_interpreter_hooks(void)
{
}

#endif
