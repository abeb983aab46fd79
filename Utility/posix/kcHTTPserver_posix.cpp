// The HTTP transport on Linux. A listening socket without SO_REUSEPORT keeps
// the port to itself: another socket's bind fails while it listens, with or
// without that option. SO_REUSEADDR only lets a restart bind a port whose old
// connections linger in TIME_WAIT; it never lets a second listener in.
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdint>

#include "kcHTTPserver.h"

void PrepareHTTPListener(std::uintptr_t aSocket) {
  const int on = 1;
  setsockopt(static_cast<int>(aSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

size_t HTTPDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}
