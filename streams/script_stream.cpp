// Read-only character streams over archive members held in memory, and the
// lookup that maps a name the interpreter is about to open to a member.
#include "streams/script_stream.h"

#include "archive/archive.h"
#include "hostfs/exe_location.h"
#include "launcher/messages.h"
#include "launcher/vorla.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

constexpr int kSpareMark = 123456;
constexpr char kStorageEntry[] = "KESTRAVO_STORAGE";  // the search-list entry, without "/"
constexpr char kDoubledPrefix[] = KVX_STORAGE_PREFIX KVX_STORAGE_PREFIX;
constexpr char kQuietMiss[] = "KESTRAVO_STORAGE/Encode/ConfigLocal.pm";
// Entry names hold at most this many bytes; a longer lookup name cannot match.
constexpr size_t kLongestName = 1023;

struct MemberLocation {
    int32_t offset;
    int32_t size;
    int enc;
};

// The archive handle, its walk position and the reader's entry-name buffer
// are shared by every interpreter thread: all of it is used under this lock.
std::mutex archive_lock;

// Name -> first entry of that name in table order, built by one walk of the
// archive the first time a lookup needs it, so that a lookup does not cost a
// walk of the whole table of contents.
std::unordered_map<std::string, MemberLocation> *member_index = nullptr;
const ArchiveHandle *indexed_archive = nullptr;

void drop_index_locked() {
    delete member_index;
    member_index = nullptr;
    indexed_archive = nullptr;
}

void build_index_locked() {
    drop_index_locked();
    member_index = new std::unordered_map<std::string, MemberLocation>();
    int32_t offset = 0, size = 0;
    int enc = 0;
    kvxar_findfirst(arch);
    while (const char *name = kvxar_findnextfile(arch, &offset, &size, &enc))
        member_index->emplace(name, MemberLocation{offset, size, enc});  // keeps the first
    indexed_archive = arch;
}

// Walks the table of contents entry by entry; used while the "find" debug
// category is on, so that the reader traces every entry it passes.
bool walk_for_locked(const char *scriptname, MemberLocation *found) {
    int32_t offset = 0, size = 0;
    int enc = 0;
    kvxar_findfirst(arch);
    while (const char *name = kvxar_findnextfile(arch, &offset, &size, &enc)) {
        if (std::strcmp(name, scriptname) == 0) {
            *found = MemberLocation{offset, size, enc};
            return true;
        }
    }
    return false;
}

bool look_up_locked(const char *scriptname, MemberLocation *found) {
    if (kvx_debug_category("find")) return walk_for_locked(scriptname, found);
    if (!member_index || indexed_archive != arch) build_index_locked();
    auto it = member_index->find(scriptname);
    if (it == member_index->end()) return false;
    *found = it->second;
    return true;
}

bool has_prefix(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void report_miss(const char *name) {
    if (kvx_debug) std::printf("KVX: OpenScript %s NOT FOUND IN MEMORY\n", name);
    if (kvx_test && has_prefix(name, kStorageEntry) && std::strcmp(name, kQuietMiss) != 0) {
        // The part after "KESTRAVO_STORAGE/"; nothing when the name is no longer.
        const char *rest = std::strlen(name) > 17 ? name + 17 : "";
        std::printf("KVX_TEST: %s NOT FOUND IN MEMORY\n", rest);
    }
    if ((kvx_test || kvx_debug) && FileExists(name))
        std::printf("KVX_TEST: %s FOUND EXTERNALLY\n", name);
}

} // namespace

extern "C" {

int kvx_is_script_stream(const void *p) {
    if (!p) return 0;
    const ScriptStream *s = static_cast<const ScriptStream *>(p);
    return s->head_tag == KVX_STREAM_HEAD_TAG && s->tail_tag == KVX_STREAM_TAIL_TAG;
}

void kvx_forget_member_index(void) {
    std::lock_guard<std::mutex> guard(archive_lock);
    drop_index_locked();
}

const char *StripStoragePrefix(const char *name) {
    if (const char *p = std::strstr(name, kDoubledPrefix)) return p + std::strlen(kDoubledPrefix);
    if (const char *p = std::strstr(name, KVX_STORAGE_PREFIX)) return p + std::strlen(KVX_STORAGE_PREFIX);
    return name;
}

int FindScript(const char *scriptname, unsigned char **data_out, int *length_out) {
    if (kvx_debug_category("find")) std::printf("DBG: FindScript: scriptname=%s\n", scriptname);
    if (std::strlen(scriptname) > kLongestName) return 0;

    char *member = nullptr;
    int32_t size = 0;
    {
        std::lock_guard<std::mutex> guard(archive_lock);
        if (!arch) return 0;
        MemberLocation where{};
        if (!look_up_locked(scriptname, &where) || where.size < 0) return 0;
        size = where.size;
        member = kvxar_extract2buff(arch, where.offset, where.size, where.enc);
    }
    if (!member) return 0;

    // Carriage returns are dropped in place, one run of other bytes at a time
    // (the buffer has at least one byte, so an empty member gives a pointer).
    char *const end = member + size;
    char *out = member;
    for (char *p = member; p < end;) {
        char *cr = static_cast<char *>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
        char *stop = cr ? cr : end;
        if (out != p) std::memmove(out, p, static_cast<size_t>(stop - p));
        out += stop - p;
        p = cr ? cr + 1 : end;
    }
    *data_out = reinterpret_cast<unsigned char *>(member);
    *length_out = static_cast<int>(out - member);
    return 1;
}

ScriptStream *VORLA_PerlIO_open(const char *name, const char *mode) {
    (void)mode;
    if (!name || !name[0] || standalone) return nullptr;

    // The interpreter opens the main script under the executable's own path.
    const char *lookup = std::strcmp(name, module_path) == 0 ? script_name : StripStoragePrefix(name);

    unsigned char *data = nullptr;
    int length = 0;
    ScriptStream *s = nullptr;
    if (FindScript(lookup, &data, &length)) {
        s = static_cast<ScriptStream *>(std::malloc(sizeof(ScriptStream)));
        if (!s) std::free(data);
    }
    if (!s) {
        report_miss(name);
        return nullptr;
    }
    s->head_tag = KVX_STREAM_HEAD_TAG;
    s->data = data;
    s->length = length;
    s->position = 0;
    s->spare = kSpareMark;
    s->tail_tag = KVX_STREAM_TAIL_TAG;
    if (kvx_debug) std::printf("KVX: OpenScript: %s FOUND IN KESTRAVO_STORAGE\n", name);
    return s;
}

int VORLA_PerlIO_getc(ScriptStream *s) {
    if (standalone || !kvx_is_script_stream(s)) return std::getc(reinterpret_cast<FILE *>(s));
    if (!s->data || s->position < 0 || s->position >= s->length) return -1;
    return s->data[s->position++];
}

int VORLA_PerlIO_eof(ScriptStream *s) {
    return s->position >= s->length ? 1 : 0;
}

int VORLA_PerlIO_read(ScriptStream *s, void *buffer, int count) {
    if (count <= 0) return 0;
    unsigned char *out = static_cast<unsigned char *>(buffer);
    if (standalone || !kvx_is_script_stream(s)) {
        int n = 0;
        for (int c; n < count && (c = std::getc(reinterpret_cast<FILE *>(s))) != -1;) out[n++] = static_cast<unsigned char>(c);
        return n;
    }
    // The same bytes that count calls of getc would give, in one copy.
    if (!s->data || s->position < 0 || s->position >= s->length) return 0;
    const int available = s->length - s->position;
    const int n = count < available ? count : available;
    std::memcpy(out, s->data + s->position, static_cast<size_t>(n));
    s->position += n;
    return n;
}

int VORLA_PerlIO_ungetc(ScriptStream *s, int c) {
    if (c == -1) return c;
    if (s->data && s->position > 0 && s->position <= s->length) {
        --s->position;
        s->data[s->position] = static_cast<unsigned char>(c);
    }
    return c;
}

int VORLA_PerlIO_seek(ScriptStream *s, int offset, int whence) {
    long long target;
    if (whence == 0)
        target = offset;
    else if (whence == 1)
        target = static_cast<long long>(s->position) + offset;
    else
        target = static_cast<long long>(s->length) - offset;  // counts back from the end
    // Kept inside the data, so that no later read or ungetc leaves it.
    if (target < 0) target = 0;
    if (target > s->length) target = s->length;
    s->position = static_cast<int>(target);
    return s->position;
}

int VORLA_PerlIO_close(ScriptStream *s) {
    if (standalone) return std::fclose(reinterpret_cast<FILE *>(s));
    if (!kvx_is_script_stream(s)) {
        std::puts("KVX IO ERROR 1");
        return 0;
    }
    std::free(s->data);
    s->data = nullptr;
    return 0;
}

int VORLA_PerlIO_error(ScriptStream *s) {
    (void)s;
    return 0;
}

} // extern "C"
