// The least CPU that any extension spends on one invocation of tools/emulator/measure.py's
// kept-alive setting, on the machine at hand: the same system calls, wake-ups and bytes as the
// extension's lifecycle loop, with nothing else (blocking sockets, no event loop, no parsing,
// no signing, no TLS). A child process plays the Extensions API, the Telemetry API and
// CloudWatch; a second one reads the log lines from a pipe, as Lambda's log agent does.
//
// Per invocation: the INVOKE answer on the kept-alive Extensions API connection, a log line, a
// CPU sample (/proc/stat and /proc/uptime, each opened, read and closed), a PutMetricData round
// trip and its log line, the telemetry batch received and answered on a thread of its own that
// wakes the main thread, the end sample, a second round trip, three log lines and the
// next-event request. The peer idles 40 ms before each invocation, as the emulator's runtime
// does, so that caches are as cold as between two real invocations.
//
//   gcc -O2 -static -pthread -o /tmp/floor tools/floor/floor.c
//   /tmp/floor 100      # CPU per invocation (process CPU clock, both threads)
//   /tmp/floor 100 1    # without the CPU samples; 2: without the log lines; 3: without both
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int invocations;
static int skip;
static char bytes[4096];
static int doneSignal;
static int telemetryConn;
static int logPipe;

static void connectedPair(int* a, int* b) {
  const int one = 1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t size = sizeof addr;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &size) != 0) {
    perror("listen");
    exit(1);
  }
  *a = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*a, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    exit(1);
  }
  *b = accept(listener, NULL, NULL);
  close(listener);
  setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static void receive(int fd) {
  char buffer[8192];
  if (read(fd, buffer, sizeof buffer) <= 0) exit(1);
}

static void sendBytes(int fd, size_t n) {
  if (write(fd, bytes, n) != (ssize_t)n) exit(1);
}

static void* telemetry(void* unused) {
  (void)unused;
  for (int i = 0; i < invocations; i++) {
    receive(telemetryConn);
    sendBytes(telemetryConn, 38);
    eventfd_write(doneSignal, 1);
  }
  return NULL;
}

static void readProcFile(const char* path) {
  char buffer[8192];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, buffer, sizeof buffer) < 0) exit(1);
  close(fd);
}

static void sample(void) {
  if (skip & 1) return;
  readProcFile("/proc/stat");
  readProcFile("/proc/uptime");
}

static void logLine(void) {
  if (!(skip & 2)) sendBytes(logPipe, 130);
}

static double cpuMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  invocations = argc > 1 ? atoi(argv[1]) : 100;
  skip = argc > 2 ? atoi(argv[2]) : 0;
  if (invocations < 2) return 2;
  memset(bytes, 'x', sizeof bytes);
  int extensionsApi, platformSide, cloudWatch, cloudWatchSide, telemetrySide;
  connectedPair(&extensionsApi, &platformSide);
  connectedPair(&cloudWatch, &cloudWatchSide);
  connectedPair(&telemetrySide, &telemetryConn);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return 1;
  if (fork() == 0) {  // the log agent
    char buffer[4096];
    close(pipeEnds[1]);
    while (read(pipeEnds[0], buffer, sizeof buffer) > 0) {
    }
    _exit(0);
  }
  close(pipeEnds[0]);
  logPipe = pipeEnds[1];
  if (fork() == 0) {  // the platform and CloudWatch
    for (int i = 0; i < invocations; i++) {
      usleep(40000);
      sendBytes(platformSide, 276);  // the INVOKE event
      receive(cloudWatchSide);       // the first drain's publication
      sendBytes(cloudWatchSide, 400);
      usleep(2000);
      sendBytes(telemetrySide, 1300);  // the batch: start, runtimeDone, report
      receive(telemetrySide);
      receive(cloudWatchSide);  // the second drain's publication
      sendBytes(cloudWatchSide, 400);
      receive(platformSide);  // the next-event request
    }
    _exit(0);
  }
  doneSignal = eventfd(0, 0);
  pthread_t thread;
  pthread_create(&thread, NULL, telemetry, NULL);
  double start = 0;
  for (int i = 0; i < invocations; i++) {
    if (i == 1) start = cpuMs();  // the first invocation warms up
    receive(extensionsApi);
    logLine();
    sample();
    sendBytes(cloudWatch, 2200);
    receive(cloudWatch);
    logLine();
    eventfd_t value;
    eventfd_read(doneSignal, &value);
    sample();
    sendBytes(cloudWatch, 2200);
    receive(cloudWatch);
    logLine();
    logLine();
    logLine();
    sendBytes(extensionsApi, 178);
  }
  printf("cpu_per_invocation %.3f ms\n", (cpuMs() - start) / (invocations - 1));
  pthread_join(thread, NULL);
  close(logPipe);
  while (wait(NULL) > 0) {
  }
  return 0;
}
