// Running a piece of launcher code in a forked child, for code with
// once-per-process state (cached work directory, first-call flags) or code
// that ends the process. The child's standard output is captured.
#ifndef KVX_TESTS_UNIT_HOSTFS_CHILD_H
#define KVX_TESTS_UNIT_HOSTFS_CHILD_H

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvxtest {

struct ChildResult {
    pid_t pid = 0;
    int status = -1; // exit status, -1 when killed by a signal
    std::string out; // standard output
};

// Runs fn() in a child process; its int result is the child's exit status.
// fn may also end the process itself with exit().
template <class Fn> ChildResult run_in_child(Fn fn) {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return {};
    ChildResult r;
    r.pid = fork();
    if (r.pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        int status = fn();
        std::fflush(stdout);
        _exit(status);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int wstatus = 0;
    waitpid(r.pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

} // namespace kvxtest
#endif
