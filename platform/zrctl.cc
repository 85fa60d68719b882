// The ZR control tool for hosts without it: "zrctl list" prints a header line
// and one line per user "uid cpu pmem smem nproc" from the limits library it
// is linked with (the stand-in, or the control-group library in cgroup/).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nbx/libnbx_abi.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "list") != 0) {
    std::fprintf(stderr, "usage: zrctl list\n");
    return 2;
  }
  nbx_limitihng_flags flags = 0;
  libzr* handle = nbx_init(&flags);
  if (handle == nullptr) {
    const int err = errno;
    std::fprintf(stderr, "zrctl: %s\n",
                 (flags & 2) != 0 ? "ZR limiting is disabled" : std::strerror(err));
    return 1;
  }
  zr_user_stat* array = nullptr;
  uint32_t count = 0;
  const int32_t rc = nbx_get_limits(handle, -1, &array, &count);
  if (rc != 0) {
    std::fprintf(stderr, "zrctl: %s\n", std::strerror(rc));
    nbx_free(handle);
    return 1;
  }
  std::string out = "uid cpu pmem smem nproc\n";
  for (uint32_t i = 0; i < count; ++i) {
    const zr_user_stat* rec = nbx_index_user_info(array, i);
    const libzr_settings& l = rec->zrus_limits;
    out += std::to_string(rec->zrus_id) + ' ' + std::to_string(l.zr_cpu) + ' ' +
           std::to_string(l.zr_memory_phy) + ' ' + std::to_string(l.zr_swap) + ' ' +
           std::to_string(l.zr_nproc) + '\n';
  }
  nbx_free_user_info(array);
  nbx_free(handle);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
