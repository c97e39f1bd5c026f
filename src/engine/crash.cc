/*
 * Crash recovery as module start-up sees it: the health file is consulted
 * with the settings of this process, the auto-disable warning is given, and
 * the fatal-signal handler is installed. The file and the handler are in
 * src/core/health.cc.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"

#include "src/core/health.h"

int ombrix_health_init(void)
{
    return ombrix_health_open(OMBRIX_G(health_path), static_cast<long long>(OMBRIX_G(crash_threshold)),
                              static_cast<long long>(OMBRIX_G(crash_window)));
}

bool ombrix_health_startup(void)
{
    if (ombrix_health_init() < 0) {
        php_error_docref(NULL, E_WARNING,
                         "Ombrix auto-disabled due to repeated crashes in last %ld seconds. "
                         "Remove %s to re-enable.",
                         static_cast<long>(ombrix_health_window(static_cast<long long>(OMBRIX_G(crash_window)))),
                         ombrix_health_path());
        OMBRIX_G(enabled) = 0;
        return false;
    }
    ombrix_health_install_handlers();
    return true;
}
