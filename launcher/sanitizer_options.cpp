// Sanitizer builds of kvxrun only: defaults that hold whatever environment
// a test gives the program. Leaks are checked with valgrind instead
// (scripts/valgrind.sh): the interpreter and the launcher keep some memory
// for the process's whole life by design, which LeakSanitizer would report
// on every run.
extern "C" const char *__asan_default_options() {
    return "detect_leaks=0";
}
extern "C" const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
