// Writes the seed corpus of every fuzz target into DIR/<target>/, the
// archives by the archive writer, so that the fuzzer starts from inputs
// that reach deep into the reader.
#include "archive/writer.h"
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// Set from argv[1] before any seed is written.
std::string root;

void seed(const std::string &target, const std::string &bytes) {
    // The counter is shared by every target, so seed files are numbered in call order across the
    // whole run.
    static int n = 0;
    const std::string dir = root + "/" + target;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/seed-" + std::to_string(++n);
    FILE *f = std::fopen(path.c_str(), "wb");
    // Any open, write or close failure ends the run with status 1.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// Flag 1 goes with every seed produced by file_to_plain, flag 0 with the writer's own bytes.
std::string with_flag(char flag, const std::string &s) { return std::string(1, flag) + s; }

// The members cover CRLF lines with __DATA__, a nested module path, a 300-byte binary, one member
// never enciphered whatever encrypt says, and an empty one.
kvx::ArchiveWriter sample(kvx::Layout layout, bool encrypt) {
    kvx::ArchiveWriter w(layout);
    w.set_exec_command("-w main.pl arg1");
    w.add_member("main.pl", "use Foo::Bar;\r\nprint qq(hi\\n);\r\n__DATA__\r\nx\r", encrypt);
    w.add_member("Foo/Bar.pm", "package Foo::Bar;\n1;\n", encrypt);
    w.add_member("DLL/auto/Foo/Foo.so", std::string(300, '\x7f'), encrypt);
    w.add_member("Tk/folder.xbm", "#define x_width 1\n", false);
    w.add_member("BUNDLE/data/a.cfg", "", encrypt);
    w.add_member("KVXDLL/skip.so", "zz", encrypt);
    if (layout == kvx::Layout::Version6) w.add_record("kvx_other", "value with spaces");
    return w;
}

// The program file: a small stand-in executable and the archive.
std::string program(const kvx::ArchiveWriter &w) {
    const std::string exe(300, 'E');
    // The archive is given the 300-byte stub length as its offset within the file.
    return exe + w.archive_bytes(static_cast<int64_t>(exe.size()));
}

void archive_seeds() {
    // Each pass writes three seeds (version 6 as written, version 6 made plain, legacy), so nine
    // archive seeds in all with the three below.
    for (bool enc : {true, false}) {
        const std::string v6 = program(sample(kvx::Layout::Version6, enc));
        seed("archive", with_flag(0, v6));
        seed("archive", with_flag(1, kvxfuzz::file_to_plain(v6)));
        seed("archive", with_flag(0, program(sample(kvx::Layout::Legacy, enc))));
    }
    kvx::ArchiveWriter empty;
    empty.set_exec_command("main.pl");
    seed("archive", with_flag(1, kvxfuzz::file_to_plain(program(empty))));
    kvx::ArchiveWriter legacy_empty(kvx::Layout::Legacy);
    legacy_empty.set_exec_command("main.pl");
    seed("archive", with_flag(0, program(legacy_empty)));
    seed("archive", with_flag(0, std::string(300, 'E')));  // no archive at all
}

void line_seeds() {
    // op, filler byte, filler length/2 (2 bytes), window, pattern length, pattern, content
    auto lines = [](char op, char window, const std::string &pattern, const std::string &content,
                    unsigned half_filler = 0, char filler = 'E') {
        // The half filler length is stored low byte first; lines_fuzz doubles it, and the pattern
        // length fits one byte.
        std::string s{op, filler, static_cast<char>(half_filler & 0xff), static_cast<char>(half_filler >> 8),
                      window, static_cast<char>(pattern.size())};
        return s + pattern + content;
    };
    // Window index 0 selects the 256-byte window, 2 selects 80, and 9 gives 9 - 4 = 5 bytes.
    seed("lines", lines(0, 0, "", "abc\r\ndef\nghi\r\n\r\nlast"));
    seed("lines", lines(0, 2, "", "abc\ndef\r\n\0\r\n" + std::string(100, 'x') + "\r\n"));
    seed("lines", lines(0, 9, "", "a\rb\n\n\r\r\n"));
    seed("lines", lines(1, 0, "", "  -42\r\n"));
    seed("lines", lines(1, 0, "", "2147483648\r\n"));
    // Ninety digits with no line end inside the 80-byte window model as no line, so ReadLong must
    // return 0 and leave the position at 0.
    seed("lines", lines(1, 0, "", std::string(90, '7') + "\r\n"));
    // The signature is 22 bytes; the filler is 2 * 25591 = 51182 bytes, so the first copy spans
    // offsets 51182 to 51203.
    const std::string signature = std::string("dbload 1.0") + " signature\r\n";
    // Ends 5 bytes past the first window, then one at the file's very end.
    seed("lines", lines(2, 0, signature, signature + "tail", (51200 - 17) / 2));
    seed("lines", lines(2, 0, signature, "x" + signature));
    // The start is 3 * 517 % 9 = 3; the only "ab" from there ends at the file's end, so the
    // expected result is -1.
    seed("lines", lines(2, 3, "ab", "xxabxxab"));
}

void option_seeds() {
    auto args = [](char size, const std::vector<std::string> &v) {
        std::string s(1, size);
        // Arguments are joined by single NUL bytes with none after the last; a leading 0 byte
        // means a 1024-byte override buffer.
        for (size_t i = 0; i < v.size(); ++i) s += (i ? std::string(1, '\0') : "") + v[i];
        return s;
    };
    seed("options", args(0, {"prog", "-kvx_debug=find arch", "script.pl", "-kvx_debug", "a"}));
    // The 23-character path does not fit 8 bytes, the refused case the options target stops at.
    seed("options", args(8, {"prog", "-kvx_exe=/very/long/path/to/prog", "-kvx_exe=", "-kvx_test"}));
    // Unknown "-kvx_" names are dropped, "-kvx_debugging" and "-kvx_testx" still set their
    // switches, and "--" is kept while "-kvx_x" after it is dropped.
    seed("options", args(0, {"prog", "-kvx_", "-kvx_exe", "-kvx_debugging", "-kvx_testx", "--", "-kvx_x"}));
}

void exe_seeds() {
    auto input = [](char flags, const std::string &argv0, const std::string &path) {
        return std::string(1, flags) + argv0 + std::string(1, '\0') + path;
    };
    seed("exe_location", input(0, "app", "/usr/bin:/bin"));
    // Covers empty entries, ';' separators, a nonexistent directory, the relative "bin" holding
    // the fuzzer's bin/tool, and an explicit ".".
    seed("exe_location", input(0, "tool", "::bin;/nonexistent;."));
    seed("exe_location", input(0, "sh", "/usr/bin"));
    seed("exe_location", input(1, "app", ""));
    seed("exe_location", input(0, "./app", ""));
    seed("exe_location", input(0, "././sub/app", ""));
    seed("exe_location", input(0, "sub\\app", ""));
    seed("exe_location", input(0, "\\abs", ""));
    seed("exe_location", input(0, "", "/usr/bin"));
}

void prefix_seeds() {
    for (const char *s : {"KESTRAVO_STORAGE/Foo/Bar.pm", "KESTRAVO_STORAGE/KESTRAVO_STORAGE/Foo.pm",
                          "/opt/app/KESTRAVO_STORAGE/Foo.pm", "KESTRAVO_STORAGEFoo.pm",
                          "x/KESTRAVO_STORAGE/a/KESTRAVO_STORAGE/KESTRAVO_STORAGE/b", "/usr/lib/x.pm"})
        seed("storage_prefix", s);
}

void stream_seeds() {
    // flags, member length (2 bytes), member, operations
    auto stream = [](char flags, const std::string &member, const std::string &ops) {
        // The member length is stored low byte first.
        return std::string{flags, static_cast<char>(member.size() & 0xff), static_cast<char>(member.size() >> 8)} +
               member + ops;
    };
    const std::string text = "a\r\nb\r\n__DATA__\r\n\rdata\r";
    // getc, eof, read 8, ungetc 'Z', seek(-2, end), getc, error, close
    const std::string ops{0, 1, 2, 2, 3, 'Z', 4, static_cast<char>(-2), 2, 0, 5, 0, 0, 0, 0, 0, 1, 6};
    // Flags 0, 3, 6, 9, 12 and 15 give six seeds that between them open through each of the four
    // names.
    for (char flags = 0; flags < 16; flags += 3) seed("script_stream", stream(flags, text, ops));
    seed("script_stream", stream(0, "", ops));
    // A member of only CRs models as empty, so the stream length must be 0.
    seed("script_stream", stream(2, "\r\r\r", ops));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    root = argv[1];
    mkdir(root.c_str(), 0755);
    try {
        archive_seeds();
        line_seeds();
        option_seeds();
        exe_seeds();
        prefix_seeds();
        stream_seeds();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_corpus: %s\n", e.what());
        return 1;
    }
    return 0;
}
