/* qv_config.h: the layered configuration store of libqvutil.
 *
 * Settings come from built-in defaults and "quenvale-env.txt" files in the
 * global, user, project and profile tiers; an environment variable of the
 * same name overrides every tier. The store builds itself on first use and
 * is meant to be set up by one thread before others read it.
 */
#ifndef QV_CONFIG_H
#define QV_CONFIG_H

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

#endif /* QV_CONFIG_H */
