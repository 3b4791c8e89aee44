/* quenvale_frp.h: the flat tunnel interface of quenvale-frp.
 *
 * A host starts up to eight tunnels from one JSON configuration text, each
 * on a thread of its own, reads their configuration and status back as
 * JSON text, and stops them. Functions return 0 or -1; frp_last_error
 * tells why the last call failed.
 */
#ifndef QUENVALE_FRP_H
#define QUENVALE_FRP_H

#include <stddef.h>
#include <stdint.h>

#ifndef QV_API
#define QV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUENVALE_FRP_H */
