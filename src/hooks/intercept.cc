#include "src/hooks/intercept.h"

#include "src/core/arena.h"
#include "src/core/http_log.h"
#include "src/core/query_log.h"
#include "src/hooks/backtrace.h"
#include "src/hooks/hooks.h"

const zend_module_dep ombrix_module_deps[] = {
    ZEND_MOD_OPTIONAL("pdo")
    ZEND_MOD_OPTIONAL("mysqli")
    ZEND_MOD_OPTIONAL("curl")
    ZEND_MOD_OPTIONAL("redis")
    ZEND_MOD_END
};

zend_internal_function *ombrix_hook_find(const ombrix_hook_t *hook)
{
    HashTable *table = CG(function_table);
    if (hook->class_name != NULL) {
        /* Class keys are lower-case; a plain key lookup needs no temporary
         * engine string. */
        zend_class_entry *ce = static_cast<zend_class_entry *>(
            zend_hash_str_find_ptr(CG(class_table), hook->class_name, hook->class_len));
        if (ce == NULL) {
            return NULL;
        }
        table = &ce->function_table;
    }
    zend_function *fn = static_cast<zend_function *>(
        zend_hash_str_find_ptr(table, hook->name, hook->name_len));
    if (fn == NULL || fn->type != ZEND_INTERNAL_FUNCTION) {
        return NULL;
    }
    return &fn->internal_function;
}

namespace {

/* The method `hook` names in `ce`'s own table when it is an internal
 * function, else null. */
zend_internal_function *method_of(zend_class_entry *ce, const ombrix_hook_t *hook)
{
    zend_function *fn = static_cast<zend_function *>(
        zend_hash_str_find_ptr(&ce->function_table, hook->name, hook->name_len));
    return fn != NULL && fn->type == ZEND_INTERNAL_FUNCTION ? &fn->internal_function : NULL;
}

/* In every internal class derived from a method target's class, swaps the
 * method's handler: the saved one for the wrapper on install, back on
 * restore. (User classes copy their parent's handler when they are
 * declared and die with the request or the script cache.) */
void swap_derived(const ombrix_hook_t *table, size_t count, bool install)
{
    for (size_t i = 0; i < count; i++) {
        const ombrix_hook_t *hook = &table[i];
        if (hook->class_name == NULL || *hook->slot == NULL) {
            continue;
        }
        zend_class_entry *base = static_cast<zend_class_entry *>(
            zend_hash_str_find_ptr(CG(class_table), hook->class_name, hook->class_len));
        if (base == NULL) {
            continue;
        }
        const zif_handler from = install ? *hook->slot : hook->wrapper;
        const zif_handler to = install ? hook->wrapper : *hook->slot;
        zval *entry;
        ZEND_HASH_MAP_FOREACH_VAL(CG(class_table), entry) {
            zend_class_entry *ce = static_cast<zend_class_entry *>(Z_PTR_P(entry));
            if (ce == base || ce->type != ZEND_INTERNAL_CLASS || !instanceof_function(ce, base)) {
                continue;
            }
            zend_internal_function *fn = method_of(ce, hook);
            if (fn != NULL && fn->handler == from) {
                fn->handler = to;
            }
        } ZEND_HASH_FOREACH_END();
    }
}

} // namespace

void ombrix_hooks_install_derived(const ombrix_hook_t *table, size_t count)
{
    swap_derived(table, count, true);
}

void ombrix_hooks_restore_derived(const ombrix_hook_t *table, size_t count)
{
    swap_derived(table, count, false);
}

void ombrix_hooks_install(const ombrix_hook_t *table, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const ombrix_hook_t *hook = &table[i];
        zend_internal_function *fn = ombrix_hook_find(hook);
        if (fn == NULL || fn->handler == NULL) {
            continue;
        }
        *hook->slot = fn->handler;
        fn->handler = hook->wrapper;
    }
}

void ombrix_hooks_restore(const ombrix_hook_t *table, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const ombrix_hook_t *hook = &table[i];
        if (*hook->slot == NULL) {
            continue;
        }
        zend_internal_function *fn = ombrix_hook_find(hook);
        if (fn != NULL) {
            fn->handler = *hook->slot;
        }
        *hook->slot = NULL;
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

const ombrix_list_env_t ombrix_hook_list_env = {list_block_alloc, list_block_release,
                                                ombrix_capture_backtrace};

void ombrix_hooks_request_free(ombrix_request_t *req)
{
    ombrix_query_log_release(req, &ombrix_hook_list_env);
    ombrix_http_log_release(req, &ombrix_hook_list_env);
}
