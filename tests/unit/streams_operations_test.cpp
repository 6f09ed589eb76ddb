// Reading, pushing back, seeking and closing script streams.
#include "launcher/vorla.h"
#include "streams/script_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a stream by hand with both tags and its own copy of the bytes. The extra byte keeps the
// allocation non-empty for an empty stream.
ScriptStream *make_stream(const std::string &bytes) {
    auto *s = static_cast<ScriptStream *>(std::malloc(sizeof(ScriptStream)));
    s->head_tag = KVX_STREAM_HEAD_TAG;
    s->data = static_cast<unsigned char *>(std::malloc(bytes.size() + 1));
    std::memcpy(s->data, bytes.data(), bytes.size());
    s->length = static_cast<int>(bytes.size());
    s->position = 0;
    s->spare = 123456;
    s->tail_tag = KVX_STREAM_TAIL_TAG;
    return s;
}

void destroy_stream(ScriptStream *s) {
    std::free(s->data);
    std::free(s);
}

class StreamOperations : public ::testing::Test {
protected:
    // 0 selects archive mode for every test here. TearDown restores 1 so later tests see
    // stand-alone mode.
    void SetUp() override { standalone = 0; }
    void TearDown() override { standalone = 1; }
};

enum class Op { Getc, Ungetc, Read, Seek, Eof };

struct Step {
    Op op;
    int a;           // ungetc: byte; read: count; seek: offset
    int b;           // seek: whence
    int result;      // expected result
    int position;    // expected position afterwards
    const char *got; // read: the bytes expected in the buffer
};

struct Scenario {
    const char *name;
    std::vector<Step> steps;
};

// Each scenario starts from a fresh stream over "0123456789" and checks the result and position
// after every step. Seek whence 0 counts from the start and 1 from the current place. Whence 2
// counts back from the end: offset 3 gives 10-3=7. The whence 7 row, with offset 0, lands at 10.
// Results are clamped to 0..10 without wrapping, for example INT_MAX from the current place gives
// 10.
TEST_F(StreamOperations, ScenariosOverTenBytes) {
    const std::vector<Scenario> scenarios = {
        {"getc walks the bytes, then reports the end for good",
         {{Op::Getc, 0, 0, '0', 1, nullptr},
          {Op::Seek, 9, 0, 9, 9, nullptr},
          {Op::Getc, 0, 0, '9', 10, nullptr},
          {Op::Eof, 0, 0, 1, 10, nullptr},
          {Op::Getc, 0, 0, -1, 10, nullptr},
          {Op::Getc, 0, 0, -1, 10, nullptr},
          {Op::Read, 5, 0, 0, 10, ""}}},
        {"ungetc at position 0 changes nothing",
         {{Op::Ungetc, 'x', 0, 'x', 0, nullptr},
          {Op::Eof, 0, 0, 0, 0, nullptr},
          {Op::Getc, 0, 0, '0', 1, nullptr}}},
        {"ungetc of another byte replaces the byte read",
         {{Op::Getc, 0, 0, '0', 1, nullptr},
          {Op::Getc, 0, 0, '1', 2, nullptr},
          {Op::Ungetc, 'Z', 0, 'Z', 1, nullptr},
          {Op::Getc, 0, 0, 'Z', 2, nullptr},
          {Op::Ungetc, 0x141, 0, 0x141, 1, nullptr},  // only the low byte is kept
          {Op::Getc, 0, 0, 0x41, 2, nullptr}}},
        {"ungetc of -1 at the end leaves the end",
         {{Op::Seek, 0, 2, 10, 10, nullptr},
          {Op::Ungetc, -1, 0, -1, 10, nullptr},
          {Op::Getc, 0, 0, -1, 10, nullptr}}},
        {"read copies what is left and stops at the end",
         {{Op::Read, 4, 0, 4, 4, "0123"},
          {Op::Read, 0, 0, 0, 4, ""},
          {Op::Read, -3, 0, 0, 4, ""},
          {Op::Read, 100, 0, 6, 10, "456789"},
          {Op::Read, 1, 0, 0, 10, ""}}},
        {"seek from the start, the current place and back from the end",
         {{Op::Seek, 3, 2, 7, 7, nullptr},
          {Op::Getc, 0, 0, '7', 8, nullptr},
          {Op::Seek, 4, 0, 4, 4, nullptr},
          {Op::Seek, 2, 1, 6, 6, nullptr},
          {Op::Seek, -1, 1, 5, 5, nullptr},
          {Op::Seek, 0, 7, 10, 10, nullptr}}},
        {"seek keeps the position inside the data",
         {{Op::Seek, -4, 0, 0, 0, nullptr},
          {Op::Ungetc, 'q', 0, 'q', 0, nullptr},
          {Op::Seek, 50, 0, 10, 10, nullptr},
          {Op::Getc, 0, 0, -1, 10, nullptr},
          {Op::Seek, -3, 2, 10, 10, nullptr},
          {Op::Seek, 11, 2, 0, 0, nullptr},
          {Op::Seek, 2147483647, 1, 10, 10, nullptr},
          {Op::Seek, -2147483647 - 1, 1, 0, 0, nullptr},
          {Op::Getc, 0, 0, '0', 1, nullptr}}},
    };

    for (const Scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        ScriptStream *s = make_stream("0123456789");
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &st = sc.steps[i];
            int r = 0;
            // The buffer is zeroed on every step, and only the first r bytes are compared, so
            // bytes left over from an earlier read never count.
            char buffer[128] = {0};
            switch (st.op) {
            case Op::Getc: r = VORLA_PerlIO_getc(s); break;
            case Op::Ungetc: r = VORLA_PerlIO_ungetc(s, st.a); break;
            case Op::Read: r = VORLA_PerlIO_read(s, buffer, st.a); break;
            case Op::Seek: r = VORLA_PerlIO_seek(s, st.a, st.b); break;
            case Op::Eof: r = VORLA_PerlIO_eof(s); break;
            }
            EXPECT_EQ(r, st.result);
            EXPECT_EQ(s->position, st.position);
            if (st.got) EXPECT_EQ(std::string(buffer, r > 0 ? r : 0), st.got);
        }
        // No operation changes the length, not even an ungetc that replaces a byte, and none of
        // them sets the error state.
        EXPECT_EQ(s->length, 10);
        EXPECT_EQ(VORLA_PerlIO_error(s), 0);
        destroy_stream(s);
    }
}

TEST_F(StreamOperations, EmptyStreamIsAtItsEnd) {
    ScriptStream *s = make_stream("");
    // An empty stream is at its end at once. ungetc returns the byte but nothing can be read back.
    EXPECT_EQ(VORLA_PerlIO_eof(s), 1);
    EXPECT_EQ(VORLA_PerlIO_getc(s), -1);
    EXPECT_EQ(VORLA_PerlIO_ungetc(s, 'a'), 'a');
    EXPECT_EQ(VORLA_PerlIO_getc(s), -1);
    destroy_stream(s);
}

TEST_F(StreamOperations, BytesAboveSevenBitsComeBackUnsigned) {
    ScriptStream *s = make_stream("\xEF\xBB\xBF\xFF");
    EXPECT_EQ(VORLA_PerlIO_getc(s), 0xEF);
    EXPECT_EQ(VORLA_PerlIO_getc(s), 0xBB);
    EXPECT_EQ(VORLA_PerlIO_getc(s), 0xBF);
    // Bytes come back as 0..255, so 0xFF is 255 and differs from the -1 end marker.
    EXPECT_EQ(VORLA_PerlIO_getc(s), 0xFF);  // not mistaken for the end
    EXPECT_EQ(VORLA_PerlIO_getc(s), -1);
    destroy_stream(s);
}

TEST_F(StreamOperations, CloseReleasesTheDataOnceAndTwiceIsHarmless) {
    ScriptStream *s = make_stream("abc");
    // Close frees the data and sets the pointer to null but keeps the tags. That is why a second
    // close returns 0 and the test frees only the struct.
    EXPECT_EQ(VORLA_PerlIO_close(s), 0);
    EXPECT_EQ(s->data, nullptr);
    EXPECT_EQ(s->head_tag, KVX_STREAM_HEAD_TAG);
    EXPECT_EQ(VORLA_PerlIO_close(s), 0);
    EXPECT_EQ(s->data, nullptr);
    std::free(s);
}

TEST_F(StreamOperations, TagTestNeedsBothTags) {
    ScriptStream *s = make_stream("x");
    EXPECT_EQ(kvx_is_script_stream(s), 1);
    s->tail_tag = 0;
    EXPECT_EQ(kvx_is_script_stream(s), 0);
    s->tail_tag = KVX_STREAM_TAIL_TAG;
    s->head_tag = 0;
    EXPECT_EQ(kvx_is_script_stream(s), 0);
    // Both tags must match, and a null pointer is rejected rather than read.
    EXPECT_EQ(kvx_is_script_stream(nullptr), 0);
    destroy_stream(s);
}

// A handle without the tags is a C stream: getc and read go to the C library,
// and close refuses it in archive mode but closes it in stand-alone mode.
TEST_F(StreamOperations, HandlesWithoutTagsAreCStreams) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("hello", f);
    std::rewind(f);
    // A FILE has no stream tags, so every call treats it as a C stream.
    auto *as_stream = reinterpret_cast<ScriptStream *>(f);

    EXPECT_EQ(VORLA_PerlIO_getc(as_stream), 'h');
    char buffer[16] = {0};
    // Ten bytes are asked for but only the four left after 'h' exist.
    EXPECT_EQ(VORLA_PerlIO_read(as_stream, buffer, 10), 4);
    EXPECT_STREQ(buffer, "ello");
    EXPECT_EQ(VORLA_PerlIO_getc(as_stream), -1);

    std::rewind(f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VORLA_PerlIO_close(as_stream), 0);
    std::fflush(stdout);
    // In archive mode close prints this line, returns 0 and leaves the FILE open, which the next
    // fgetc shows.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "KVX IO ERROR 1\n");
    EXPECT_EQ(std::fgetc(f), 'h');  // left open and untouched

    // After the rewind and the fgetc, the next byte is 'e'. In stand-alone mode close calls
    // fclose, so f is not used again.
    standalone = 1;
    EXPECT_EQ(VORLA_PerlIO_getc(as_stream), 'e');
    EXPECT_EQ(VORLA_PerlIO_close(as_stream), 0);  // fclose
}

} // namespace
