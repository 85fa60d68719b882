#include "support/net.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/process.h"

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
  // getsockname writes the kernel-chosen port back into addr in network byte order, hence ntohs.
  if (::bind(fd, sa, len) == 0 && ::getsockname(fd, sa, &len) == 0) port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

BoundSocket::BoundSocket() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  // Any failed step closes the socket before throwing, so no descriptor leaks.
  if (fd_ < 0 || ::bind(fd_, sa, len) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, sa, &len) != 0) {
    Close();
    throw std::runtime_error("cannot bind a loopback socket");
  }
  port_ = ntohs(addr.sin_port);
}

void BoundSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string EnterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
        std::vector<std::string>{"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}}) {
    const ProcessResult r = RunProcess(argv);
    // argv[1] is "link" or "addr", which names the step that failed.
    if (r.exit_code != 0) return argv[1] + ": " + r.err;
  }
  return "";
}

}  // namespace zr::test
