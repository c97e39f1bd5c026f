/*
 * The profiler's observer: registration at module start-up, the
 * per-function initialisation that decides whether a function is observed
 * in this request, and the begin and end callbacks of observed calls.
 *
 * Functions whose file belongs to no component, internal functions, and
 * every function first called while no profile record is active get no
 * callbacks at all: the engine caches that answer in the function's
 * run-time cache for the rest of the request.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/profiler/profiler.h"

#include "src/core/components.h"
#include "src/core/control.h"

int ombrix_op_array_ext = -1;

namespace {

/* Component slot (index + 1) that ombrix_observer_init stored for the
 * function of `ed`. The execute data carries the function's run-time
 * cache, so this is one load. */
inline uintptr_t component_slot(const zend_execute_data *ed)
{
    return reinterpret_cast<uintptr_t>(
        reinterpret_cast<void **>(ed->run_time_cache)[ombrix_op_array_ext]);
}

/* The engine's hash of a file name. Names held by opcache are interned,
 * immutable and carry their hash; for any other name it is computed here
 * without writing it into the string. */
inline uint64_t filename_hash(const zend_string *fn)
{
    zend_ulong h = ZSTR_H(fn);
    return h != 0 ? h : zend_hash_func(ZSTR_VAL(fn), ZSTR_LEN(fn));
}

} // namespace

ombrix_class_cache_t *ombrix_class_cache_get(void)
{
    if (OMBRIX_G(class_cache) == NULL) {
        OMBRIX_G(class_cache) = ombrix_class_cache_create();
    }
    return OMBRIX_G(class_cache);
}

void ombrix_profiler_globals_free(void)
{
    if (OMBRIX_G(class_cache) != NULL) {
        ombrix_class_cache_destroy(OMBRIX_G(class_cache));
        OMBRIX_G(class_cache) = NULL;
    }
}

zend_observer_fcall_handlers ombrix_observer_init(zend_execute_data *ed)
{
    zend_observer_fcall_handlers none = {NULL, NULL};
    ombrix_profile_t *p = OMBRIX_G(profile);
    if (p == NULL) {
        return none;
    }
    zend_function *func = ed->func;
    if (func == NULL || func->type == ZEND_INTERNAL_FUNCTION) {
        return none;
    }
    zend_string *fn = func->op_array.filename;
    if (fn == NULL) {
        return none;
    }
    ombrix_class_cache_t *cc = ombrix_class_cache_get();
    if (cc == NULL) {
        return none;
    }
    uint16_t pidx = ombrix_class_cache_resolve(cc, filename_hash(fn), ZSTR_VAL(fn),
                                               static_cast<uint32_t>(ZSTR_LEN(fn)));
    if (pidx == OMBRIX_PIDX_NONE) {
        return none;
    }
    uint16_t c = ombrix_comp_for_pidx(p, cc, pidx);
    ZEND_OP_ARRAY_EXTENSION(&func->op_array, ombrix_op_array_ext) =
        reinterpret_cast<void *>(static_cast<uintptr_t>(c) + 1);
    zend_observer_fcall_handlers handlers = {ombrix_observer_begin, ombrix_observer_end};
    return handlers;
}

void ombrix_observer_begin(zend_execute_data *ed)
{
    ombrix_profile_t *p = OMBRIX_G(profile);
    if (UNEXPECTED(p == NULL)) {
        return;
    }
    if (UNEXPECTED(p->pending)) {
        ombrix_profile_decide(p);
        if (!p->on) {
            return;
        }
    }
    ombrix_profile_begin(p, component_slot(ed), ed, ombrix_now_ns());
}

void ombrix_observer_end(zend_execute_data *ed, zval *retval)
{
    (void)retval;
    ombrix_profile_t *p = OMBRIX_G(profile);
    if (UNEXPECTED(p == NULL)) {
        return;
    }
    /* ombrix_profile_end ignores the call while the decision is pending
     * or nothing is open; both are rare enough not to test them before
     * reading the clock. */
    ombrix_profile_end(p, component_slot(ed), ed, ombrix_now_ns());
}

void ombrix_profiler_init(void)
{
    if (!OMBRIX_G(profile_functions)) {
        return;
    }
    ombrix_op_array_ext = zend_get_op_array_extension_handle("ombrix");
    zend_observer_fcall_register(ombrix_observer_init);
    OMBRIX_G(profile_observer_registered) = 1;
}

void ombrix_profiler_shutdown(void)
{
    OMBRIX_G(profile) = NULL;
    ombrix_control_close();
}
