// Small shims over the few mbed TLS calls that differ between 2.28 and 3.x.
#pragma once

#include <mbedtls/version.h>

#if MBEDTLS_VERSION_MAJOR >= 3
#define QV_MBEDTLS3 1
#else
#define QV_MBEDTLS3 0
#endif

#if !QV_MBEDTLS3
#include <mbedtls/net_sockets.h>  // MBEDTLS_ERR_NET_* live here in 2.x
#else
#include <mbedtls/net_sockets.h>
#endif
