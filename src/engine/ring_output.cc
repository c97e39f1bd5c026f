/*
 * Ring output path: shared ring joined at module start-up, or per-user
 * rings attached lazily with a back-off; a look every few seconds whether
 * the ring is still the file at the path; publishing a finished request.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/engine/ring_output.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "src/core/binrec.h"
#include "src/core/defaults.h"
#include "src/core/mapguard.h"
#include "src/core/ring.h"
#include "src/host/oplog.h"

namespace {

constexpr time_t kRetrySeconds = 5;
/* How often a process looks whether its ring is still the file at the
 * path (it may have been replaced or removed by others). */
constexpr time_t kCheckSeconds = 2;
constexpr size_t kPathSize = 4096;

/* Monotonic second from which the next look at the path is due. Forked
 * workers inherit it, so each looks at its first request after the
 * interval. */
time_t ring_check_at = 0;

/* Ring output with a path that expanded at start-up: only then is a ring
 * ever joined, retried or replaced. */
bool ring_wanted = false;

/* Generation of the mapping registry last looked at: a change means some
 * mapping of this process was cut (see mapguard.h). */
uint32_t ring_seen_gen = 0;

/* Placeholder flags of a per-user template (OMBRIX_PATH_UID, _GID), as
 * path expansion returned them at start-up; 0 for a fixed path. */
int ring_path_flags = 0;

/* The effective user and group the ring in use was opened for (for a
 * fixed path: those of the starting process). */
uid_t ring_uid = 0;
gid_t ring_gid = 0;

/* Wall-clock second from which the next attempt to attach a ring is due
 * after a failed one; 0 when none failed. */
time_t ring_retry_at = 0;

ombrix_ring_t *ring_of_process()
{
    return static_cast<ombrix_ring_t *>(OMBRIX_G(output.ring));
}

const char *ring_template()
{
    const char *path = OMBRIX_G(settings.shm_path);
    return path != NULL ? path : OMBRIX_DEFAULT_RING_PATH;
}

uint64_t ring_size()
{
    return ombrix_ring_effective_size(static_cast<long long>(OMBRIX_G(settings.shm_size)));
}

/* Monotonic seconds: the finishing request's end time when there is one
 * (already read, so the per-request look costs one comparison), otherwise
 * the clock. */
time_t monotonic_seconds()
{
    const ombrix_request_t *req = OMBRIX_G(request.current);
    if (req != NULL && (req->end_time.tv_sec != 0 || req->end_time.tv_nsec != 0)) {
        return req->end_time.tv_sec;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return ts.tv_sec;
}

/* Tells the operator why the ring at `path` could not be joined. */
void warn_ring_failed(const char *path, int err)
{
    const unsigned rules =
        OMBRIX_FILE_ROOT_OK | ((ring_path_flags & OMBRIX_PATH_GID) ? OMBRIX_FILE_GROUP_WRITE_OK : 0u);
    ombrix_oplog_file_failed(OMBRIX_OPLOG_RING, path, "cannot use the ring file", rules, err, false);
}

/* Joins (or creates) the ring the settings name for these ids; with
 * `warn`, a failure is told to the operator. */
ombrix_ring_t *ring_open_configured(uid_t uid, gid_t gid, bool warn = true)
{
    char path[kPathSize];
    if (ombrix_path_expand(ring_template(), path, sizeof path, uid, gid) < 0) {
        ombrix_oplog_warn(OMBRIX_OPLOG_RING, ring_template(), "cannot use the ring file", "the path does not expand");
        return NULL;
    }
    const size_t size = static_cast<size_t>(ring_size());
    ombrix_ring_t *ring;
    errno = 0;
    if (!OMBRIX_G(output.ring_per_user)) {
        ring = ombrix_ring_create(path, size);
    } else {
        const mode_t mode = (ring_path_flags & OMBRIX_PATH_UID) ? 0600 : 0660;
        ring = ombrix_ring_attach(path, size, mode);
    }
    if (ring == NULL && warn) {
        warn_ring_failed(path, errno);
    }
    return ring;
}

/* Tells the operator why the ring for these ids could not be joined again. */
void warn_ring_failed_for(uid_t uid, gid_t gid, int err)
{
    char path[kPathSize];
    if (ombrix_path_expand(ring_template(), path, sizeof path, uid, gid) >= 0) {
        warn_ring_failed(path, err);
    }
}

void ring_adopt(ombrix_ring_t *ring, uid_t uid, gid_t gid)
{
    OMBRIX_G(output.ring) = ring;
    ring_uid = uid;
    ring_gid = gid;
    ring_retry_at = 0;
}

} // namespace

void ombrix_ring_output_startup(void)
{
    OMBRIX_G(output.ring) = NULL;
    OMBRIX_G(output.ring_per_user) = 0;
    ring_path_flags = 0;
    ring_retry_at = 0;
    ring_wanted = false;
    if (OMBRIX_G(output.mode_id) == OMBRIX_OUTPUT_FILE) {
        return;
    }
    ombrix_binrec_set_php_version(PHP_VERSION);

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    char path[kPathSize];
    int flags = ombrix_path_expand(ring_template(), path, sizeof path, uid, gid);
    if (flags > 0) {
        /* Per-user template: every process attaches its own ring later. */
        OMBRIX_G(output.ring_per_user) = 1;
        ring_path_flags = flags;
        ring_wanted = true;
    } else if (flags == 0) {
        /* The ids of the starting process name the shared ring for good;
         * a failure (another configuration's ring in use) is retried at
         * requests, with the back-off. */
        ring_uid = uid;
        ring_gid = gid;
        errno = 0;
        OMBRIX_G(output.ring) = ombrix_ring_create(path, static_cast<size_t>(ring_size()));
        if (OMBRIX_G(output.ring) == NULL) {
            warn_ring_failed(path, errno);
        }
        ring_check_at = monotonic_seconds() + kCheckSeconds;
        ring_wanted = true;
    }
}

void ombrix_ring_output_shutdown(void)
{
    ring_wanted = false;
    if (OMBRIX_G(output.ring) != NULL) {
        ombrix_ring_close(ring_of_process());
        OMBRIX_G(output.ring) = NULL;
    }
}

ombrix_ring_t *ombrix_ring_current(void)
{
    if (!ring_wanted) {
        return NULL;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    if (OMBRIX_G(output.ring_per_user)) {
        uid = geteuid();
        gid = getegid();
        if (OMBRIX_G(output.ring) != NULL && (ring_uid != uid || ring_gid != gid)) {
            /* The process changed user or group: that ring is not ours. */
            ombrix_ring_close(ring_of_process());
            OMBRIX_G(output.ring) = NULL;
        }
    } else {
        uid = ring_uid;
        gid = ring_gid;
    }

    ombrix_ring_t *ring = ring_of_process();
    if (ring != NULL) {
        const uint32_t gen = ombrix_mapguard_generation();
        if (gen != ring_seen_gen) {
            ring_seen_gen = gen;
            if (ombrix_ring_cut(ring)) {
                ring_check_at = 0; /* the file was cut under us: join again now */
            }
        }
        const time_t mono = monotonic_seconds();
        if (mono < ring_check_at) {
            return ring;
        }
        ring_check_at = mono + kCheckSeconds;
        if (!ombrix_ring_cut(ring) && ombrix_ring_at_path(ring) == OMBRIX_RING_PATH_SAME) {
            return ring;
        }
        /* Replaced or removed by others: records written here reach no
         * reader of the path any more. Join the file there now; until that
         * works, keep the old mapping, which stays valid. */
        ombrix_ring_t *fresh = ring_open_configured(uid, gid, false);
        const int err = errno;
        if (fresh == NULL) {
            /* Cut, and the path is not ours to join (a worker of a root
             * master): grow the file back through the inherited descriptor.
             * Only when that fails too is there something to tell. */
            fresh = ombrix_ring_restore(ring);
        }
        if (fresh == NULL) {
            warn_ring_failed_for(uid, gid, err);
            return ring;
        }
        /* What went into a cut mapping is lost: count it where it shows. */
        ombrix_ring_count_drops(fresh, ombrix_ring_cut_losses(ring));
        ombrix_ring_close(ring);
        ring_adopt(fresh, uid, gid);
        return fresh;
    }

    const time_t now = time(NULL);
    if (ring_retry_at != 0 && ring_retry_at > now) {
        return NULL;
    }
    ring = ring_open_configured(uid, gid);
    if (ring == NULL) {
        ring_retry_at = now + kRetrySeconds;
        return NULL;
    }
    ring_adopt(ring, uid, gid);
    ring_check_at = monotonic_seconds() + kCheckSeconds;
    return ring;
}

void ombrix_write_ring(ombrix_request_t *req)
{
    ombrix_ring_t *ring = ring_of_process();
    if (ring == NULL) {
        return;
    }
    /* A record above the heap buffer is published with its lists
     * shortened; one the ring refuses (full) is counted as a drop there.
     * Either way the request goes on unaffected. */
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
    add_assoc_bool(return_value, "per_user", OMBRIX_G(output.ring_per_user) ? 1 : 0);
}
