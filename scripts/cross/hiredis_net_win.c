/* Stands in for hiredis's net.c in the Windows build. vesperproxy connects
   to Redis over its own sockets and hands hiredis only bytes to parse and
   commands to format, so hiredis's own connect functions are never called;
   they are here only so that hiredis.c links, and each one fails. */
#include <errno.h>
#include <string.h>

#include "hiredis.h"
#include "net.h"

/* hiredis.c words its errors with the POSIX strerror_r. */
int strerror_r(int err, char *buf, size_t len) { return strerror_s(buf, len, err); }

static int Unsupported(redisContext *c) {
  c->err = REDIS_ERR_IO;
  strncpy(c->errstr, "hiredis connections are not built for Windows", sizeof(c->errstr) - 1);
  c->errstr[sizeof(c->errstr) - 1] = '\0';
  return REDIS_ERR;
}

int redisCheckSocketError(redisContext *c) { return Unsupported(c); }

int redisContextSetTimeout(redisContext *c, const struct timeval tv) {
  (void)tv;
  return Unsupported(c);
}

int redisContextConnectTcp(redisContext *c, const char *addr, int port,
                           const struct timeval *timeout) {
  (void)addr, (void)port, (void)timeout;
  return Unsupported(c);
}

int redisContextConnectBindTcp(redisContext *c, const char *addr, int port,
                               const struct timeval *timeout, const char *source_addr) {
  (void)addr, (void)port, (void)timeout, (void)source_addr;
  return Unsupported(c);
}

int redisContextConnectUnix(redisContext *c, const char *path, const struct timeval *timeout) {
  (void)path, (void)timeout;
  return Unsupported(c);
}

int redisKeepAlive(redisContext *c, int interval) {
  (void)interval;
  return Unsupported(c);
}
