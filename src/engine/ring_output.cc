/*
 * Ring output path: shared ring created at module start-up, or per-user
 * rings attached lazily with a back-off; publishing a finished request.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/engine/ring_output.h"

#include <ctime>
#include <unistd.h>

#include "src/core/binrec.h"
#include "src/core/ring.h"

namespace {

constexpr const char *kDefaultRingPath = "/dev/shm/ombrix";
constexpr time_t kRetrySeconds = 5;
constexpr size_t kPathSize = 4096;

ombrix_ring_t *ring_of_process()
{
    return static_cast<ombrix_ring_t *>(OMBRIX_G(ring));
}

const char *ring_template()
{
    return OMBRIX_G(shm_path) != NULL ? OMBRIX_G(shm_path) : kDefaultRingPath;
}

uint64_t ring_size()
{
    return ombrix_ring_effective_size(static_cast<long long>(OMBRIX_G(shm_size)));
}

} // namespace

void ombrix_ring_output_startup(void)
{
    OMBRIX_G(ring) = NULL;
    OMBRIX_G(ring_per_user) = 0;
    OMBRIX_G(ring_path_flags) = 0;
    OMBRIX_G(ring_retry_at) = 0;
    if (OMBRIX_G(output_mode_id) == OMBRIX_OUTPUT_FILE) {
        return;
    }
    ombrix_binrec_set_php_version(PHP_VERSION);

    char path[kPathSize];
    int flags = ombrix_path_expand(ring_template(), path, sizeof path, geteuid(), getegid());
    if (flags > 0) {
        /* Per-user template: every process attaches its own ring later. */
        OMBRIX_G(ring_per_user) = 1;
        OMBRIX_G(ring_path_flags) = flags;
    } else if (flags == 0) {
        OMBRIX_G(ring) = ombrix_ring_create(path, static_cast<size_t>(ring_size()));
    }
}

void ombrix_ring_output_shutdown(void)
{
    if (OMBRIX_G(ring) != NULL) {
        ombrix_ring_close(ring_of_process());
        OMBRIX_G(ring) = NULL;
    }
}

ombrix_ring_t *ombrix_ring_current(void)
{
    if (!OMBRIX_G(ring_per_user)) {
        return ring_of_process();
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (OMBRIX_G(ring) != NULL) {
        if (OMBRIX_G(ring_uid) == uid && OMBRIX_G(ring_gid) == gid) {
            return ring_of_process();
        }
        /* The process changed user or group: that ring is not ours. */
        ombrix_ring_close(ring_of_process());
        OMBRIX_G(ring) = NULL;
    }

    const time_t now = time(NULL);
    if (OMBRIX_G(ring_retry_at) != 0 && OMBRIX_G(ring_retry_at) > now) {
        return NULL;
    }
    char path[kPathSize];
    if (ombrix_path_expand(ring_template(), path, sizeof path, uid, gid) < 0) {
        OMBRIX_G(ring_retry_at) = now + kRetrySeconds;
        return NULL;
    }
    const mode_t mode = (OMBRIX_G(ring_path_flags) & OMBRIX_PATH_UID) ? 0600 : 0660;
    ombrix_ring_t *ring = ombrix_ring_attach(path, static_cast<size_t>(ring_size()), mode);
    if (ring == NULL) {
        OMBRIX_G(ring_retry_at) = now + kRetrySeconds;
        return NULL;
    }
    OMBRIX_G(ring) = ring;
    OMBRIX_G(ring_uid) = uid;
    OMBRIX_G(ring_gid) = gid;
    OMBRIX_G(ring_retry_at) = 0;
    return ring;
}

void ombrix_write_ring(ombrix_request_t *req)
{
    ombrix_ring_t *ring = ring_of_process();
    if (ring == NULL) {
        return;
    }
    /* Full ring: counted as a drop in the ring. Oversized record: not
     * published. Either way the request goes on unaffected. */
    (void)ombrix_ring_write_request(ring, req);
}

PHP_FUNCTION(ombrix_ring_stats)
{
    ZEND_PARSE_PARAMETERS_NONE();

    ombrix_ring_t *ring = ombrix_ring_current();
    if (ring == NULL) {
        RETURN_FALSE;
    }
    array_init(return_value);
    add_assoc_long(return_value, "records", static_cast<zend_long>(ombrix_ring_records(ring)));
    add_assoc_long(return_value, "drops", static_cast<zend_long>(ombrix_ring_drops(ring)));
    add_assoc_double(return_value, "fill_pct", ombrix_ring_fill_pct(ring));
    add_assoc_long(return_value, "capacity", static_cast<zend_long>(ombrix_ring_capacity(ring)));
    add_assoc_string(return_value, "path", ring->path != NULL ? ring->path : "");
    add_assoc_bool(return_value, "per_user", OMBRIX_G(ring_per_user) ? 1 : 0);
}
