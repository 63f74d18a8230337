/* shared harness: stage accounting (callgrind dump + getrusage), socket, request */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <valgrind/callgrind.h>

/* The name sent and verified: HOST, else the emulator certificate's name. */
static const char *h_host(void) { const char *h = getenv("HOST"); return h ? h : "localhost"; }
static struct rusage h_prev;
static int h_first = 1;
static void stage(const char *name) {
    struct rusage r; getrusage(RUSAGE_SELF, &r);
    CALLGRIND_DUMP_STATS_AT(name);
    if (!h_first) {
        double u = (r.ru_utime.tv_sec - h_prev.ru_utime.tv_sec) * 1e3 + (r.ru_utime.tv_usec - h_prev.ru_utime.tv_usec) / 1e3;
        double s = (r.ru_stime.tv_sec - h_prev.ru_stime.tv_sec) * 1e3 + (r.ru_stime.tv_usec - h_prev.ru_stime.tv_usec) / 1e3;
        fprintf(stderr, "STAGE %-10s user_ms=%.3f sys_ms=%.3f maxrss_kb=%ld\n", name, u, s, r.ru_maxrss);
    } else {
        double u = r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3, s = r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3;
        fprintf(stderr, "STAGE %-10s user_ms=%.3f sys_ms=%.3f maxrss_kb=%ld\n", name, u, s, r.ru_maxrss);
    }
    h_first = 0; h_prev = r;
}
static int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    struct sockaddr_in a; memset(&a, 0, sizeof a);
    a.sin_family = AF_INET; a.sin_port = htons(port); a.sin_addr.s_addr = htonl(0x7f000001);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) { perror("connect"); exit(2); }
    return fd;
}
static char h_req[4096]; static int h_reqlen;
static void build_req(void) {
    char body[3072]; memset(body, 'x', sizeof body); body[0] = '{'; body[3071] = '}';
    h_reqlen = snprintf(h_req, sizeof h_req, "POST /metrics HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\nContent-Length: 3072\r\nConnection: close\r\n\r\n", h_host());
    memcpy(h_req + h_reqlen, body, 3072); h_reqlen += 3072;
}
static int h_port(void) { const char *p = getenv("PORT"); return p ? atoi(p) : 8443; }
