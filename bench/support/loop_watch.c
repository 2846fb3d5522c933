// Preloaded into velorn by bench/e2e_ext_page.py: a timer on the GTK main loop's context every 2 ms
// that appends each turn it got later than 10 ms to $VELORN_LOOP_WATCH as "<CLOCK_MONOTONIC ns> <late
// ns> <CPU ns> <run-queue ns>" of the GTK thread since the previous turn: a late turn the thread spent
// on the CPU was a long handler, one it spent on the run queue a machine busy with others, the rest a
// wait (a lock, the disk). Only the process whose executable is named velorn watches (the engine's helpers inherit the
// variable and stay untouched).
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static FILE* g_out;
static gint64 g_due;
static gint64 g_cpu;
static gint64 g_queued;

// Nanoseconds this thread waited on a run queue, from the scheduler's statistics (0 without them).
static gint64 queued_ns(void) {
    FILE* f = fopen("/proc/thread-self/schedstat", "r");
    long long on_cpu = 0, queued = 0;
    if (!f) return 0;
    if (fscanf(f, "%lld %lld", &on_cpu, &queued) != 2) queued = 0;
    fclose(f);
    return queued;
}

static gint64 clock_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (gint64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
static gint64 now_ns(void) { return clock_ns(CLOCK_MONOTONIC); }

static gboolean tick(gpointer unused) {
    (void)unused;
    const gint64 now = now_ns();
    const gint64 cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    const gint64 queued = queued_ns();
    if (now - g_due > 10000000) {
        fprintf(g_out, "%lld %lld %lld %lld\n", (long long)now, (long long)(now - g_due), (long long)(cpu - g_cpu),
                (long long)(queued - g_queued));
        fflush(g_out);
    }
    g_due = now + 2000000;
    g_cpu = cpu;
    g_queued = queued;
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void loop_watch_start(void) {
    const char* path = getenv("VELORN_LOOP_WATCH");
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (!path || n <= 0) return;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    if (strcmp(base ? base + 1 : exe, "velorn") != 0) return;
    g_out = fopen(path, "a");
    if (!g_out) return;
    g_due = now_ns() + 2000000;
    g_cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    g_queued = queued_ns();
    g_timeout_add(2, tick, NULL);
}
