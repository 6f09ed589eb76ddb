// Message output for the user (framed as an HTML page under a web server)
// and the debug switches.
#include "launcher/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

int kvx_debug = 0;
int kvx_test = 0;
char kvx_debug_str[1024] = "";

// The CGI header decision is taken once, on the first call.
static int first_call = 1;

int kvx_debug_category(const char *word) {
    return std::strstr(kvx_debug_str, word) != nullptr;
}

int myprintf(const char *format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    // Longer texts are cut at the buffer's end; vsnprintf never writes past it.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);

    // Looked up afresh on every call: the environment may change.
    const bool web = std::getenv("SERVER_SOFTWARE") != nullptr;
    if (first_call) {
        first_call = 0;
        if (text[0] != '\0' && web) myprintf("Content-type: text/html\n\n");
    }
    std::fputs(text, stdout);
    std::fflush(stdout);
    if (web) std::puts("<br>");
    return 0;
}

} // extern "C"
