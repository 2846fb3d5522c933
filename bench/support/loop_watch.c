// Preloaded into velorn by bench/e2e_ext_page.py: a timer on the GTK main loop's context every 2 ms
// that appends each turn it got later than 10 ms to $VELORN_LOOP_WATCH as "<CLOCK_MONOTONIC ns> <late
// ns>". Only the process whose executable is named velorn watches (the engine's helpers inherit the
// variable and stay untouched).
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static FILE* g_out;
static gint64 g_due;

static gint64 now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (gint64)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static gboolean tick(gpointer unused) {
    (void)unused;
    const gint64 now = now_ns();
    if (now - g_due > 10000000) {
        fprintf(g_out, "%lld %lld\n", (long long)now, (long long)(now - g_due));
        fflush(g_out);
    }
    g_due = now + 2000000;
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
    g_timeout_add(2, tick, NULL);
}
