// Internals of the flat interface that tests reach: the session driver the
// tunnel threads run.
#pragma once

#include <cstdint>

#include "qv_frp.h"

namespace qvtunnel {

using session_driver = int32_t (*)(qv_frp_client *);

// Makes the tunnel threads of later starts run driver instead of
// qv_frp_run; tests use it to hold a thread past frp_stop's wait.
void set_session_driver(session_driver driver);

}  // namespace qvtunnel
