/*
 * Runs a program through fork and execve with an environment built from the packer's own plus
 * overrides. In capture mode both output pipes are drained together, and the child is then waited
 * for so that its exit status or terminating signal can be reported.
 */
#include "tools/subprocess.h"

#include "tools/errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kvxpack {

namespace {

// Entries without "=" are dropped, and a name that appears twice keeps its last value. Unsets are
// applied before sets, so a key in both lists ends up set.
std::vector<std::string> child_environment(const ChildOptions &opts) {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto &k : opts.unset_env) env.erase(k);
    for (const auto &kv : opts.set_env) env[kv.first] = kv.second;
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

// The pointers point into the strings' own buffers, so strings must outlive them unchanged. The
// trailing nullptr ends the list for execve.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    p.reserve(strings.size() + 1);
    for (auto &s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Reads both pipes to their ends, whichever has data, so that a child
// filling one of them never blocks.
void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        // With no timeout, poll blocks until either pipe is ready; slots set to -1 are ignored by
        // poll.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

} // namespace

ChildResult run_child(const std::vector<std::string> &argv, const ChildOptions &opts) {
    // execve needs non-const char pointers, so argv is copied into strings this function owns.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(opts);
    std::vector<char *> argp = pointers(args);
    std::vector<char *> envp = pointers(env);

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    if (opts.capture) {
        // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 clears the flag on
        // descriptors 1 and 2 only.
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
            throw PackError(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    pid_t pid = fork();
    if (pid < 0) throw PackError(std::string("cannot start a process: ") + std::strerror(errno));
    if (pid == 0) {
        if (opts.capture) {
            // The child reads from /dev/null, so it cannot wait on the terminal while its output
            // is captured.
            int null_fd = open("/dev/null", O_RDONLY);
            if (null_fd >= 0) dup2(null_fd, 0);
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
        }
        execve(argp[0], argp.data(), envp.data());
        // Reached only when execve fails. The message uses raw write calls and _exit, so the
        // packer's buffers and exit handlers are not run a second time; in capture mode the
        // message lands in err.
        const char *msg = std::strerror(errno);
        (void)!write(2, "kvxpack: cannot run ", 20);
        (void)!write(2, argp[0], std::strlen(argp[0]));
        (void)!write(2, ": ", 2);
        (void)!write(2, msg, std::strlen(msg));
        (void)!write(2, "\n", 1);
        _exit(127);
    }
    ChildResult r;
    if (opts.capture) {
        // The parent must close its write ends, or drain would never see end of file.
        close(out_pipe[1]);
        close(err_pipe[1]);
        drain(out_pipe[0], err_pipe[0], r.out, r.err);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) throw PackError(std::string("waiting for a process: ") + std::strerror(errno));
    }
    // status stays -1 when a signal ended the child; signal stays 0 on a normal exit.
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

} // namespace kvxpack
