// The legacy layout's file functions against a plain model of them:
// ReadLine (line ends, windows, NUL bytes), ReadLong, FindBytesInFile
// (overlapping 51,200-byte windows, an occurrence ending at the end of the
// file is not found).
//
// Input: op, filler byte, filler length (2 bytes), window, pattern length,
// pattern, content. The file is the filler followed by the content, so that
// patterns and lines reach across search windows.
#include "archive/archive.h"
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what, long a, long b) {
    std::fprintf(stderr, "lines_fuzz: %s (%ld vs %ld)\n", what, a, b);
    std::abort();
}

long position(int fd) { return static_cast<long>(lseek(fd, 0, SEEK_CUR)); }

// The line at p as ReadLine takes it through a window of size bytes:
// {length, bytes consumed}, or {0, 0} when the window holds no line end.
std::pair<long, long> model_line(const std::string &f, long p, int size) {
    long n = std::min<long>(size, static_cast<long>(f.size()) - p);
    if (n < 0) n = 0;
    long limit = n;
    for (long i = 0; i < n; ++i)
        if (f[p + i] == '\0') {
            limit = i;
            break;
        }
    for (long i = 0; i + 1 < limit; ++i)
        if (f[p + i] == '\r' && f[p + i + 1] == '\n') return {i, i + 2};
    for (long i = 0; i < limit; ++i)
        if (f[p + i] == '\n') return {i, i + 1};
    return {0, 0};
}

void check_lines(int fd, const std::string &f, int size) {
    std::vector<char> buffer(static_cast<size_t>(size));  // exactly the window, so ASan sees overruns
    lseek(fd, 0, SEEK_SET);
    for (int round = 0; round < 64; ++round) {
        long p = position(fd);
        auto [length, used] = model_line(f, p, size);
        int r = ReadLine(fd, buffer.data(), size);
        if (r != length) fail("ReadLine length", r, length);
        if (position(fd) != p + used) fail("ReadLine position", position(fd), p + used);
        if (used > 0) {
            if (buffer[length] != '\0' || std::memcmp(buffer.data(), f.data() + p, length) != 0)
                fail("ReadLine text", r, length);
        }
        if (used == 0) break;  // no line end: the position stays, so would every further call
    }
}

void check_long(int fd, const std::string &f) {
    lseek(fd, 0, SEEK_SET);
    auto [length, used] = model_line(f, 0, 80);
    int32_t v = ReadLong(fd);
    if (position(fd) != used) fail("ReadLong position", position(fd), used);
    if (v == INT32_MIN) fail("ReadLong gives INT32_MIN", v, 0);
    if (length == 0 && v != 0) fail("ReadLong without a line", v, 0);
    // A line of up to nine digits is its own value.
    if (length > 0 && length <= 9) {
        long expect = 0;
        bool digits = true;
        for (long i = 0; i < length; ++i) {
            if (f[i] < '0' || f[i] > '9') digits = false;
            expect = expect * 10 + (f[i] - '0');
        }
        if (digits && v != expect) fail("ReadLong value", v, expect);
    }
}

void check_find(int fd, const std::string &f, long start, const std::string &pattern) {
    const long l = static_cast<long>(pattern.size());
    long expect = -1;
    for (long i = start; i + l < static_cast<long>(f.size()); ++i)
        if (std::memcmp(f.data() + i, pattern.data(), l) == 0) {
            expect = i;
            break;
        }
    lseek(fd, start, SEEK_SET);
    int32_t r = FindBytesInFile(fd, pattern.data(), static_cast<int>(l));
    if (r != expect) fail("FindBytesInFile result", r, expect);
    if (r >= 0 && position(fd) != r + l) fail("FindBytesInFile position", position(fd), r + l);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kvxfuzz::MemFile file;
    if (size < 6) return 0;
    const int op = data[0] % 3;
    const char filler = static_cast<char>(data[1]);
    const size_t filler_length = (data[2] | data[3] << 8) * 2u;  // up to 131,070: several search windows
    const int window_choice = data[4];
    size_t pattern_length = data[5];
    data += 6;
    size -= 6;
    if (pattern_length > size) pattern_length = size;
    const std::string pattern(reinterpret_cast<const char *>(data), pattern_length);
    std::string f(filler_length, filler);
    f.append(reinterpret_cast<const char *>(data) + pattern_length, size - pattern_length);
    file.set(f);

    switch (op) {
    case 0: {
        // The reader's windows first, then any small one.
        static const int kWindows[] = {256, 1024, 80, 2, 1};
        int window = window_choice < 5 ? kWindows[window_choice] : window_choice - 4;
        check_lines(file.fd(), f, window);
        break;
    }
    case 1:
        check_long(file.fd(), f);
        break;
    case 2:
        if (pattern.empty()) break;
        check_find(file.fd(), f, window_choice * 517 % (static_cast<long>(f.size()) + 1), pattern);
        break;
    }
    return 0;
}
