#include "support/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zr::test {

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  int port = -1;
  if (::bind(fd, sa, len) == 0 && ::getsockname(fd, sa, &len) == 0) port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace zr::test
