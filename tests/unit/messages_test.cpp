// myprintf: plain output in a terminal, an HTML page under a web server.
// The header decision is taken once per process, so each case runs in a
// child process.
#include "launcher/messages.h"
#include "tests/unit/hostfs_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

// Each case runs its calls in a fresh child, so the header decision starts anew every time.
TEST(Myprintf, FramesOutputOnlyUnderAWebServer) {
    struct {
        const char *name;
        std::function<void()> calls;
        const char *expected;
    } cases[] = {
        {"outside a web server: the text alone, % kept",
         [] {
             unsetenv("SERVER_SOFTWARE");
             // The argument's "%d" is printed as text, since only the format string is
             // interpreted.
             myprintf("ERROR: Can't create %s\n", "/w/50%d.so");
             myprintf("%d%%\n", 100);
         },
         "ERROR: Can't create /w/50%d.so\n100%\n"},
        {"under a web server (even empty): header once, <br> after each message",
         [] {
             // A set but empty SERVER_SOFTWARE still counts as running under a web server.
             setenv("SERVER_SOFTWARE", "", 1);
             myprintf("first %s\n", "a%b");
             myprintf("second\n");
         },
         "Content-type: text/html\n\n<br>\nfirst a%b\n<br>\nsecond\n<br>\n"},
        {"an empty first call uses up the header",
         [] {
             setenv("SERVER_SOFTWARE", "Apache", 1);
             // An empty first message uses up the header decision. The expected output has no
             // Content-type line at all.
             myprintf("%s", "");
             myprintf("later\n");
         },
         "<br>\nlater\n<br>\n"},
        {"the variable is read on every call, the header decided on the first",
         [] {
             // The first call, made outside a web server, settles that no header is sent. The
             // later call still appends "<br>" because it reads the variable again.
             unsetenv("SERVER_SOFTWARE");
             myprintf("plain\n");
             setenv("SERVER_SOFTWARE", "Apache", 1);
             myprintf("framed\n");
         },
         "plain\nframed\n<br>\n"},
    };
    for (auto &c : cases) {
        auto r = kvxtest::run_in_child([&] {
            c.calls();
            return 0;
        });
        EXPECT_EQ(r.out, c.expected) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

TEST(Myprintf, LongTextIsCutAtItsBuffer) {
    auto r = kvxtest::run_in_child([] {
        unsetenv("SERVER_SOFTWARE");
        myprintf("%s", std::string(5000, 'x').c_str());
        return 0;
    });
    // Of 5000 characters, 4095 come out, which is consistent with a 4096-byte buffer that keeps
    // room for its terminator.
    EXPECT_EQ(r.out, std::string(4095, 'x'));
}

} // namespace
