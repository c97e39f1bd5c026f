#include "src/hooks/intercept.h"

#include "src/core/arena.h"
#include "src/hooks/backtrace.h"

namespace {

zend_class_entry *class_of(const ombrix_hook_t *hook)
{
    /* Class keys are lower-case; a plain key lookup needs no temporary
     * engine string. */
    const std::string_view name = hook->target.class_name;
    return static_cast<zend_class_entry *>(zend_hash_str_find_ptr(CG(class_table), name.data(), name.size()));
}

/* The method `hook` names in `ce`'s own table when it is an internal
 * function, else null. */
zend_internal_function *method_of(zend_class_entry *ce, const ombrix_hook_t *hook)
{
    const std::string_view name = hook->target.name;
    zend_function *fn =
        static_cast<zend_function *>(zend_hash_str_find_ptr(&ce->function_table, name.data(), name.size()));
    return fn != NULL && fn->type == ZEND_INTERNAL_FUNCTION ? &fn->internal_function : NULL;
}

/* The internal function entry of a target, or null when it is missing or
 * not an internal function. Allocates nothing. */
zend_internal_function *target_of(const ombrix_hook_t *hook)
{
    if (hook->target.class_name.empty()) {
        const std::string_view name = hook->target.name;
        zend_function *fn =
            static_cast<zend_function *>(zend_hash_str_find_ptr(CG(function_table), name.data(), name.size()));
        return fn != NULL && fn->type == ZEND_INTERNAL_FUNCTION ? &fn->internal_function : NULL;
    }
    zend_class_entry *ce = class_of(hook);
    return ce != NULL ? method_of(ce, hook) : NULL;
}

/* In every internal class derived from a method target's class, swaps the
 * method's handler: the saved one for the wrapper on install, back on
 * restore. (User classes copy their parent's handler when they are
 * declared and die with the request or the script cache.) */
void swap_derived(const ombrix_hook_family_t *family, bool install)
{
    for (size_t i = 0; i < family->count; i++) {
        const ombrix_hook_t *hook = family->hooks[i];
        if (hook->target.class_name.empty() || hook->saved == NULL) {
            continue;
        }
        zend_class_entry *base = class_of(hook);
        if (base == NULL) {
            continue;
        }
        const zif_handler from = install ? hook->saved : hook->wrapper;
        const zif_handler to = install ? hook->wrapper : hook->saved;
        zval *entry;
        ZEND_HASH_MAP_FOREACH_VAL(CG(class_table), entry)
        {
            zend_class_entry *ce = static_cast<zend_class_entry *>(Z_PTR_P(entry));
            if (ce == base || ce->type != ZEND_INTERNAL_CLASS || !instanceof_function(ce, base)) {
                continue;
            }
            zend_internal_function *fn = method_of(ce, hook);
            if (fn != NULL && fn->handler == from) {
                fn->handler = to;
            }
        }
        ZEND_HASH_FOREACH_END();
    }
}

} // namespace

void ombrix_hook_family_install(ombrix_hook_family_t *family)
{
    if (family->installed) {
        return;
    }
    family->installed = true;
    for (size_t i = 0; i < family->count; i++) {
        ombrix_hook_t *hook = family->hooks[i];
        zend_internal_function *fn = target_of(hook);
        if (fn == NULL || fn->handler == NULL) {
            continue;
        }
        hook->saved = fn->handler;
        fn->handler = hook->wrapper;
    }
    if (family->derived) {
        swap_derived(family, true);
    }
    if (family->forget != NULL) {
        family->forget();
    }
}

void ombrix_hook_family_restore(ombrix_hook_family_t *family)
{
    if (!family->installed) {
        return;
    }
    family->installed = false;
    if (family->derived) {
        swap_derived(family, false);
    }
    for (size_t i = 0; i < family->count; i++) {
        ombrix_hook_t *hook = family->hooks[i];
        if (hook->saved == NULL) {
            continue;
        }
        zend_internal_function *fn = target_of(hook);
        if (fn != NULL) {
            fn->handler = hook->saved;
        }
        hook->saved = NULL;
    }
    if (family->forget != NULL) {
        family->forget();
    }
}

namespace {

/* A block of a statement or HTTP call list: from the process's request
 * arena, never from the request's memory, so what the application may
 * allocate under its memory_limit is the same with tracing. */
void *list_block_alloc(size_t size)
{
    return ombrix_arena_take(&ombrix_request_arena, size);
}

/* The blocks come back together when the next request begins. */
void list_block_release(void *ptr)
{
    (void)ptr;
}

} // namespace

const ombrix_list_env_t ombrix_hook_list_env = {list_block_alloc, list_block_release, ombrix_capture_backtrace};
