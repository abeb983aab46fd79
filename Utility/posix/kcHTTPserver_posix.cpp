// The HTTP transport on Linux: every I/O thread listens on the port itself
// (SO_REUSEPORT), so the kernel spreads new connections over the threads.
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdint>

#include "kcHTTPserver.h"

bool HTTPListenersSharePort() { return true; }

void PrepareHTTPListener(std::uintptr_t aSocket, bool aShared) {
  const int fd = static_cast<int>(aSocket);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a port left in TIME_WAIT is free
  if (aShared) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

size_t HTTPDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}
