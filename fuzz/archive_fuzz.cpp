// Opens arbitrary bytes as the program file (version-6 and legacy layouts),
// then reads everything the runtime would: the exec command, two walks over
// the entries, every member into memory and script lookups by name.
//
// Input: one flag byte, then the file. Flag bit 0 set: the trailer and the
// table of contents are plain and are enciphered here (fuzz_support.h).
#include "archive/archive.h"
#include "fuzz/fuzz_support.h"
#include "launcher/vorla.h"
#include "streams/script_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string name;
    int32_t offset, size;
    int enc;
};

[[noreturn]] void fail(const char *what, const Entry &e) {
    std::fprintf(stderr, "archive_fuzz: %s: name=%s offset=%d size=%d\n", what, e.name.c_str(), e.offset, e.size);
    std::abort();
}

std::vector<Entry> walk(ArchiveHandle *h, size_t file_size) {
    std::vector<Entry> out;
    int32_t offset = -1, size = -1;
    int enc = -1;
    kvxar_findfirst(h);
    while (const char *name = kvxar_findnextfile(h, &offset, &size, &enc)) {
        if (std::strlen(name) > 1023) std::abort();
        Entry e{name, offset, size, enc};
        // An archive that the checked open accepted keeps all its data
        // inside the file.
        if (offset < 0 || size < 0) fail("negative offset or size", e);
        if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(size) > file_size) fail("data past the end", e);
        out.push_back(e);
        if (out.size() > file_size + 1) fail("walk does not end", e);
    }
    // The end of a version-6 walk stays the end. (A legacy walk ends at an
    // empty name line, which is consumed; no caller reads past the end.)
    if (h->version == 6 && kvxar_findnextfile(h, nullptr, nullptr, nullptr)) std::abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kvxfuzz::MemFile file;
    if (size < 1) return 0;
    std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1) bytes = kvxfuzz::plain_to_file(bytes);
    file.set(bytes);

    char err[300];
    std::memset(err, 'x', sizeof err);
    ArchiveHandle *h = kvxar_open_checked(file.path().c_str(), err, 200);
    if (!std::memchr(err, '\0', 200)) std::abort();  // the message stays in its buffer
    if (!h) return 0;
    if (err[0]) std::abort();  // an open archive reports no damage

    char *command = kvxar_get_record(h, "kvx_exec_command");
    if (h->version == 6) std::free(command);
    char *other = kvxar_get_record(h, "NAME");
    if (h->version == 6) std::free(other);

    // First walk, reading each member as it goes (the start-up pass reads
    // in the middle of a walk); the second walk must see the same entries.
    std::vector<Entry> first;
    int32_t offset = -1, msize = -1;
    int enc = -1;
    kvxar_findfirst(h);
    while (const char *name = kvxar_findnextfile(h, &offset, &msize, &enc)) {
        Entry e{name, offset, msize, enc};
        if (offset < 0 || msize < 0 || static_cast<uint64_t>(offset) + msize > bytes.size())
            fail("data past the end", e);
        std::free(kvxar_extract2buff(h, offset, msize, enc));
        first.push_back(e);
        if (first.size() > bytes.size() + 1) fail("walk does not end", e);
    }
    std::vector<Entry> second = walk(h, bytes.size());
    if (second.size() != first.size()) std::abort();
    for (size_t i = 0; i < first.size(); ++i)
        if (first[i].name != second[i].name || first[i].offset != second[i].offset ||
            first[i].size != second[i].size || first[i].enc != second[i].enc)
            fail("second walk differs", second[i]);

    // Script lookups through the streams' name index.
    arch = h;
    standalone = 0;
    for (size_t i = 0; i < first.size() && i < 8; ++i) {
        unsigned char *member = nullptr;
        int length = -1;
        if (!FindScript(first[i].name.c_str(), &member, &length)) fail("listed entry not found", first[i]);
        size_t j = 0;  // the first entry of a name is the one served
        while (first[j].name != first[i].name) ++j;
        if (length < 0 || length > first[j].size) fail("stream longer than its member", first[j]);
        std::free(member);
    }
    kvx_forget_member_index();
    arch = nullptr;
    standalone = 1;
    kvxar_close(h);
    return 0;
}
