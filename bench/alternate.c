/* alternate RUNS WARMUP NAME ARGV... [@@ NAME ARGV...]...
 *
 * Runs every command once per round, RUNS rounds after WARMUP untimed ones,
 * starting each round at the next command so that none always runs first
 * (a busy machine drifts: alternating puts the drift on every command
 * alike). A "+" inside a command's words starts a further step of the same
 * command, run after the previous one succeeds and timed with it.
 *
 * Prints one line per timed run: NAME WALL_SECONDS CPU_SECONDS MAXRSS_KB.
 * CPU is user plus system time of the steps (from wait4), which a loaded
 * machine disturbs far less than the wall clock. Standard output and error
 * of the commands go to /dev/null; a command that fails ends the benchmark,
 * since its time would mean nothing. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct command {
    const char *name;
    char **words; /* NULL-terminated; "+" entries replaced by NULL between steps */
    int nwords;
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double seconds(struct timeval tv) {
    return tv.tv_sec + tv.tv_usec / 1e6;
}

/* Runs the steps of c; fills wall, cpu and the largest maxrss of its steps. */
static void run(const struct command *c, double *wall, double *cpu, long *maxrss) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    *cpu = 0;
    *maxrss = 0;
    double start = now();
    for (int i = 0; i < c->nwords;) {
        char **argv = c->words + i;
        pid_t pid;
        int err = posix_spawn(&pid, argv[0], &fa, NULL, argv, environ);
        if (err) {
            fprintf(stderr, "alternate: %s: cannot run %s: %s\n", c->name, argv[0], strerror(err));
            exit(1);
        }
        int status;
        struct rusage ru;
        while (wait4(pid, &status, 0, &ru) < 0) {
            if (errno != EINTR) {
                perror("alternate: wait4");
                exit(1);
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "alternate: %s: %s failed (status %d)\n", c->name, argv[0], status);
            exit(1);
        }
        *cpu += seconds(ru.ru_utime) + seconds(ru.ru_stime);
        if (ru.ru_maxrss > *maxrss) *maxrss = ru.ru_maxrss;
        while (i < c->nwords && c->words[i]) ++i;
        ++i; /* past the NULL that ended this step */
    }
    *wall = now() - start;
    posix_spawn_file_actions_destroy(&fa);
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: alternate RUNS WARMUP NAME ARGV... [@@ NAME ARGV...]...\n");
        return 2;
    }
    int runs = atoi(argv[1]), warmup = atoi(argv[2]);
    struct command *cmds = calloc((size_t)argc, sizeof *cmds);
    int n = 0;
    for (int i = 3; i < argc;) {
        struct command *c = &cmds[n++];
        c->name = argv[i++];
        c->words = argv + i;
        while (i < argc && strcmp(argv[i], "@@") != 0) {
            if (strcmp(argv[i], "+") == 0) argv[i] = NULL;
            ++i;
        }
        c->nwords = (int)(argv + i - c->words);
        if (c->nwords == 0 || !c->words[0]) {
            fprintf(stderr, "alternate: %s: no command\n", c->name);
            return 2;
        }
        if (i < argc) argv[i++] = NULL; /* the "@@" ends the last step */
    }
    for (int r = 0; r < warmup + runs; ++r) {
        for (int k = 0; k < n; ++k) {
            const struct command *c = &cmds[(r + k) % n];
            double wall, cpu;
            long rss;
            run(c, &wall, &cpu, &rss);
            if (r >= warmup) printf("%s %.6f %.6f %ld\n", c->name, wall, cpu, rss);
        }
        fflush(stdout);
    }
    return 0;
}
