/* One end of a benchmark path in C, driven like peer.py by commands on
 * stdin, one JSON line answering each. It costs next to nothing per byte, so
 * the program between the two ends is what the figures measure.
 *
 *   peer --listen-fd N | --connect PORT | --tty PATH | --fd N  --data FILE [--read-size N]
 *
 * Commands (times are CLOCK_MONOTONIC seconds, as Python's time.monotonic):
 *   sink N [marker]    as peer.py: reads N bytes, compares them with the data
 *   source N [marker]  as peer.py: writes the first N bytes of the data
 *   wsize N            source writes N bytes at a time from here on (0: 64 KiB,
 *                      as at the start); {}
 *   split COUNT GAP_US COUNT requests of 8 bytes written as 4, then 4 more
 *                      GAP_US later, each waiting for its 8-byte answer;
 *                      {"rtt_ns": [...]} from the first write to the answer
 *   answer COUNT [SIZE]  reads SIZE bytes (8 unless told), then writes them
 *                      back, COUNT times
 *   rtt COUNT [SIZE]   COUNT round trips of SIZE bytes (8 unless told, at most
 *                      4096), each written at once and waiting for its answer
 *                      of as many; {"rtt_ns": [...]}
 *   flood DEADLINE     writes the data over and over, as fast as the path
 *                      takes it, until DEADLINE; {"written"}
 *   slowsink RATE DEADLINE  reads RATE bytes per second until DEADLINE,
 *                      comparing them with the data over and over; {"read", "ok"}
 *
 * Reads ask for --read-size bytes (64 KiB unless told) and, but for the two
 * timed commands, block as a plain C program's do. Any failure ends the
 * process with a message on stderr. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int fd = -1;
static char* data;
static size_t data_size;
static size_t read_size = 64 << 10;
static size_t source_write = 64 << 10; /* bytes a write of source asks for */
enum { MaxRequest = 4096 };

static void die(const char* what)
{
    fprintf(stderr, "peer: %s: %s\n", what, strerror(errno));
    exit(1);
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleep_until_ns(long long t)
{
    struct timespec ts = {(time_t)(t / 1000000000LL), (long)(t % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
    }
}

/* Waits until fd can move data one way, at most until deadline (0: no
 * limit); 0 when the deadline passed first. */
static int wait_fd(short events, double deadline)
{
    for (;;) {
        int ms = -1;
        if (deadline > 0) {
            double left = deadline - now();
            if (left <= 0)
                return 0;
            ms = (int)(left * 1000.0) + 1;
        }
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            die("poll");
    }
}

/* One read of at most n bytes: what came (0 only at the deadline). */
static size_t read_some(char* buf, size_t n, double deadline)
{
    for (;;) {
        ssize_t r = read(fd, buf, n);
        if (r > 0)
            return (size_t)r;
        if (r == 0) {
            errno = 0;
            die("end of stream");
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            die("read");
        if (!wait_fd(POLLIN, deadline))
            return 0;
    }
}

static void read_exact(char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        size_t want = n - got < read_size ? n - got : read_size;
        got += read_some(buf + got, want, 0);
    }
}

/* One write of at most n bytes: what was taken (0 only at the deadline). */
static size_t write_some(const char* buf, size_t n, double deadline)
{
    for (;;) {
        ssize_t r = write(fd, buf, n);
        if (r > 0)
            return (size_t)r;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN)
            die("write");
        if (!wait_fd(POLLOUT, deadline))
            return 0;
    }
}

/* Writes everything, at most `most` bytes a write. */
static void write_in(const char* buf, size_t n, size_t most)
{
    size_t off = 0;
    while (off < n) {
        size_t want = n - off < most ? n - off : most;
        off += write_some(buf + off, want, 0);
    }
}
static void write_all(const char* buf, size_t n) { write_in(buf, n, 64 << 10); }

/* Timed commands do not block, so that they can stop at their deadline. */
static void set_blocking(int on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0)
        die("fcntl");
}

static void print_times(const long long* t, int count)
{
    printf("{\"rtt_ns\": [");
    for (int i = 0; i < count; ++i)
        printf("%s%lld", i ? ", " : "", t[i]);
    printf("]}\n");
}

/* count requests of size bytes, each waiting for its answer of as many:
 * written whole (gap < 0), or halved, the second half gap ns later. Prints
 * the times from the first write to the answer. */
static void round_trips(int count, size_t size, long long gap)
{
    long long* t = calloc((size_t)count + 1, sizeof *t);
    char msg[MaxRequest], back[MaxRequest];
    int ok = 1;
    for (int i = 0; i < count; ++i) {
        const char pattern[8] = {(char)i, 0x11, (char)0xaa, (char)0xff, '\r', '\n', 0x7f, (char)0x80};
        for (size_t k = 0; k < size; ++k)
            msg[k] = pattern[k % 8];
        long long t0 = now_ns();
        if (gap < 0) {
            write_all(msg, size);
        } else {
            write_all(msg, size / 2);
            sleep_until_ns(t0 + gap);
            write_all(msg + size / 2, size - size / 2);
        }
        read_exact(back, size);
        t[i] = now_ns() - t0;
        ok = ok && memcmp(back, msg, size) == 0;
    }
    if (!ok) {
        errno = EPROTO;
        die("an answer came back changed");
    }
    print_times(t, count);
    free(t);
}

static void run(char* line)
{
    char cmd[32] = "";
    char extra[32] = "";
    double a = 0, b = 0;
    int words = sscanf(line, "%31s %lf %lf", cmd, &a, &b);
    if (words < 1)
        return;
    sscanf(line, "%*s %*s %31s", extra);
    int marker = strcmp(extra, "marker") == 0;

    if (strcmp(cmd, "sink") == 0) {
        size_t n = (size_t)a;
        char* buf = malloc(n ? n : 1);
        if (!buf)
            die("malloc");
        if (marker)
            write_all("M", 1);
        read_exact(buf, n);
        double t = now();
        int ok = n <= data_size && memcmp(buf, data, n) == 0;
        free(buf);
        printf("{\"t_end\": %.9f, \"ok\": %s}\n", t, ok ? "true" : "false");
    } else if (strcmp(cmd, "source") == 0) {
        size_t n = (size_t)a;
        if (n > data_size) {
            errno = EINVAL;
            die("source larger than the data");
        }
        if (marker) {
            char c;
            read_exact(&c, 1);
        }
        double t = now();
        write_in(data, n, source_write);
        printf("{\"t_start\": %.9f}\n", t);
    } else if (strcmp(cmd, "wsize") == 0) {
        source_write = a >= 1 ? (size_t)a : 64 << 10;
        printf("{}\n");
    } else if (strcmp(cmd, "split") == 0) {
        round_trips((int)a, 8, (long long)(b * 1000.0));
    } else if (strcmp(cmd, "rtt") == 0 || strcmp(cmd, "answer") == 0) {
        size_t size = words >= 3 ? (size_t)b : 8;
        if (size < 1 || size > MaxRequest) {
            errno = EINVAL;
            die("request size");
        }
        if (strcmp(cmd, "rtt") == 0) {
            round_trips((int)a, size, -1);
        } else {
            char req[MaxRequest];
            for (int i = 0; i < (int)a; ++i) {
                read_exact(req, size);
                write_all(req, size);
            }
            printf("{}\n");
        }
    } else if (strcmp(cmd, "flood") == 0) {
        double deadline = a;
        size_t off = 0;
        unsigned long long written = 0;
        set_blocking(0);
        for (;;) {
            size_t n = data_size - off < (64 << 10) ? data_size - off : (64 << 10);
            size_t w = write_some(data + off, n, deadline);
            if (w == 0 || now() >= deadline) {
                written += w;
                break;
            }
            written += w;
            off = (off + w) % data_size;
        }
        set_blocking(1);
        printf("{\"written\": %llu}\n", written);
    } else if (strcmp(cmd, "slowsink") == 0) {
        double rate = a, deadline = b, start = now();
        char* buf = malloc(read_size);
        size_t off = 0;
        unsigned long long got = 0;
        int ok = 1;
        if (!buf)
            die("malloc");
        set_blocking(0);
        for (;;) {
            double t = now();
            if (t >= deadline)
                break;
            /* what the rate allows by now, in steps of 10 ms */
            unsigned long long allowed = (unsigned long long)(rate * (t - start));
            if (allowed > got) {
                size_t want = allowed - got;
                if (want > read_size)
                    want = read_size;
                if (want > data_size - off)
                    want = data_size - off;
                size_t r = read_some(buf, want, deadline);
                ok = ok && memcmp(buf, data + off, r) == 0;
                got += r;
                off = (off + r) % data_size;
            }
            struct timespec ten = {0, 10 * 1000 * 1000};
            nanosleep(&ten, NULL);
        }
        set_blocking(1);
        free(buf);
        printf("{\"read\": %llu, \"ok\": %s}\n", got, ok ? "true" : "false");
    } else {
        printf("{\"error\": \"unknown command %s\"}\n", cmd);
    }
    fflush(stdout);
}

static void load(const char* path)
{
    int f = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (f < 0 || fstat(f, &st) != 0)
        die(path);
    data_size = (size_t)st.st_size;
    data = malloc(data_size ? data_size : 1);
    if (!data)
        die("malloc");
    size_t got = 0;
    while (got < data_size) {
        ssize_t r = read(f, data + got, data_size - got);
        if (r <= 0)
            die(path);
        got += (size_t)r;
    }
    close(f);
}

static void nodelay(void)
{
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        die("TCP_NODELAY");
}

int main(int argc, char** argv)
{
    const char *listen_fd = NULL, *connect_port = NULL, *tty = NULL, *given_fd = NULL, *data_path = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--listen-fd") == 0)
            listen_fd = argv[i + 1];
        else if (strcmp(argv[i], "--connect") == 0)
            connect_port = argv[i + 1];
        else if (strcmp(argv[i], "--tty") == 0)
            tty = argv[i + 1];
        else if (strcmp(argv[i], "--fd") == 0)
            given_fd = argv[i + 1];
        else if (strcmp(argv[i], "--data") == 0)
            data_path = argv[i + 1];
        else if (strcmp(argv[i], "--read-size") == 0)
            read_size = (size_t)strtoul(argv[i + 1], NULL, 10);
    }
    if (!data_path || !read_size || !!listen_fd + !!connect_port + !!tty + !!given_fd != 1) {
        fprintf(stderr, "usage: peer --listen-fd N | --connect PORT | --tty PATH | --fd N --data FILE [--read-size N]\n");
        return 2;
    }
    load(data_path);

    if (listen_fd) {
        int l = atoi(listen_fd);
        fd = accept4(l, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0)
            die("accept");
        close(l);
        nodelay();
    } else if (connect_port) {
        struct sockaddr_in sa = {0};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((unsigned short)atoi(connect_port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0)
            die("connect");
        nodelay();
    } else {
        fd = tty ? open(tty, O_RDWR | O_NOCTTY | O_CLOEXEC) : atoi(given_fd);
        struct termios t;
        if (fd < 0 || tcgetattr(fd, &t) != 0)
            die(tty ? tty : "--fd");
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (tcsetattr(fd, TCSANOW, &t) != 0)
            die("tcsetattr");
    }

    printf("ready\n");
    fflush(stdout);
    char line[256];
    while (fgets(line, sizeof line, stdin))
        run(line);
    close(fd);
    return 0;
}
