/* The least a pty<->TCP relay can do, as a floor beside Tolvane and socat:
 * a pty whose slave is linked at LINK, a TCP connection to 127.0.0.1:PORT,
 * and one poll loop that reads 64 KiB at a time on a read notice and writes
 * it on at once, keeping what the other side did not take until it can.
 * No settings, no checks, no event loop: what it costs is what the kernel's
 * pty and TCP code cost on this machine.
 *
 *   relay LINK PORT */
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
#include <termios.h>
#include <unistd.h>

enum { SIZE = 64 << 10 };

struct way {
    int from, to;
    char buf[SIZE];
    size_t off, len;
};

static void die(const char* what)
{
    fprintf(stderr, "relay: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* Writes what is held; false once the other side ended. */
static int flush(struct way* w)
{
    while (w->len) {
        ssize_t n = write(w->to, w->buf + w->off, w->len);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        w->off += n;
        w->len -= n;
    }
    w->off = 0;
    return 1;
}

/* One read on a notice, written on at once; false at the end. */
static int move(struct way* w)
{
    ssize_t n = read(w->from, w->buf, SIZE);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR || errno == EIO;  /* EIO: no slave open yet */
    if (n == 0)
        return 0;
    w->len = n;
    return flush(w);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: relay LINK PORT\n");
        return 2;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) || unlockpt(master))
        die("pty");
    /* Held open, so that the master does not read EIO between the client's opens. */
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct termios t;
    if (slave < 0 || tcgetattr(slave, &t))
        die("slave");
    cfmakeraw(&t);
    if (tcsetattr(slave, TCSANOW, &t))
        die("raw");
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2])),
                            .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    int one = 1;
    if (sock < 0 || connect(sock, (struct sockaddr*)&a, sizeof a))
        die("connect");
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(sock, F_SETFL, O_NONBLOCK);
    if (symlink(ptsname(master), argv[1]))
        die("link");
    static struct way up, down;
    up.from = master, up.to = sock;
    down.from = sock, down.to = master;
    for (;;) {
        struct pollfd p[2] = {
            {master, (up.len ? 0 : POLLIN) | (down.len ? POLLOUT : 0), 0},
            {sock, (down.len ? 0 : POLLIN) | (up.len ? POLLOUT : 0), 0},
        };
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if ((p[0].revents & POLLOUT && !flush(&down)) || (p[1].revents & POLLOUT && !flush(&up)))
            return 0;
        if ((p[0].revents & POLLIN && !move(&up)) || (p[1].revents & (POLLIN | POLLHUP) && !move(&down)))
            return 0;
    }
}
