#pragma once

// The limits library's C interface (libnbx.so.1): its records and the six
// functions this system calls. The binding (limits_library.cc) and our
// stand-in under platform/ are the only users of this header.

#include <cstddef>
#include <cstdint>

extern "C" {

/// The library's handle; opaque, only its address is held.
struct libzr;

/// Flags filled by nbx_init; bit 1 (value 2) means limiting is switched off.
typedef uint32_t nbx_limitihng_flags;

struct libzr_settings {
  int32_t zr_cpu;
  int32_t zr_cpu_w;
  int64_t zr_memory_phy;
  int64_t zr_swap;
  int32_t zr_nproc;
  int32_t zr_enters;
  int64_t zr_io;
  int32_t zr_iops;
  uint32_t zr_padding;
};

struct libzr_usage {
  uint64_t zru_now;
  int64_t zru_cpu;
  int64_t zru_mem;
  int64_t zru_swap;
  int64_t zru_nproc;
  int64_t zru_enters;
  int64_t zru_io;
  int64_t zru_iops;
  uint64_t zru_memf;
  uint64_t zru_swapf;
  uint64_t zru_nprocf;
  uint64_t zru_nsessf;
  uint64_t zru_cpuf;
  uint64_t zru_iof;
  uint64_t zru_iopsf;
  uint64_t zru_reserved[10];
};

struct zr_user_stat {
  uint32_t zrus_id;
  uint32_t zrus_rid;
  struct libzr_settings zrus_limits;
  struct libzr_usage zrus_usage;
};

/// Opens a handle; null on failure (errno set, *flags may tell why).
struct libzr* nbx_init(nbx_limitihng_flags* flags);
/// Stores a library-owned array of records and its length; 0 or an error number.
int32_t nbx_get_limits(struct libzr* handle, int32_t selector, struct zr_user_stat** array,
                       uint32_t* count);
/// Address of element `index` of an array from nbx_get_limits.
struct zr_user_stat* nbx_index_user_info(struct zr_user_stat* array, uint32_t index);
/// Releases an array from nbx_get_limits.
void nbx_free_user_info(struct zr_user_stat* array);
/// Releases a handle; the result carries no meaning for callers.
int32_t nbx_free(struct libzr* handle);
/// malloc'd description of an error number (release with free), or null.
char* nbx_get_errno_description(int32_t err);

}  // extern "C"

static_assert(sizeof(libzr_settings) == 48);
static_assert(offsetof(libzr_settings, zr_cpu) == 0);
static_assert(offsetof(libzr_settings, zr_cpu_w) == 4);
static_assert(offsetof(libzr_settings, zr_memory_phy) == 8);
static_assert(offsetof(libzr_settings, zr_swap) == 16);
static_assert(offsetof(libzr_settings, zr_nproc) == 24);
static_assert(offsetof(libzr_settings, zr_enters) == 28);
static_assert(offsetof(libzr_settings, zr_io) == 32);
static_assert(offsetof(libzr_settings, zr_iops) == 40);

static_assert(sizeof(libzr_usage) == 200);
static_assert(offsetof(libzr_usage, zru_now) == 0);
static_assert(offsetof(libzr_usage, zru_cpu) == 8);
static_assert(offsetof(libzr_usage, zru_mem) == 16);
static_assert(offsetof(libzr_usage, zru_swap) == 24);
static_assert(offsetof(libzr_usage, zru_nproc) == 32);
static_assert(offsetof(libzr_usage, zru_enters) == 40);
static_assert(offsetof(libzr_usage, zru_io) == 48);
static_assert(offsetof(libzr_usage, zru_iops) == 56);
static_assert(offsetof(libzr_usage, zru_memf) == 64);
static_assert(offsetof(libzr_usage, zru_swapf) == 72);
static_assert(offsetof(libzr_usage, zru_nprocf) == 80);
static_assert(offsetof(libzr_usage, zru_nsessf) == 88);
static_assert(offsetof(libzr_usage, zru_cpuf) == 96);
static_assert(offsetof(libzr_usage, zru_iof) == 104);
static_assert(offsetof(libzr_usage, zru_iopsf) == 112);
static_assert(offsetof(libzr_usage, zru_reserved) == 120);

static_assert(sizeof(zr_user_stat) == 256);
static_assert(offsetof(zr_user_stat, zrus_id) == 0);
static_assert(offsetof(zr_user_stat, zrus_rid) == 4);
static_assert(offsetof(zr_user_stat, zrus_limits) == 8);
static_assert(offsetof(zr_user_stat, zrus_usage) == 56);
