/* lines_ioctl PATH COUNT: the cost of ioctls on a port, as one JSON line of
 * microseconds per call: TIOCMGET on the port (trapped; answered by
 * Tolvane under tolvane-lines, ENOTTY from the kernel without it), TCGETS
 * on a pipe (trapped under the command, then passed on to the kernel), and
 * TIOCINQ on the port (never trapped). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY);
    const long n = atol(argv[2]);
    int p[2];
    if (fd < 0 || n <= 0 || pipe(p) != 0)
        return 1;
    int bits = 0, ok = 1;
    struct termios t;
    double t0 = now_us();
    for (long i = 0; i < n; ++i)
        ok &= ioctl(fd, TIOCMGET, &bits) == 0;
    double t1 = now_us();
    for (long i = 0; i < n; ++i)
        tcgetattr(p[0], &t);
    double t2 = now_us();
    for (long i = 0; i < n; ++i)
        ioctl(fd, TIOCINQ, &bits);
    double t3 = now_us();
    printf("{\"tiocmget_us\": %.3f, \"tiocmget_ok\": %d, \"other_fd_us\": %.3f, \"untrapped_us\": %.3f}\n",
           (t1 - t0) / n, ok, (t2 - t1) / n, (t3 - t2) / n);
    return 0;
}
