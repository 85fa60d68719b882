#include "toolbelt/error.h"

#include <cstring>

namespace zr::toolbelt {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not point into buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

}  // namespace zr::toolbelt
