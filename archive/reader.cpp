// The reader of the archive appended to the program's own file: version-6
// layout (enciphered table of contents and trailer at the end) and the legacy
// layout (signature line, header lines, then name/size/data entries).
#include "archive/archive.h"
#include "archive/format.h"
#include "hostfs/exe_location.h"
#include "launcher/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fmt = kvx::format;

extern "C" {
ArchiveHandle *arch = nullptr;
}

namespace {

// Members extracted to disk pass through a buffer of this size.
constexpr int32_t kExtractChunk = 64 * 1024;

// Written by every kvxar_findnextfile call; shared by the whole process.
char entry_name[fmt::kEntryNameBuffer];

bool category_on(const char *word) {
    return std::strstr(kvx_debug_str, word) != nullptr;
}

// Reads until count bytes have come, the file ends or an error occurs.
// Returns the bytes delivered, or -1 when an error comes before any byte.
long read_full(int fd, void *buf, long count) {
    long done = 0;
    auto *p = static_cast<char *>(buf);
    while (done < count) {
        ssize_t n = ::read(fd, p + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? done : -1;
        }
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool write_full(int fd, const void *buf, long count) {
    auto *p = static_cast<const char *>(buf);
    while (count > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(count));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= n;
    }
    return true;
}

// First occurrence of the NUL-terminated needle in [begin, end), or null.
const char *find_in(const char *begin, const char *end, const char *needle) {
    size_t n = std::strlen(needle);
    if (static_cast<size_t>(end - begin) < n) return nullptr;
    const void *p = memmem(begin, static_cast<size_t>(end - begin), needle, n);
    return static_cast<const char *>(p);
}

// A decimal number at p (before end), as the reader of a TOC field takes it:
// digits up to the first other byte. Sets *ok when at least one digit came
// and the value fits 31 bits.
int64_t parse_decimal(const char *p, const char *end, bool *ok, const char **stop) {
    int64_t v = 0;
    bool any = false, fits = true;
    while (p < end && *p >= '0' && *p <= '9') {
        any = true;
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) {
            fits = false;
            v = INT32_MAX;
        }
        ++p;
    }
    if (ok) *ok = any && fits;
    if (stop) *stop = p;
    return v;
}

// One TOC line [begin, end) taken apart as the walk takes it.
struct TocLine {
    const char *name = nullptr;  // byte 5 of the line
    long name_length = 0;
    int32_t size = 0;
    int enc = 0;
};

// Splits a TOC line. Lines from a checked TOC always succeed; the checks
// keep even an unchecked line inside its bounds.
TocLine split_line(const char *begin, const char *end) {
    TocLine t;
    const char *name = begin + fmt::kTagLength < end ? begin + fmt::kTagLength : end;
    const char *name_end = find_in(name, end, fmt::kNameEnd);
    if (!name_end) name_end = end;
    t.name = name;
    t.name_length = name_end - name;
    if (const char *s = find_in(begin, end, fmt::kSizeField)) {
        bool ok;
        t.size = static_cast<int32_t>(parse_decimal(s + 5, end, &ok, nullptr));
    }
    if (const char *e = find_in(begin, end, fmt::kEncField)) {
        bool ok;
        t.enc = static_cast<int>(parse_decimal(e + 4, end, &ok, nullptr));
    }
    return t;
}

const char *line_end(const char *p, const char *end) {
    const void *lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    return lf ? static_cast<const char *>(lf) : end;
}

void set_err(char *err, int errsize, const char *format, ...) __attribute__((format(printf, 3, 4)));
void set_err(char *err, int errsize, const char *format, ...) {
    if (!err || errsize <= 0) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(err, static_cast<size_t>(errsize), format, ap);
    va_end(ap);
}

// Names in messages: at most 60 bytes, so that a damaged line stays readable.
std::string shown(const char *p, long n) {
    if (n > 60) return std::string(p, 60) + "...";
    return std::string(p, static_cast<size_t>(n));
}

// Checks the deciphered TOC of T bytes whose data region ends at toc_start.
// Returns false with err filled on the first fault.
bool check_toc(const char *toc, int32_t t, int64_t toc_start, char *err, int errsize) {
    const char *end = toc + t;
    int64_t offset = 0;
    int line = 0;
    for (const char *p = toc; p < end;) {
        const char *le = line_end(p, end);
        ++line;
        // Names are C strings from here on: a NUL would cut one short and
        // make it another member's name (or a safe one of a bad one).
        if (std::memchr(p, '\0', static_cast<size_t>(le - p))) {
            set_err(err, errsize, "line %d of the table of contents holds a NUL byte", line);
            return false;
        }
        const char *name_end = find_in(p, le, fmt::kNameEnd);
        if (!name_end || name_end - p < fmt::kTagLength) {
            set_err(err, errsize, "line %d of the table of contents has no name and \";SIZE=\" (%s)",
                    line, shown(p, le - p).c_str());
            return false;
        }
        const char *name = p + fmt::kTagLength;
        std::string what = shown(name, name_end - name);
        if (name_end - name > fmt::kMaxNameLength) {
            set_err(err, errsize, "name of %ld bytes on line %d is longer than %d bytes (%s)",
                    static_cast<long>(name_end - name), line, fmt::kMaxNameLength, what.c_str());
            return false;
        }
        // The size is the number after the line's first "SIZE=", as the walk
        // reads it.
        const char *s = find_in(p, le, fmt::kSizeField) + 5;
        bool ok;
        const char *stop;
        int64_t size = parse_decimal(s, le, &ok, &stop);
        if (!ok || (stop < le && *stop != ';')) {
            set_err(err, errsize, "size of %s on line %d is not a decimal number from 0 to %d",
                    what.c_str(), line, INT32_MAX);
            return false;
        }
        if (offset + size > INT32_MAX) {
            set_err(err, errsize, "data offsets overflow 32 bits at %s on line %d", what.c_str(), line);
            return false;
        }
        if (offset + size > toc_start) {
            set_err(err, errsize,
                    "data of %s on line %d (offset %lld, %lld bytes) runs past the table of contents at %lld",
                    what.c_str(), line, static_cast<long long>(offset), static_cast<long long>(size),
                    static_cast<long long>(toc_start));
            return false;
        }
        offset += size;
        p = le < end ? le + 1 : end;
    }
    return true;
}

// NoEnd: a full window without a line end, or a NUL byte in front of it.
enum class LineResult { Line, Empty, End, NoEnd, Failed };

// ReadLine, telling apart the cases that it folds into 0: a line longer than
// the window (window full, no line end) from an empty line or the file's end.
LineResult read_line_checked(int fd, char *buffer, int size, int *length) {
    *length = 0;
    if (size <= 0) return LineResult::Failed;
    off_t p = ::lseek(fd, 0, SEEK_CUR);
    long n = read_full(fd, buffer, size);
    if (n < 0) {
        if (p >= 0) ::lseek(fd, p, SEEK_SET);
        return LineResult::Failed;
    }
    const void *nul = std::memchr(buffer, '\0', static_cast<size_t>(n));
    long limit = nul ? static_cast<const char *>(nul) - buffer : n;
    long k = -1, skip = 0;
    for (long i = 0; i + 1 < limit; ++i) {
        if (buffer[i] == '\r' && buffer[i + 1] == '\n') {
            k = i;
            skip = 2;
            break;
        }
    }
    if (k < 0) {
        if (const void *lf = std::memchr(buffer, '\n', static_cast<size_t>(limit))) {
            k = static_cast<const char *>(lf) - buffer;
            skip = 1;
        }
    }
    if (k < 0) {
        ::lseek(fd, p, SEEK_SET);
        if (n == 0) return LineResult::End;
        // A full window without a line end (or a NUL in front of it) holds a
        // line that does not fit; a shorter one is the file's last bytes.
        return (n == size || nul) ? LineResult::NoEnd : LineResult::End;
    }
    buffer[k] = '\0';
    ::lseek(fd, p + k + skip, SEEK_SET);
    *length = static_cast<int>(k);
    return k == 0 ? LineResult::Empty : LineResult::Line;
}

// Reads a legacy header line into a fresh copy; one that cannot be read is
// stored empty.
char *read_header(int fd, int number, char *err, int errsize, bool *damaged) {
    char buf[fmt::kHeaderWindow];
    buf[0] = '\0';
    int length;
    LineResult r = read_line_checked(fd, buf, sizeof buf, &length);
    if (r == LineResult::NoEnd) {
        set_err(err, errsize, "header line %d has no line end within %d bytes", number, fmt::kHeaderWindow);
        *damaged = true;
    }
    if (r != LineResult::Line) buf[0] = '\0';
    return strdup(buf);
}

int32_t parse_long(const char *s) {
    while (*s == ' ' || *s == '\t') ++s;
    bool negative = false;
    if (*s == '-' || *s == '+') negative = *s++ == '-';
    bool ok;
    int64_t v = parse_decimal(s, s + std::strlen(s), &ok, nullptr);
    return static_cast<int32_t>(negative ? -v : v);  // |v| <= INT32_MAX
}

// Walks every legacy entry once, as kvxar_findnextfile will, and checks that
// name and size lines fit their windows and offsets stay inside 32 bits.
bool check_legacy_entries(int fd, char *err, int errsize) {
    char name[fmt::kNameWindow];
    char size_line[fmt::kSizeWindow];
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    const off_t file_length = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, here, SEEK_SET);
    for (;;) {
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        int length;
        LineResult r = read_line_checked(fd, name, sizeof name, &length);
        if (r == LineResult::NoEnd) {
            set_err(err, errsize, "entry name line at offset %lld has no line end within %d bytes",
                    static_cast<long long>(at), fmt::kNameWindow);
            return false;
        }
        if (r != LineResult::Line) return true;  // the end of the walk
        std::string what = shown(name, length);
        r = read_line_checked(fd, size_line, sizeof size_line, &length);
        if (r == LineResult::NoEnd) {
            set_err(err, errsize, "size line of %s has no line end within %d bytes", what.c_str(),
                    fmt::kSizeWindow);
            return false;
        }
        int64_t size = r == LineResult::Line ? parse_long(size_line) : 0;
        if (size < 0) size = -size;
        off_t data = ::lseek(fd, 0, SEEK_CUR);
        // A cut file would otherwise be served short: members read into
        // memory padded, files extracted part-written, without a word.
        if (data >= 0 && data + size > file_length) {
            set_err(err, errsize, "data of %s (offset %lld, %lld bytes) runs past the end of the file at %lld",
                    what.c_str(), static_cast<long long>(data), static_cast<long long>(size),
                    static_cast<long long>(file_length));
            return false;
        }
        if (data < 0 || data + size > INT32_MAX) {
            set_err(err, errsize, "data offsets overflow 32 bits at %s", what.c_str());
            return false;
        }
        ::lseek(fd, static_cast<off_t>(data + size), SEEK_SET);
    }
}

void release(ArchiveHandle *h) {
    if (h->fd >= 0) ::close(h->fd);
    std::free(h->toc);
    std::free(h->header1);
    std::free(h->header2);
    std::free(h->exec_command);
    std::free(h);
}

// Version 6, after the trailer test passed: reads, deciphers and checks the TOC.
bool open_version6(ArchiveHandle *h, const char *trailer, int64_t file_length, char *err, int errsize) {
    h->version = 6;
    const char *size_field = std::strstr(trailer, fmt::kSizeField);
    bool ok = false;
    int64_t t = 0;
    if (size_field) t = parse_decimal(size_field + 5, size_field + std::strlen(size_field), &ok, nullptr);
    if (!ok) {
        set_err(err, errsize, "the trailer gives no table of contents size");
        return false;
    }
    if (file_length > fmt::kMaxFileSize) {
        set_err(err, errsize, "the file has %lld bytes; an archive must be shorter than 2 GiB",
                static_cast<long long>(file_length));
        return false;
    }
    int64_t in_front = file_length - fmt::kTrailerLength;
    if (t > in_front) {
        set_err(err, errsize, "table of contents of %lld bytes is larger than the %lld bytes in front of the trailer",
                static_cast<long long>(t), static_cast<long long>(in_front));
        return false;
    }
    int64_t toc_start = in_front - t;
    h->toc_length = static_cast<int32_t>(t);
    h->toc = kvxar_extract2buff(h, static_cast<int32_t>(toc_start), h->toc_length, 0);
    if (!h->toc) {
        set_err(err, errsize, "no memory for a table of contents of %lld bytes", static_cast<long long>(t));
        return false;
    }
    myencrypt(reinterpret_cast<unsigned char *>(h->toc), h->toc_length);
    h->toc_cursor = h->toc;
    return check_toc(h->toc, h->toc_length, toc_start, err, errsize);
}

// Legacy layout: finds the signature and reads the three header lines.
// Returns false with err empty when there is no signature.
bool open_legacy(ArchiveHandle *h, char *err, int errsize) {
    h->version = 0;
    ::lseek(h->fd, 0, SEEK_SET);
    const std::string signature = fmt::legacy_signature();
    if (FindBytesInFile(h->fd, signature.data(), static_cast<int>(signature.size())) < 0) return false;
    bool damaged = false;
    h->header1 = read_header(h->fd, 1, err, errsize, &damaged);
    if (!damaged) h->header2 = read_header(h->fd, 2, err, errsize, &damaged);
    if (!damaged) h->exec_command = read_header(h->fd, 3, err, errsize, &damaged);
    if (damaged) return false;
    off_t first = ::lseek(h->fd, 0, SEEK_CUR);
    if (first > INT32_MAX) {
        set_err(err, errsize, "the first entry lies beyond 2 GiB");
        return false;
    }
    h->legacy_first = static_cast<int32_t>(first);
    if (!check_legacy_entries(h->fd, err, errsize)) return false;
    ::lseek(h->fd, first, SEEK_SET);
    return true;
}

} // namespace

extern "C" {

ArchiveHandle *kvxar_open_checked(const char *path, char *err, int errsize) {
    if (err && errsize > 0) err[0] = '\0';
    auto *h = static_cast<ArchiveHandle *>(std::calloc(1, sizeof(ArchiveHandle)));
    if (!h) return nullptr;
    if (category_on("arch")) std::puts("DBG: kvxar_open");
    h->fd = ::open(path, O_RDONLY);
    if (h->fd < 0) {
        myprintf("Error: Can't open archive file %s, errno=%d\n", path, errno);
        std::free(h);
        return nullptr;
    }
    kvxar_seek_to_end_of_archive(h);
    off_t file_length = ::lseek(h->fd, 0, SEEK_END);

    char trailer[fmt::kTrailerLength + 1];
    bool found = false;
    if (file_length >= fmt::kTrailerLength && ::lseek(h->fd, -fmt::kTrailerLength, SEEK_END) >= 0 &&
        read_full(h->fd, trailer, fmt::kTrailerLength) == fmt::kTrailerLength) {
        myencrypt(reinterpret_cast<unsigned char *>(trailer), fmt::kTrailerLength);
        trailer[fmt::kTrailerLength] = '\0';  // the text ends inside the 256 bytes
        if (std::strncmp(trailer, fmt::kTocPrefix, sizeof fmt::kTocPrefix - 1) == 0)
            found = open_version6(h, trailer, file_length, err, errsize);
        else
            found = open_legacy(h, err, errsize);
    }
    if (!found) {
        release(h);
        return nullptr;
    }
    return h;
}

ArchiveHandle *kvxar_open(const char *path) {
    char err[512];
    ArchiveHandle *h = kvxar_open_checked(path, err, sizeof err);
    if (!h && err[0]) {
        myprintf("ERROR: Damaged archive in %s: %s\n", path, err);
        std::exit(1);
    }
    return h;
}

void kvxar_close(ArchiveHandle *h) {
    if (!h) return;
    release(h);
    if (category_on("arch")) std::puts("DBG: kvxar_close");
}

int kvxar_seek_to_end_of_archive(ArchiveHandle *h) {
    ::lseek(h->fd, 0, SEEK_END);
    return 0;
}

char *kvxar_get_record(ArchiveHandle *h, const char *name) {
    if (h->version != 6) {
        return std::strcmp(name, fmt::kExecCommandRecord) == 0 ? h->exec_command : nullptr;
    }
    const char *end = h->toc + h->toc_length;
    for (h->toc_cursor = h->toc; h->toc_cursor < end;) {
        const char *p = h->toc_cursor;
        const char *le = line_end(p, end);
        h->toc_cursor = le < end ? const_cast<char *>(le) + 1 : const_cast<char *>(end);
        const char *at = find_in(p, le, name);
        if (at != p + fmt::kTagLength) continue;
        // A matching line without a value is no record: it is passed over.
        const char *value = find_in(p, le, fmt::kValueField);
        if (!value) continue;
        value += 6;
        return strndup(value, static_cast<size_t>(le - value));
    }
    return nullptr;
}

void kvxar_findfirst(ArchiveHandle *h) {
    if (h->version == 6) {
        h->toc_cursor = h->toc;
        h->data_offset = 0;
    } else {
        // Rewinding the legacy walk lets every lookup see every entry, not
        // only the first walk of the process.
        ::lseek(h->fd, h->legacy_first, SEEK_SET);
    }
}

char *kvxar_findnextfile(ArchiveHandle *h, int32_t *offset_out, int32_t *size_out, int *enc_out) {
    int32_t offset, size;
    int enc;
    if (h->version == 6) {
        const char *end = h->toc + h->toc_length;
        if (!h->toc_cursor || h->toc_cursor >= end) return nullptr;
        const char *p = h->toc_cursor;
        const char *le = line_end(p, end);
        h->toc_cursor = le < end ? const_cast<char *>(le) + 1 : const_cast<char *>(end);
        TocLine t = split_line(p, le);
        long n = t.name_length < fmt::kMaxNameLength ? t.name_length : fmt::kMaxNameLength;
        std::memcpy(entry_name, t.name, static_cast<size_t>(n));
        entry_name[n] = '\0';
        offset = h->data_offset;
        size = t.size;
        enc = t.enc;
        h->data_offset = static_cast<int32_t>(static_cast<int64_t>(h->data_offset) + size);
        if (category_on("find"))
            std::printf("DBG: FIND %08ld filename=%s size=%ld enc=%d\n", static_cast<long>(offset), entry_name,
                        static_cast<long>(size), enc);
    } else {
        if (ReadLine(h->fd, entry_name, sizeof entry_name) <= 0) return nullptr;
        int32_t n = ReadLong(h->fd);
        enc = n < 0 ? 1 : 0;
        size = n < 0 ? -n : n;  // ReadLong never gives INT32_MIN
        off_t at = ::lseek(h->fd, 0, SEEK_CUR);
        offset = static_cast<int32_t>(at);
        ::lseek(h->fd, at + size, SEEK_SET);
    }
    if (offset_out) *offset_out = offset;
    if (size_out) *size_out = size;
    if (enc_out) *enc_out = enc;
    return entry_name;
}

char *kvxar_extract2buff(ArchiveHandle *h, int32_t offset, int32_t size, int decipher) {
    if (size < 0) return nullptr;
    auto *buf = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!buf) return nullptr;
    long got = -1;
    if (::lseek(h->fd, offset, SEEK_SET) >= 0) got = read_full(h->fd, buf, size);
    // The bytes after a short read, and the one past the end, are zeros
    // (only those: clearing the whole buffer first would touch it twice).
    const long filled = got > 0 ? got : 0;
    std::memset(buf + filled, 0, static_cast<size_t>(size - filled) + 1);
    if (got < size)
        std::printf("KVX: IO error 1 pos=%ld(%08lx), size=%ld\n", static_cast<long>(offset),
                    static_cast<unsigned long>(static_cast<uint32_t>(offset)), static_cast<long>(size));
    if (decipher) myencrypt(reinterpret_cast<unsigned char *>(buf), size);
    return buf;
}

int kvxar_extract_file(ArchiveHandle *h, const char *dir, const char *name, int32_t offset, int32_t size,
                       int decipher) {
    static int hint_printed = 0;
    std::string path = std::string(dir) + "/" + name;
    // A path that does not fit the reader's 1,024-byte buffer cannot be made;
    // it is reported like any other file that cannot be created.
    const bool fits = path.size() <= 1023;
    if (fits && FileExists(path.c_str())) return 0;
    if (size < 0) return -1;

    // The member goes through a small buffer that stays in the cache while
    // it is deciphered and written. Cipher units are still blocks of
    // kExtractBlock bytes: the keystream of a unit carries on from chunk to
    // chunk and starts afresh at each block boundary.
    int32_t chunk = size < kExtractChunk ? size : kExtractChunk;
    auto *buf = static_cast<unsigned char *>(std::malloc(chunk > 0 ? chunk : 1));
    if (!buf) return -1;
    ::lseek(h->fd, offset, SEEK_SET);
    int out = fits ? ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0777) : -1;
    if (out < 0) {
        if (fits && FileExists(path.c_str())) {
            // Made meanwhile by another process: step over the member's data.
            ::lseek(h->fd, static_cast<off_t>(offset) + size, SEEK_SET);
            std::free(buf);
            return size == 0 ? 0 : -2;
        }
        myprintf("ERROR: Can't create %s\n", path.c_str());
        if (std::getenv("SERVER_SOFTWARE") && !hint_printed) {
            hint_printed = 1;
            myprintf("<br>Try building your application with a -tiny option\n");
        }
        std::exit(1);
    }
    unsigned char state[258];
    bool ciphered = false;
    int32_t done = 0;
    while (done < size) {
        const int32_t in_block = done % fmt::kExtractBlock;
        if (in_block == 0) ciphered = decipher && kvx_cipher_unit_start(state);
        int32_t want = size - done;
        if (want > chunk) want = chunk;
        if (want > fmt::kExtractBlock - in_block) want = fmt::kExtractBlock - in_block;
        long got = read_full(h->fd, buf, want);
        if (got <= 0) break;
        if (ciphered) rc4(buf, static_cast<int>(got), state);
        if (!write_full(out, buf, got)) {
            myprintf("ERROR: Can't write to %s\n", path.c_str());
            break;
        }
        done += static_cast<int32_t>(got);
    }
    ::close(out);
    std::free(buf);
    return done == size ? 0 : -2;
}

int32_t FindBytesInFile(int fd, const void *data, int length) {
    if (length <= 0) return -1;
    off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) return -1;
    auto *window = static_cast<unsigned char *>(std::malloc(fmt::kSearchWindow));
    if (!window) return -1;
    for (;;) {
        ::lseek(fd, start, SEEK_SET);
        long n = read_full(fd, window, fmt::kSearchWindow);
        if (n <= length) break;
        // The last index, n - length, is not tested: an occurrence that ends
        // exactly at the end of the file is never found. So the search runs
        // over the first n - 1 bytes (memmem, not a compare at every index:
        // a stand-alone start searches the whole executable).
        if (const void *hit = memmem(window, static_cast<size_t>(n - 1), data, static_cast<size_t>(length))) {
            off_t result = start + (static_cast<const unsigned char *>(hit) - window);
            ::lseek(fd, result + length, SEEK_SET);
            std::free(window);
            return result > INT32_MAX ? -1 : static_cast<int32_t>(result);
        }
        if (n < fmt::kSearchWindow) break;
        start += fmt::kSearchWindow - fmt::kWindowOverlap;
    }
    std::free(window);
    return -1;
}

int ReadLine(int fd, char *buffer, int size) {
    int length;
    LineResult r = read_line_checked(fd, buffer, size, &length);
    return r == LineResult::Failed ? -1 : length;
}

int32_t ReadLong(int fd) {
    char line[fmt::kSizeWindow];
    if (ReadLine(fd, line, sizeof line) <= 0) return 0;
    return parse_long(line);
}

} // extern "C"
