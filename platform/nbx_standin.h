#pragma once

// Extra operations of our stand-in limits library, for tests only: they
// prove that every handle and array is released and restart the reading count.

#include <cstdint>

extern "C" {
/// Handles from nbx_init not yet released with nbx_free.
int64_t nbx_standin_live_handles(void);
/// Arrays from nbx_get_limits not yet released with nbx_free_user_info.
int64_t nbx_standin_live_arrays(void);
/// Makes the next nbx_init the first reading again.
void nbx_standin_reset_readings(void);
}
