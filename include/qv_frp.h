/* qv_frp.h: the frp client interface of quenvale-frp.
 *
 * One client stands for one proxy on one frp server. Open it from a
 * qv_frp_options record, run qv_frp_run on a thread of its own, call
 * qv_frp_stop from any thread to end it, wait for qv_frp_run to return,
 * then qv_frp_close. Functions return 0 or one of the QV_FRP_E* codes.
 */
#ifndef QV_FRP_H
#define QV_FRP_H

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

#endif /* QV_FRP_H */
