/*
 * echo_server.c: the lab's starter, a correct upper-case echo server.
 *
 *     cc -O2 -Wall -Wextra -o echo_server echo_server.c
 *     ./echo_server PORT
 *
 * It listens on 127.0.0.1:PORT and sends back every byte it receives, with
 * a-z made A-Z and every other byte (NUL included) unchanged, to any number
 * of clients at once. One thread waits with epoll for whichever socket is
 * ready; every socket is non-blocking, so no client can hold up the others.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

/*
 * What one connection has received and not yet sent back. The buffer is the
 * bound on what a client can make us hold: while it has bytes to send we stop
 * reading that client, so one that never reads fills its own socket buffers
 * and waits, and costs us no more than this.
 */
#define BUFFER_BYTES 16384

struct connection {
    int fd;
    char buffer[BUFFER_BYTES];
    size_t sent;     /* buffer[sent..filled) is still to be sent */
    size_t filled;
    int peer_done;   /* the client has ended its stream (read returned 0) */
};

static int epoll_fd;
static int listen_fd;
static int accepting_paused;   /* out of descriptors: the listener is not watched */

/* The bytes go back as they came, except a-z; no locale, no text functions. */
static void upper_case(char *bytes, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (bytes[i] >= 'a' && bytes[i] <= 'z')
            bytes[i] = (char)(bytes[i] - 'a' + 'A');
}

/* Tell epoll what we wait for on a socket: to read, or to send. */
static int watch(int op, int fd, unsigned events, void *data)
{
    struct epoll_event event = {.events = events, .data.ptr = data};
    if (epoll_ctl(epoll_fd, op, fd, &event) < 0) {
        perror("epoll_ctl");
        return -1;
    }
    return 0;
}

static void close_connection(struct connection *c)
{
    /* close() also takes the socket out of the epoll set. */
    close(c->fd);
    free(c);
    /* A descriptor is free again: take the waiting clients once more. */
    if (accepting_paused && watch(EPOLL_CTL_ADD, listen_fd, EPOLLIN, NULL) == 0)
        accepting_paused = 0;
}

/* A connection epoll cannot watch would never be served again: close it. */
static int wait_for(struct connection *c, unsigned events)
{
    if (watch(EPOLL_CTL_MOD, c->fd, events, c) < 0) {
        close_connection(c);
        return -1;
    }
    return 0;
}

/*
 * Send what is pending. Returns -1 once the connection is closed.
 * MSG_NOSIGNAL: a client that has gone makes send fail with EPIPE instead of
 * killing the whole server with SIGPIPE. send may take only part of the
 * bytes (the client reads slowly): the rest waits for EPOLLOUT.
 */
static int send_pending(struct connection *c)
{
    while (c->sent < c->filled) {
        ssize_t n = send(c->fd, c->buffer + c->sent, c->filled - c->sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return wait_for(c, EPOLLOUT);
        if (n < 0) {   /* EPIPE, ECONNRESET: this client alone is over */
            close_connection(c);
            return -1;
        }
        c->sent += (size_t)n;
    }
    c->sent = c->filled = 0;
    /* Close only now, after the client's end of stream AND the last reply. */
    if (c->peer_done) {
        close_connection(c);
        return -1;
    }
    return wait_for(c, EPOLLIN);
}

/*
 * Read what has come (any number of bytes: TCP has no messages, so there is
 * no line or message to wait for) and send it back at once.
 */
static void serve_readable(struct connection *c)
{
    ssize_t n = read(c->fd, c->buffer, sizeof c->buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;   /* epoll will tell us again */
    if (n < 0) {  /* ECONNRESET: the client reset; close it, serve the rest */
        close_connection(c);
        return;
    }
    /* End of stream. Nothing is pending (we read only when every reply has
     * gone to the kernel), so send_pending closes at once. */
    if (n == 0)
        c->peer_done = 1;
    upper_case(c->buffer, (size_t)n);
    c->sent = 0;
    c->filled = (size_t)n;
    send_pending(c);
}

/*
 * Take every client waiting in the backlog: one ready listener may stand for
 * many connections. Never close a client for being quiet: only its end of
 * stream or an error ends it.
 */
static void accept_clients(void)
{
    for (;;) {
        int fd = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            /* Out of descriptors. A watched listener would wake us at once,
             * forever (a spin): unwatch it until a connection closes. */
            fprintf(stderr, "accept: %s; waiting for a connection to close\n", strerror(errno));
            if (watch(EPOLL_CTL_DEL, listen_fd, 0, NULL) == 0)
                accepting_paused = 1;
            return;
        }
        if (fd < 0)   /* EAGAIN: no more waiting; others: that client gave up */
            return;
        /* malloc, not calloc: the buffer's pages cost memory only once used. */
        struct connection *c = malloc(sizeof *c);
        if (c == NULL) {
            close(fd);
            continue;
        }
        c->fd = fd;
        c->sent = c->filled = 0;
        c->peer_done = 0;
        if (watch(EPOLL_CTL_ADD, fd, EPOLLIN, c) < 0) {
            close(fd);
            free(c);
        }
    }
}

static int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    /* Restart at once on the same port, though old connections linger. */
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {.sin_family = AF_INET,
                                  .sin_port = htons((unsigned short)port),
                                  .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(fd, (struct sockaddr *)&address, sizeof address) < 0) {
        perror("bind");
        return -1;
    }
    /* SOMAXCONN: a crowd connecting at once waits in the backlog, not refused. */
    if (listen(fd, SOMAXCONN) < 0) {
        perror("listen");
        return -1;
    }
    return fd;
}

/* Every connection costs a descriptor: allow as many as the system lets us. */
static void raise_descriptor_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
            perror("setrlimit");
    }
}

int main(int argc, char **argv)
{
    char *end;
    long port = argc == 2 ? strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || port < 1 || port > 65535) {
        fprintf(stderr, "usage: %s PORT (1 to 65535)\n", argv[0]);
        return 2;
    }
    raise_descriptor_limit();
    listen_fd = listen_on((int)port);
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (listen_fd < 0 || epoll_fd < 0 || watch(EPOLL_CTL_ADD, listen_fd, EPOLLIN, NULL) < 0) {
        if (epoll_fd < 0)
            perror("epoll_create1");
        return 1;
    }
    printf("listening on 127.0.0.1:%ld\n", port);
    fflush(stdout);

    struct epoll_event ready[256];
    for (;;) {
        /* -1: sleep until something happens; idle, the server uses no CPU. */
        int count = epoll_wait(epoll_fd, ready, sizeof ready / sizeof ready[0], -1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < count; i++) {
            struct connection *c = ready[i].data.ptr;
            /* What the connection waits for decides, not the event's bits:
             * an error or hang-up comes without EPOLLOUT, and reading then
             * would overwrite replies not yet sent. The call that follows
             * fails and closes the connection. */
            if (c == NULL)
                accept_clients();
            else if (c->sent < c->filled)
                send_pending(c);
            else
                serve_readable(c);
        }
    }
}
