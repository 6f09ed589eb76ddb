/*
 * Starts a program with execve, a chosen environment and a chosen working directory. It feeds the
 * program's stdin and collects stdout and stderr through pipes until both close or the timeout
 * passes, then reaps the child for its exit status or signal. child_environment builds the
 * environment that run passes: either the given map or the inherited environment, then set_env
 * applied and unset_env removed. The remaining functions are small file helpers for test
 * directories, and none of them share state with run.
 */
#include "tests/support/process.h"

#include <cerrno>
#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kvxtest {

// Later steps win. set_env overrides the base, and unset_env removes a key even if set_env just
// added it. The map yields the entries sorted by name with no duplicates.
static std::vector<std::string> child_environment(const RunOptions &opts) {
    std::map<std::string, std::string> env;
    if (opts.env) {
        env = *opts.env;
    } else {
        for (char **e = environ; *e; ++e) {
            const char *eq = std::strchr(*e, '=');
            // Entries without '=' are dropped. The value is everything after the first '=', so a
            // value may itself contain '='.
            if (eq) env[std::string(*e, eq - *e)] = eq + 1;
        }
    }
    for (const auto &kv : opts.set_env) env[kv.first] = kv.second;
    for (const auto &k : opts.unset_env) env.erase(k);
    std::vector<std::string> out;
    for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
    return out;
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &opts) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    std::vector<std::string> envs = child_environment(opts);
    std::vector<char *> cargv, cenv;
    // argv0 changes only what the child sees as its name. execve still runs the path in argv[0].
    std::string argv0 = opts.argv0.empty() ? argv[0] : opts.argv0;
    cargv.push_back(const_cast<char *>(argv0.c_str()));
    for (size_t i = 1; i < argv.size(); ++i) cargv.push_back(const_cast<char *>(argv[i].c_str()));
    cargv.push_back(nullptr);
    for (auto &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of the program after exec. The dup2 copies on
    // descriptors 0 to 2 do not carry the flag, so those survive.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("run: pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("run: fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Exit codes 126 and 127 show that chdir or execve failed in the child, and they reach the
        // caller through r.status.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        execve(argv[0].c_str(), cargv.data(), cenv.data());
        _exit(127);
    }
    // The parent must close its copies of the child's ends. Otherwise read() would never return 0
    // after the child exits, and the loop would run until the timeout.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    RunResult r;
    // Feed stdin and drain both outputs without blocking on either.
    size_t fed = 0;
    // With no input, stdin is closed at once so the child sees end of file. Otherwise the write
    // end is made non-blocking, so a large input cannot stall the loop while the child fills its
    // output pipes.
    if (opts.stdin_data.empty()) { close(in[1]); in[1] = -1; }
    else fcntl(in[1], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // On timeout the child is killed and the loop is left. Output read so far is kept, and
        // waitpid below then reports the SIGKILL as the signal.
        if (left <= 0) { r.timed_out = true; kill(pid, SIGKILL); break; }
        int pr = poll(fds, n, static_cast<int>(left));
        // An interrupted poll is retried, and the remaining time is recomputed from the deadline.
        if (pr < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write(in[1], opts.stdin_data.data() + fed, opts.stdin_data.size() - fed);
                if (w > 0) fed += static_cast<size_t>(w);
                // A failed write, or one that completes the input, closes stdin. A short write
                // leaves the rest for the next POLLOUT.
                if (w < 0 || fed == opts.stdin_data.size()) { close(in[1]); in[1] = -1; }
                continue;
            }
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string &dst = fds[i].fd == out[0] ? r.out : r.err;
            // A read of 0 or less ends that stream. A hung-up pipe sets revents, so a closed pipe
            // is noticed here.
            if (got > 0) dst.append(buf, static_cast<size_t>(got));
            else if (fds[i].fd == out[0]) out_open = false;
            else err_open = false;
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    int st = 0;
    // waitpid is retried on EINTR so the child is always reaped before returning.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    // A normal exit gives its exit code. A signal gives status -1 with the signal number kept,
    // which is also how a timeout kill shows up.
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) { r.status = -1; r.signal = WTERMSIG(st); }
    return r;
}

std::string make_temp_dir(const std::string &tag) {
    const char *base = std::getenv("KVX_TEST_TMP");
    // A non-empty KVX_TEST_TMP replaces /tmp. mkdtemp replaces the six X's and creates the
    // directory itself.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvxtest-" + tag + "-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    return std::string(b.data());
}

void remove_tree(const std::string &path) {
    // Errors are collected in ec and never thrown, and a path that does not exist is left alone.
    std::error_code ec;
    // Make read-only directories writable again so that removal succeeds.
    std::filesystem::path p(path);
    if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
        for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Symlinked directories are skipped, and the iterator does not descend into them, so
            // only directories inside the tree get mode 0700.
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
        }
        chmod(path.c_str(), 0700);
    }
    std::filesystem::remove_all(p, ec);
}

void write_file(const std::string &path, const std::string &data, int mode) {
    // Parent directories are created first. The file is then truncated, written as binary, and
    // given `mode` explicitly so that the umask does not decide the final mode.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << data;
    f.close();
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool path_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> dir_entries(const std::string &dir) {
    std::set<std::string> out;
    // A directory that cannot be opened gives an empty set, the same as an empty directory.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

} // namespace kvxtest
