// Message output and the debug switches.
#ifndef KVX_LAUNCHER_MESSAGES_H
#define KVX_LAUNCHER_MESSAGES_H

#ifdef __cplusplus
extern "C" {
#endif

extern int kvx_debug;            // general trace
extern int kvx_test;             // test mode: report modules the archive cannot serve
extern char kvx_debug_str[1024]; // debug categories ("find", "arch"), searched as substrings

// printf to standard output, framed as an HTML page when SERVER_SOFTWARE is set.
int myprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// True when the category word occurs in kvx_debug_str.
int kvx_debug_category(const char *word);

#ifdef __cplusplus
}
#endif
#endif
