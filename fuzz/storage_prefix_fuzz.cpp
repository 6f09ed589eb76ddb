// StripStoragePrefix on arbitrary names: the lookup name is a suffix of the
// name, after the first doubled prefix if there is one, else after the first
// single one.
#include "streams/script_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A heap copy of exactly the name's bytes, so that ASan sees any read past it.
    char *name = static_cast<char *>(std::malloc(size + 1));
    std::memcpy(name, data, size);
    name[size] = '\0';
    const std::string s = name;

    const std::string prefix = KVX_STORAGE_PREFIX;
    size_t expect = 0;
    if (size_t d = s.find(prefix + prefix); d != std::string::npos)
        expect = d + 2 * prefix.size();
    else if (size_t p = s.find(prefix); p != std::string::npos)
        expect = p + prefix.size();

    const char *r = StripStoragePrefix(name);
    if (r != name + expect) {
        std::fprintf(stderr, "storage_prefix_fuzz: \"%s\" gave offset %ld, expected %zu\n", name,
                     static_cast<long>(r - name), expect);
        std::abort();
    }
    std::free(name);
    return 0;
}
