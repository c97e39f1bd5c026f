/*
 * Error capture: stands in front of the engine's error callback, records
 * the error in the traced request and passes it on unchanged.
 *
 * Exception capture: stands in front of the engine's throw hook. Every
 * throw in a traced request copies the exception's class, message, file
 * and line into the record (the "last thrown" kept for a request that
 * ends with a status of 500 or more) and remembers the object's address
 * and handle, nothing more: no reference is taken, no userland code runs
 * (the declared properties of Exception and Error are read from their
 * slots, never through a method, __toString or __get, which a user class
 * may override). The uncaught exception comes to the error callback as
 * E_ERROR with the don't-bail flag; the object is no longer in
 * EG(exception) then, so it is looked for among the objects remembered at
 * their throw, newest first: one that the object store still holds at the
 * same handle and address, is a Throwable, and whose file and line are the
 * ones the engine reports the error at. Its previous-exception chain and
 * its trace are read then, while the engine still holds the object.
 *
 * Corner cases: an exception thrown and caught in a destructor while
 * another propagates is one more remembered object; the propagating one
 * is found behind it (unless more than kRemembered were thrown after it:
 * then only the error entry tells). An uncaught exception in a shutdown
 * function is found the same way, when the request has had none before:
 * the first uncaught exception of a request is the one kept. exit() is no
 * Throwable and is never remembered; exit() in a finally block drops the
 * exception in flight, which is then at most the last thrown.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "php_ombrix.h"
#include "src/core/text_cut.h"

#include "Zend/zend_exceptions.h"

namespace {

/* The engine's error callback as found at module start-up; null while
 * ours is not in front of it. Process-wide, like zend_error_cb itself. */
decltype(zend_error_cb) saved_error_cb = NULL;

/* The throw hook found at module start-up (another extension's, or
 * none), called after ours; and whether ours is installed. */
decltype(zend_throw_exception_hook) saved_throw_hook = NULL;
bool throw_hook_installed = false;

/* Slots (byte offsets into the object, as the engine's OBJ_PROP takes
 * them) of the declared properties of Exception and of Error. A subclass
 * keeps its parent's slots. -1: the property was not found. */
struct exception_slots {
    int message = -1;
    int file = -1;
    int line = -1;
    int trace = -1;
    int previous = -1;
};
exception_slots exception_slot_of, error_slot_of;

int slot_of(zend_class_entry *ce, zend_string *name)
{
    zend_property_info *info = (zend_property_info *)zend_hash_find_ptr(&ce->properties_info, name);
    if (info == NULL || (info->flags & ZEND_ACC_STATIC) != 0) {
        return -1;
    }
    return (int)info->offset;
}

void find_slots(exception_slots *s, zend_class_entry *ce)
{
    s->message = slot_of(ce, ZSTR_KNOWN(ZEND_STR_MESSAGE));
    s->file = slot_of(ce, ZSTR_KNOWN(ZEND_STR_FILE));
    s->line = slot_of(ce, ZSTR_KNOWN(ZEND_STR_LINE));
    s->trace = slot_of(ce, ZSTR_KNOWN(ZEND_STR_TRACE));
    s->previous = slot_of(ce, ZSTR_KNOWN(ZEND_STR_PREVIOUS));
}

/* The slots of `obj`'s base class, null for an object that is neither an
 * Exception nor an Error. */
const exception_slots *slots_of(const zend_object *obj)
{
    if (instanceof_function(obj->ce, zend_ce_exception)) {
        return &exception_slot_of;
    }
    if (instanceof_function(obj->ce, zend_ce_error)) {
        return &error_slot_of;
    }
    return NULL;
}

/* The value in slot `offset` of `obj`, dereferenced; null when the slot
 * is unknown, outside the object's table or unset. */
zval *slot(zend_object *obj, int offset)
{
    if (offset < 0 || (uint32_t)OBJ_PROP_TO_NUM((uint32_t)offset) >= (uint32_t)obj->ce->default_properties_count) {
        return NULL;
    }
    zval *zv = OBJ_PROP(obj, offset);
    ZVAL_DEREF(zv);
    return Z_TYPE_P(zv) == IS_UNDEF ? NULL : zv;
}

zend_string *slot_string(zend_object *obj, int offset)
{
    zval *zv = slot(obj, offset);
    return zv != NULL && Z_TYPE_P(zv) == IS_STRING ? Z_STR_P(zv) : NULL;
}

uint32_t slot_line(zend_object *obj, int offset)
{
    zval *zv = slot(obj, offset);
    return zv != NULL && Z_TYPE_P(zv) == IS_LONG && Z_LVAL_P(zv) >= 0 && Z_LVAL_P(zv) <= (zend_long)UINT32_MAX
        ? (uint32_t)Z_LVAL_P(zv)
        : 0;
}

template <size_t N>
void copy_string(char (&dst)[N], const zend_string *s)
{
    if (s != NULL) {
        ombrix_copy_cut(dst, N, ZSTR_VAL(s), ZSTR_LEN(s));
    } else {
        dst[0] = '\0';
    }
}

/* The objects thrown lately in the traced request: address and handle,
 * newest at (next - 1) % kRemembered. Compared only, never dereferenced
 * unless the object store still holds that very address at that handle. */
constexpr unsigned kRemembered = 16;
struct thrown_object {
    const zend_object *obj;
    uint32_t handle;
};
thrown_object remembered[kRemembered];
unsigned remembered_next = 0;
uint64_t remembered_for = 0; /* the request_id of the request they were thrown in */

/* `o` when the object store holds it still, else null. */
zend_object *still_held(const thrown_object &o)
{
    if (o.obj == NULL || o.handle >= EG(objects_store).top) {
        return NULL;
    }
    zend_object *held = EG(objects_store).object_buckets[o.handle];
    return held == o.obj && IS_OBJ_VALID(held) ? held : NULL;
}

/* Class, message, file and line of `obj` into `e`. */
void copy_head(ombrix_exception_t *e, zend_object *obj, const exception_slots *s)
{
    copy_string(e->cls, obj->ce->name);
    copy_string(e->message, slot_string(obj, s->message));
    copy_string(e->file, slot_string(obj, s->file));
    e->line = slot_line(obj, s->line);
    e->previous_count = 0;
    e->frame_count = 0;
}

/* Appends `n` bytes of `src` at `*len` of `dst` (`size` bytes), cut on a
 * UTF-8 boundary where the room ends. */
void append(char *dst, size_t size, size_t *len, const char *src, size_t n)
{
    if (*len + 1 >= size) {
        return;
    }
    *len += ombrix_copy_cut(dst + *len, size - *len, src, n);
}

zval *frame_member(HashTable *frame, zend_string *key, uint8_t type)
{
    zval *zv = zend_hash_find(frame, key);
    if (zv == NULL) {
        return NULL;
    }
    ZVAL_DEREF(zv);
    return Z_TYPE_P(zv) == type ? zv : NULL;
}

/* The first OMBRIX_EXC_FRAMES frames of the trace array in `trace`. */
void copy_frames(ombrix_exception_t *e, zval *trace)
{
    if (trace == NULL || Z_TYPE_P(trace) != IS_ARRAY) {
        return;
    }
    zval *entry;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL_P(trace), entry)
    {
        if (e->frame_count >= OMBRIX_EXC_FRAMES) {
            break;
        }
        ZVAL_DEREF(entry);
        if (Z_TYPE_P(entry) != IS_ARRAY) {
            continue;
        }
        HashTable *frame = Z_ARRVAL_P(entry);
        ombrix_exc_frame_t *f = &e->frames[e->frame_count++];
        size_t len = 0;
        f->function[0] = '\0';
        zval *cls = frame_member(frame, ZSTR_KNOWN(ZEND_STR_CLASS), IS_STRING);
        zval *call = frame_member(frame, ZSTR_KNOWN(ZEND_STR_TYPE), IS_STRING);
        zval *fn = frame_member(frame, ZSTR_KNOWN(ZEND_STR_FUNCTION), IS_STRING);
        if (cls != NULL) {
            append(f->function, sizeof f->function, &len, Z_STRVAL_P(cls), Z_STRLEN_P(cls));
            if (call != NULL) {
                append(f->function, sizeof f->function, &len, Z_STRVAL_P(call), Z_STRLEN_P(call));
            }
        }
        if (fn != NULL) {
            append(f->function, sizeof f->function, &len, Z_STRVAL_P(fn), Z_STRLEN_P(fn));
        }
        zval *file = frame_member(frame, ZSTR_KNOWN(ZEND_STR_FILE), IS_STRING);
        zval *line = frame_member(frame, ZSTR_KNOWN(ZEND_STR_LINE), IS_LONG);
        copy_string(f->file, file != NULL ? Z_STR_P(file) : NULL);
        f->line = line != NULL && Z_LVAL_P(line) >= 0 && Z_LVAL_P(line) <= (zend_long)UINT32_MAX
            ? (uint32_t)Z_LVAL_P(line)
            : 0;
    }
    ZEND_HASH_FOREACH_END();
}

/* The first OMBRIX_EXC_PREVIOUS of the chain behind `obj`. */
void copy_previous(ombrix_exception_t *e, zend_object *obj, const exception_slots *s)
{
    for (unsigned k = 0; k < OMBRIX_EXC_PREVIOUS; k++) {
        zval *prev = slot(obj, s->previous);
        if (prev == NULL || Z_TYPE_P(prev) != IS_OBJECT) {
            return;
        }
        obj = Z_OBJ_P(prev);
        s = slots_of(obj);
        if (s == NULL) {
            return;
        }
        ombrix_exc_previous_t *p = &e->previous[e->previous_count++];
        copy_string(p->cls, obj->ce->name);
        copy_string(p->message, slot_string(obj, s->message));
    }
}

void ombrix_throw_hook(zend_object *ex)
{
    ombrix_request_t *req = ombrix_sampled_request();
    /* A rethrow (ex null) names the exception in flight. */
    zend_object *obj = ex != NULL ? ex : EG(exception);
    if (req != NULL && obj != NULL && OMBRIX_G(settings.capture_errors)) {
        const exception_slots *s = slots_of(obj);
        if (s != NULL) {
            if (remembered_for != req->request_id) {
                remembered_next = 0;
                remembered_for = req->request_id;
            }
            remembered[remembered_next % kRemembered] = {obj, obj->handle};
            remembered_next++;
            if (req->exception_kind != OMBRIX_EXC_UNCAUGHT) {
                copy_head(&req->exception, obj, s);
                req->exception_kind = OMBRIX_EXC_THROWN;
            }
        }
    }
    if (saved_throw_hook != NULL) {
        saved_throw_hook(ex);
    }
}

/* The uncaught exception behind an error at `file`:`line`, or null. */
zend_object *find_uncaught(const ombrix_request_t *req, const zend_string *file, uint32_t line)
{
    if (remembered_for != req->request_id) {
        return NULL;
    }
    const unsigned n = remembered_next < kRemembered ? remembered_next : kRemembered;
    for (unsigned k = 1; k <= n; k++) {
        zend_object *obj = still_held(remembered[(remembered_next - k) % kRemembered]);
        if (obj == NULL || !instanceof_function(obj->ce, zend_ce_throwable)) {
            continue;
        }
        const exception_slots *s = slots_of(obj);
        if (s == NULL || slot_line(obj, s->line) != line) {
            continue;
        }
        zend_string *own = slot_string(obj, s->file);
        const bool no_file = own == NULL || ZSTR_LEN(own) == 0;
        if (file == NULL ? no_file : own != NULL && zend_string_equals(own, file)) {
            return obj;
        }
    }
    return NULL;
}

void note_uncaught(ombrix_request_t *req, const zend_string *file, uint32_t line)
{
    if (req->exception_kind == OMBRIX_EXC_UNCAUGHT) {
        return; /* the first one of the request is kept */
    }
    zend_object *obj = find_uncaught(req, file, line);
    if (obj == NULL) {
        return;
    }
    const exception_slots *s = slots_of(obj);
    ombrix_exception_t *e = &req->exception;
    copy_head(e, obj, s);
    copy_previous(e, obj, s);
    copy_frames(e, slot(obj, s->trace));
    req->exception_kind = OMBRIX_EXC_UNCAUGHT;
}

void ombrix_error_cb(int type, zend_string *error_filename, const uint32_t error_lineno, zend_string *message)
{
    ombrix_request_t *req = ombrix_sampled_request();
    if (req != NULL && OMBRIX_G(settings.capture_errors) && (type & E_DONT_BAIL) != 0) {
        note_uncaught(req, error_filename, error_lineno);
    }
    if (req != NULL && OMBRIX_G(settings.capture_errors) && req->error_count < OMBRIX_MAX_ERRORS) {
        ombrix_error_t *err = &req->errors[req->error_count];
        /* An uncaught exception comes as E_ERROR with the engine's "don't
         * bail" flag added (the engine goes on to unwind): recorded as
         * the fatal error it is, for the line and the level rules. */
        err->type = type & ~E_DONT_BAIL;
        struct timespec now;
        ombrix_clock(&now);
        err->offset_ns = ombrix_time_diff_ns(&req->start_time, &now);
        if (message != NULL) {
            ombrix_copy_text(err->message, sizeof err->message, ZSTR_VAL(message), ZSTR_LEN(message));
        } else {
            ombrix_copy_text(err->message, sizeof err->message, ZEND_STRL("(unknown)"));
        }
        /* Raised where no script runs (an auto_prepend_file that cannot
         * be opened, start-up), the error comes with no file or with the
         * engine's own interned "Unknown" and line 0: no place, recorded
         * as such (the line writes "-" and 0). */
        if (error_filename != NULL && error_filename != ZSTR_KNOWN(ZEND_STR_UNKNOWN_CAPITALIZED)) {
            ombrix_copy_cut(err->file, sizeof err->file, ZSTR_VAL(error_filename), ZSTR_LEN(error_filename));
            err->line = error_lineno;
        } else {
            err->file[0] = '\0';
            err->line = 0;
        }
        req->error_count++;
    }
    if (saved_error_cb != NULL) {
        saved_error_cb(type, error_filename, error_lineno, message);
    }
}

} // namespace

void ombrix_error_capture_startup(void)
{
    saved_error_cb = zend_error_cb;
    zend_error_cb = ombrix_error_cb;
    find_slots(&exception_slot_of, zend_ce_exception);
    find_slots(&error_slot_of, zend_ce_error);
    saved_throw_hook = zend_throw_exception_hook;
    zend_throw_exception_hook = ombrix_throw_hook;
    throw_hook_installed = true;
}

void ombrix_error_capture_shutdown(void)
{
    if (saved_error_cb != NULL) {
        zend_error_cb = saved_error_cb;
        saved_error_cb = NULL;
    }
    if (throw_hook_installed) {
        zend_throw_exception_hook = saved_throw_hook;
        saved_throw_hook = NULL;
        throw_hook_installed = false;
    }
}
