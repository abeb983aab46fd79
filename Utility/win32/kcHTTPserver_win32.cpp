// The HTTP transport on Windows: listeners bound for exclusive use, so that
// no other program can take the port over (SO_REUSEADDR would let one).
#include <boost/asio/ip/tcp.hpp>  // Winsock before <windows.h>
#include <cstdint>

#include "WinSupport.h"
#include "kcHTTPserver.h"

void PrepareHTTPListener(std::uintptr_t aSocket) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(aSocket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
}

size_t HTTPDescriptorLimit() { return SIZE_MAX; }
