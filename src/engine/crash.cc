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

#include <cerrno>

#include "src/core/health.h"
#include "src/host/oplog.h"

int ombrix_health_init(void)
{
    return ombrix_health_open(OMBRIX_G(settings.health_path),
                              static_cast<long long>(OMBRIX_G(settings.crash_threshold)),
                              static_cast<long long>(OMBRIX_G(settings.crash_window)));
}

bool ombrix_health_startup(void)
{
    errno = 0;
    const int rc = ombrix_health_init();
    uint32_t crashes, disabled;
    int64_t last_crash, last_reset;
    ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
    if (last_reset == 0) {
        /* No file mapped (a mapped one always carries its creation or reset
         * time): crashes go uncounted and the switch-off cannot happen. */
        ombrix_oplog_file_failed(OMBRIX_OPLOG_HEALTH, ombrix_health_path(), "cannot use the health file",
                                 OMBRIX_FILE_ROOT_OK | OMBRIX_FILE_GROUP_WRITE_OK | OMBRIX_FILE_ANY_MODE, errno, false);
    }
    if (rc < 0) {
        const long long window = static_cast<long long>(OMBRIX_G(settings.crash_window));
        php_error_docref(NULL, E_WARNING,
                         "Ombrix auto-disabled due to repeated crashes in last %ld seconds. "
                         "Remove %s to re-enable.",
                         static_cast<long>(ombrix_health_window(window)), ombrix_health_path());
        OMBRIX_G(settings.enabled) = 0;
        return false;
    }
    ombrix_health_install_handlers();
    return true;
}
