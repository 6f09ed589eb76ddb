// Script streams against a model: a member written by the archive writer
// (version 6 or legacy, enciphered or plain) is opened under each of the
// names that reach it and driven by a sequence of stream operations, each
// result compared with a plain buffer and position.
//
// Input: flags, member length (2 bytes), member bytes, then operations.
#include "archive/archive.h"
#include "archive/writer.h"
#include "fuzz/fuzz_support.h"
#include "launcher/vorla.h"
#include "streams/script_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char *what, long got, long want) {
    std::fprintf(stderr, "script_stream_fuzz: %s: got %ld, want %ld\n", what, got, want);
    std::abort();
}

const char *const kOpenNames[] = {
    "/fuzz/prog",  // module_path: the main script
    "KESTRAVO_STORAGE/main.pl",
    "KESTRAVO_STORAGE/KESTRAVO_STORAGE/main.pl",
    "/opt/app/KESTRAVO_STORAGE/main.pl",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kvxfuzz::MemFile file;
    if (size < 3) return 0;
    const int flags = data[0];
    size_t member_length = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    const std::string member(reinterpret_cast<const char *>(data) + 3, member_length);
    const uint8_t *ops = data + 3 + member_length;
    const uint8_t *ops_end = data + size;

    kvx::ArchiveWriter w((flags & 2) ? kvx::Layout::Legacy : kvx::Layout::Version6);
    w.add_member("main.pl", member, (flags & 1) != 0);
    w.add_member("Other.pm", "1;\r\n", true);
    w.set_exec_command("main.pl");
    const std::string exe(300, 'E');  // a file shorter than 256 bytes holds no archive
    file.set(exe + w.archive_bytes(static_cast<int64_t>(exe.size())));

    char err[256];
    ArchiveHandle *h = kvxar_open_checked(file.path().c_str(), err, sizeof err);
    if (!h) {
        std::fprintf(stderr, "script_stream_fuzz: the writer's archive does not open: %s\n", err);
        std::abort();
    }
    arch = h;
    standalone = 0;
    std::strcpy(module_path, "/fuzz/prog");
    std::strcpy(script_name, "main.pl");

    std::string model;
    for (char c : member)
        if (c != '\r') model += c;
    long pos = 0;
    const long len = static_cast<long>(model.size());

    if (VORLA_PerlIO_open("KESTRAVO_STORAGE/Missing.pm", "r")) fail("missing member opened", 1, 0);
    ScriptStream *s = VORLA_PerlIO_open(kOpenNames[(flags >> 2) & 3], "r");
    if (!s) fail("member not opened", 0, 1);
    if (s->length != len) fail("length", s->length, len);

    bool closed = false;
    unsigned char buffer[1024];
    for (const uint8_t *p = ops; p < ops_end && !closed; ++p) {
        const int arg = p + 1 < ops_end ? p[1] : 0;
        switch (*p % 7) {
        case 0: {
            int c = VORLA_PerlIO_getc(s);
            int want = pos < len ? static_cast<unsigned char>(model[pos++]) : -1;
            if (c != want) fail("getc", c, want);
            break;
        }
        case 1:
            if (VORLA_PerlIO_eof(s) != (pos >= len ? 1 : 0)) fail("eof", VORLA_PerlIO_eof(s), pos >= len);
            break;
        case 2: {
            int count = arg == 255 ? -1 : arg * 4;
            ++p;
            int n = VORLA_PerlIO_read(s, buffer, count);
            long want = count <= 0 ? 0 : std::min<long>(count, len - pos);
            if (n != want) fail("read count", n, want);
            if (std::memcmp(buffer, model.data() + pos, static_cast<size_t>(n)) != 0) fail("read bytes", n, want);
            pos += n;
            break;
        }
        case 3: {
            int c = arg == 255 ? -1 : arg;
            ++p;
            if (VORLA_PerlIO_ungetc(s, c) != c) fail("ungetc result", 0, c);
            if (c != -1 && pos > 0) model[--pos] = static_cast<char>(c);
            break;
        }
        case 4: {
            // Offsets reach past both ends; the stream keeps its position inside.
            int offset = static_cast<int8_t>(arg) * 9;
            int whence = p + 2 < ops_end ? p[2] % 3 : 0;
            p += 2;
            long target = whence == 0 ? offset : whence == 1 ? pos + offset : len - offset;
            pos = std::clamp(target, 0L, len);
            int r = VORLA_PerlIO_seek(s, offset, whence);
            if (r != pos) fail("seek", r, pos);
            break;
        }
        case 5:
            if (VORLA_PerlIO_error(s) != 0) fail("error", 1, 0);
            break;
        case 6:
            closed = true;
            break;
        }
    }
    if (VORLA_PerlIO_close(s) != 0 || s->data != nullptr) fail("close", 1, 0);
    if (VORLA_PerlIO_close(s) != 0) fail("second close", 1, 0);
    std::free(s);  // close releases the data only; the record is the caller's

    kvx_forget_member_index();
    arch = nullptr;
    standalone = 1;
    kvxar_close(h);
    return 0;
}
