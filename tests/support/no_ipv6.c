// Preloaded (LD_PRELOAD) into a server under test to stand for a machine
// without IPv6: socket(AF_INET6, ...) fails with EAFNOSUPPORT, as the kernel
// answers when IPv6 is not there. Every other socket is made as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

static int (*nextSocket)(int, int, int);

// Found once, when the library is loaded, before any thread can call socket.
__attribute__((constructor)) static void findNextSocket(void) {
  *(void**)&nextSocket = dlsym(RTLD_NEXT, "socket");
}

int socket(int domain, int type, int protocol) {
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return nextSocket(domain, type, protocol);
}
