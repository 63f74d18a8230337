// The least CPU that any extension spends on its start-up in tools/emulator/measure.py's
// plain-HTTP setting (init_cpu_http), on the machine at hand: from exec to the first next-event
// request, the same requests on the same kind of connections as the extension, with nothing
// else: one thread, blocking sockets, each request written at once from a fixed template, answers
// searched only for what the next step needs, no event loop, no JSON parser, no signing, no TLS,
// no configuration file lookup, no time zone file, no signal handling.
//
// The peers are the emulator itself: measure.py starts this program as it starts the extension
// (Platform.run, the same environment, the same answers) and reads its process CPU clock at the
// same moment, once the emulator holds the first next-event request. Neither program pays for
// its peers, and both pay for exec and for a static program's start.
//
// In order, as the extension does them:
//   - a log line, then the registration (POST .../extension/register, asking for the account)
//     on a connection to the runtime API that stays open for the subscription and the
//     next-event request; from its answer only the extension's identifier and, when present,
//     the account;
//   - without the account, STS GetCallerIdentity on a connection of its own; beside it, Lambda
//     GetFunctionConcurrency on a connection to the Lambda endpoint, kept open for
//     GetAccountSettings, which follows only when nothing is reserved; both sent before their
//     answers are awaited, so that the calls run side by side as the extension's do;
//   - the listener the Telemetry API posts to: a dual-stack socket bound to LISTENER_PORT and
//     listening (nothing is posted before the first next-event request, so nothing is accepted);
//   - the subscription (PUT /2022-07-01/telemetry) on the runtime API connection;
//   - the AWS answers, then the next-event request; twelve log lines of about the extension's
//     sizes in all, each one write to stdout.
// AWS requests carry the headers of a signed request with a constant signature (the emulator
// answers unsigned requests unless told not to). alarm() bounds the whole run in time.
//
//   gcc -O2 -static -o /tmp/startup_floor tools/floor/startup_floor.c
//   (measure.py builds it and prints init_cpu_http_floor and init_cpu_http_vs_floor)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static char amzDate[64];  // 20261218T021547Z
static char logTime[64];  // 2026-12-18T02:15:47Z

static void fail(const char* what) {
  perror(what);
  exit(1);
}

static const char* env(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != NULL ? value : fallback;
}

// "host:port", "http://host:port" or "http://host:port/"
static void endpoint(const char* text, struct sockaddr_in* addr, char* hostPort, size_t size) {
  const char* start = strstr(text, "://");
  start = start != NULL ? start + 3 : text;
  snprintf(hostPort, size, "%s", start);
  char* slash = strchr(hostPort, '/');
  if (slash != NULL) *slash = '\0';
  char host[64];
  snprintf(host, sizeof host, "%s", hostPort);
  char* colon = strrchr(host, ':');
  if (colon == NULL) fail("endpoint without a port");
  *colon = '\0';
  *addr = (struct sockaddr_in){.sin_family = AF_INET, .sin_port = htons(atoi(colon + 1))};
  if (inet_pton(AF_INET, host, &addr->sin_addr) != 1) fail("endpoint host");
}

static int connectTo(const struct sockaddr_in* addr) {
  const int one = 1;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)addr, sizeof *addr) != 0) fail("connect");
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static void sendAll(int fd, const char* bytes, size_t n) {
  if (send(fd, bytes, n, MSG_NOSIGNAL) != (ssize_t)n) fail("send");
}

// Reads one answer whole (headers, then Content-Length bytes of body) into buffer, NUL-ended;
// returns its body. Anything but a 200 ends the program: the start-up would not be the same.
static char* readAnswer(int fd, char* buffer, size_t size) {
  size_t have = 0;
  char* body = NULL;
  size_t length = 0;
  while (body == NULL || have < (size_t)(body - buffer) + length) {
    const ssize_t n = read(fd, buffer + have, size - 1 - have);
    if (n <= 0) fail("read");
    have += (size_t)n;
    buffer[have] = '\0';
    if (body == NULL && (body = strstr(buffer, "\r\n\r\n")) != NULL) {
      body += 4;
      const char* field = strcasestr(buffer, "\r\nContent-Length:");
      length = field != NULL && field < body ? strtoul(field + 17, NULL, 10) : 0;
      if ((size_t)(body - buffer) + length >= size) fail("answer too long");
    }
  }
  if (strncmp(buffer, "HTTP/1.1 200 ", 13) != 0) {
    fprintf(stderr, "answer: %.60s\n", buffer);
    exit(1);
  }
  return body;
}

// The text after `key` up to the next character of `stop`, copied into out ("" when absent).
static void find(const char* text, const char* key, const char* stop, char* out, size_t size) {
  const char* at = strstr(text, key);
  out[0] = '\0';
  if (at == NULL) return;
  at += strlen(key);
  snprintf(out, size, "%.*s", (int)strcspn(at, stop), at);
}

static void logLine(const char* fields, const char* msg) {
  char line[512];
  const int n = snprintf(line, sizeof line,
                         "{%s\"level\":\"info\",\"msg\":\"%s\",\"service\":\"ovra-lambda-extension\","
                         "\"time\":\"%s\"}\n",
                         fields, msg, logTime);
  if (write(1, line, (size_t)n) != n) exit(1);
}

// A GET or POST with the headers of a SigV4-signed request and a constant signature.
static int awsRequest(char* out, size_t size, const char* method, const char* path,
                      const char* hostPort, const char* service, const char* extraHeaders,
                      const char* body) {
  const char* signedHeaders = *body ? "content-type;host;x-amz-date;x-amz-security-token"
                                    : "host;x-amz-date;x-amz-security-token";
  char length[40] = "";
  if (*body) snprintf(length, sizeof length, "Content-Length: %zu\r\n", strlen(body));
  return snprintf(out, size,
                  "%s %s HTTP/1.1\r\nHost: %s\r\n%sX-Amz-Date: %s\r\nX-Amz-Security-Token: %s\r\n"
                  "Authorization: AWS4-HMAC-SHA256 Credential=%s/%.8s/%s/%s/aws4_request, "
                  "SignedHeaders=%s, Signature=%064d\r\n%sUser-Agent: ovra-lambda-extension/0.1\r\n"
                  "\r\n%s",
                  method, path, hostPort, extraHeaders, amzDate, env("AWS_SESSION_TOKEN", ""),
                  env("AWS_ACCESS_KEY_ID", ""), amzDate, env("AWS_REGION", "us-east-1"), service,
                  signedHeaders, 0, length, body);
}

int main(int argc, char** argv) {
  (void)argc;
  alarm(30);
  // The UTC date by hand: glibc's gmtime reads the time zone's file first.
  const long now = (long)time(NULL), day = now / 86400, second = now % 86400;
  const long era = (day + 719468) / 146097, dayOfEra = day + 719468 - era * 146097;
  const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long m = (5 * dayOfYear + 2) / 153, month = m < 10 ? m + 3 : m - 9;
  const long year = yearOfEra + era * 400 + (month <= 2);
  snprintf(amzDate, sizeof amzDate, "%04ld%02ld%02ldT%02ld%02ld%02ldZ", year, month,
           dayOfYear - (153 * m + 2) / 5 + 1, second / 3600, second / 60 % 60, second % 60);
  snprintf(logTime, sizeof logTime, "%.4s-%.2s-%.2sT%.2s:%.2s:%.2sZ", amzDate, amzDate + 4,
           amzDate + 6, amzDate + 9, amzDate + 11, amzDate + 13);
  logLine("", "Starting ovra-lambda-extension");

  struct sockaddr_in runtimeAddr, lambdaAddr, stsAddr;
  char runtimeHost[80], lambdaHost[80], stsHost[80];
  endpoint(env("AWS_LAMBDA_RUNTIME_API", ""), &runtimeAddr, runtimeHost, sizeof runtimeHost);
  endpoint(env("AWS_ENDPOINT_URL", ""), &lambdaAddr, lambdaHost, sizeof lambdaHost);
  endpoint(env("AWS_ENDPOINT_URL_STS", env("AWS_ENDPOINT_URL", "")), &stsAddr, stsHost,
           sizeof stsHost);
  const char* name = strrchr(argv[0], '/') != NULL ? strrchr(argv[0], '/') + 1 : argv[0];
  const char* function = env("AWS_LAMBDA_FUNCTION_NAME", "");
  const char* listenerPort = env("LISTENER_PORT", "4243");

  char request[2048], answer[8192], message[256], fields[256];
  char id[64], account[32], reserved[16], unreserved[16];
  snprintf(message, sizeof message, "[client:Register] Registering using baseURLhttp://%s%s",
           runtimeHost, "/2020-01-01/extension");
  logLine("\"pkg\":\"extensionApi\",", message);
  const int runtime = connectTo(&runtimeAddr);
  int n = snprintf(request, sizeof request,
                   "POST /2020-01-01/extension/register HTTP/1.1\r\nHost: %s\r\n"
                   "Lambda-Extension-Name: %s\r\nLambda-Extension-Accept-Feature: accountId\r\n"
                   "Content-Length: 32\r\nUser-Agent: ovra-lambda-extension/0.1\r\n\r\n"
                   "{\"events\":[\"INVOKE\",\"SHUTDOWN\"]}",
                   runtimeHost, name);
  sendAll(runtime, request, (size_t)n);
  const char* body = readAnswer(runtime, answer, sizeof answer);
  find(answer, "Lambda-Extension-Identifier: ", "\r", id, sizeof id);
  find(body, "\"accountId\": \"", "\"", account, sizeof account);
  if (!*account) find(body, "\"accountId\":\"", "\"", account, sizeof account);
  snprintf(message, sizeof message, "[client:Register] Registration success with extensionId %s",
           id);
  logLine("\"pkg\":\"extensionApi\",", message);
  snprintf(fields, sizeof fields, "\"extensionID\":\"%s\",", id);
  logLine(fields, "Extension registration successful");

  int sts = -1;
  if (!*account) {
    sts = connectTo(&stsAddr);
    n = awsRequest(request, sizeof request, "POST", "/", stsHost, "sts",
                   "Content-Type: application/x-www-form-urlencoded\r\n",
                   "Action=GetCallerIdentity&Version=2011-06-15");
    sendAll(sts, request, (size_t)n);
  }
  const int lambda = connectTo(&lambdaAddr);
  char path[256];
  snprintf(path, sizeof path, "/2019-09-30/functions/%s/concurrency", function);
  n = awsRequest(request, sizeof request, "GET", path, lambdaHost, "lambda", "", "");
  sendAll(lambda, request, (size_t)n);

  snprintf(message, sizeof message, "[listener:Start] Starting on address:%s", listenerPort);
  logLine("\"pkg\":\"telemetryListener\",", message);
  const int one = 1, zero = 0;
  struct sockaddr_in6 any = {.sin6_family = AF_INET6, .sin6_port = htons(atoi(listenerPort))};
  const int listener = socket(AF_INET6, SOCK_STREAM, 0);
  if (listener < 0) fail("socket");
  setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, (struct sockaddr*)&any, sizeof any) != 0 || listen(listener, 4096) != 0)
    fail("listen");
  char uri[64];
  snprintf(uri, sizeof uri, "http://:%s/", listenerPort);
  snprintf(fields, sizeof fields, "\"url\":\"%s\",", uri);
  logLine(fields, "Telemetry listener started");

  snprintf(message, sizeof message, "[client:Subscribe] Subscribing using baseUrl:http://%s%s",
           runtimeHost, "/2022-07-01/telemetry");
  logLine("\"pkg\":\"telemetryApi\",", message);
  char subscription[512];
  const int length = snprintf(
      subscription, sizeof subscription,
      "{\"schemaVersion\":\"2022-07-01\",\"types\":[\"platform\"],\"buffering\":{\"maxItems\":1000,"
      "\"maxBytes\":262144,\"timeoutMs\":25},\"destination\":{\"protocol\":\"HTTP\",\"URI\":\"%s\","
      "\"method\":\"POST\",\"encoding\":\"JSON\"}}",
      uri);
  n = snprintf(request, sizeof request,
               "PUT /2022-07-01/telemetry HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
               "Lambda-Extension-Identifier: %s\r\nContent-Length: %d\r\n"
               "User-Agent: ovra-lambda-extension/0.1\r\n\r\n%s",
               runtimeHost, id, length, subscription);
  sendAll(runtime, request, (size_t)n);
  body = readAnswer(runtime, answer, sizeof answer);
  snprintf(message, sizeof message, "[client:Subscribe] Subscription success:%s", body);
  logLine("\"pkg\":\"telemetryApi\",", message);
  logLine("", "Telemetry API subscription successful");
  logLine("", "CloudWatch client initialized");

  if (sts >= 0) {
    readAnswer(sts, answer, sizeof answer);
    find(answer, "<Account>", "<", account, sizeof account);
  }
  body = readAnswer(lambda, answer, sizeof answer);
  find(body, "\"ReservedConcurrentExecutions\":", ",}", reserved, sizeof reserved);
  if (!*reserved) {
    n = awsRequest(request, sizeof request, "GET", "/2016-08-19/account-settings/", lambdaHost,
                   "lambda", "", "");
    sendAll(lambda, request, (size_t)n);
    body = readAnswer(lambda, answer, sizeof answer);
    find(body, "\"UnreservedConcurrentExecutions\":", ",}", unreserved, sizeof unreserved);
  }
  snprintf(fields, sizeof fields,
           "\"metrics\":{\"Memoryallocated\":%s,\"MaxConcurrencyLimit\":%d,\"Region\":\"%s\","
           "\"FuncName\":\"%s\",\"AccountID\":\"%s\"},",
           env("AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "128"), atoi(*reserved ? reserved : unreserved),
           env("AWS_REGION", ""), function, account);
  logLine(fields, "Fetched function configuration");
  logLine("", "Waiting for next event...");

  n = snprintf(request, sizeof request,
               "GET /2020-01-01/extension/event/next HTTP/1.1\r\nHost: %s\r\n"
               "Lambda-Extension-Identifier: %s\r\nUser-Agent: ovra-lambda-extension/0.1\r\n\r\n",
               runtimeHost, id);
  sendAll(runtime, request, (size_t)n);
  // The start-up ends here. The answer (or the connection's end) lets the program go.
  return read(runtime, answer, sizeof answer) < 0;
}
