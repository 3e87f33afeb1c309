/* The idle agent's peer: a small program that starts the same tools at the
 * same moments with posix_spawn and reads their output to the end, as the
 * agent's runner does (own process group, empty signal mask, default
 * dispositions, only the standard descriptors, standard error discarded).
 * One call a line on standard input: the program's path, then its
 * arguments, separated by tabs. Ends at the end of its input.
 *
 *   spawn_peer < calls
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void run(char* line) {
    char* argv[256];
    int argc = 0;
    for (char *save = NULL, *w = strtok_r(line, "\t", &save); w && argc < 255;
         w = strtok_r(NULL, "\t", &save))
        argv[argc++] = w;
    argv[argc] = NULL;
    if (argc == 0) return;

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t at;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
    posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &all);
    posix_spawnattr_setflags(
        &at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    close(out[1]);
    close(devnull);
    if (rc == 0) {
        char buf[65536];
        while (read(out[0], buf, sizeof buf) > 0) {
        }
        waitpid(pid, NULL, 0);
    }
    close(out[0]);
}

int main(void) {
    char* line = NULL;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, stdin)) > 0) {
        if (line[n - 1] == '\n') line[n - 1] = 0;
        run(line);
    }
    free(line);
    return 0;
}
