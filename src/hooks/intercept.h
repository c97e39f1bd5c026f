/*
 * Interception of other extensions' internal functions and methods.
 *
 * A hook family lists its targets in a table of `ombrix_hook_t`. Install
 * swaps each target's internal handler for the family's wrapper and saves
 * the replaced handler in the target's slot; restore puts the saved handler
 * back. Wrappers follow one shape, with the traced path in a function of
 * its own so that an untraced call is two loads, two tests and a tail call
 * (OMBRIX_HOOK_WRAPPER below writes the first half):
 *
 *     ZEND_NAMED_FUNCTION(zif_ombrix_x)
 *     {
 *         zif_handler orig = OMBRIX_G(orig_x);
 *         if (EXPECTED(ombrix_sampled_request() == NULL)) {
 *             ombrix_hook_pass(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);
 *             return;
 *         }
 *         x_traced(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);
 *     }
 *
 *     zend_never_inline void x_traced(zif_handler orig, INTERNAL_FUNCTION_PARAMETERS)
 *     {
 *         ...take what will be recorded from the call frame...
 *         struct timespec done;
 *         uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
 *         ...look the record up again (ombrix_sampled_request) and record...
 *     }
 *
 * Wrappers never change arguments or the return value and never throw; an
 * exception raised by the saved handler stays pending for the caller.
 * The engine may leave the saved handler's call by longjmp (timeouts, fatal
 * errors), so no object with a destructor lives across it; at most a
 * counted engine string is held, which such a jump merely leaves to the
 * release of the request's memory.
 *
 * Load order: internal functions are registered when their extension is
 * loaded, but classes only at that extension's module start-up. The module
 * entry therefore names every hooked extension as an optional dependency
 * (`ombrix_module_deps`), which makes the engine start them before this
 * module whatever the order of the `extension=` lines, and shut them down
 * after it, so install and restore both find their targets. (An extension
 * loaded later by dl() during a request is not hooked.)
 */
#ifndef OMBRIX_HOOKS_INTERCEPT_H
#define OMBRIX_HOOKS_INTERCEPT_H

#include "php_ombrix.h"
#include "src/core/entry_list.h"

typedef struct ombrix_hook_t {
    const char *class_name; /* lower-case class name, null for a function */
    size_t class_len;
    const char *name; /* lower-case function or method name */
    size_t name_len;
    zif_handler *slot; /* receives the replaced handler; null = not hooked */
    zif_handler wrapper;
} ombrix_hook_t;

/* Extensions whose functions or classes are hooked; the module entry's
 * dependency list. */
extern const zend_module_dep ombrix_module_deps[];

/* The internal function entry of a target, or null when it is missing or
 * not an internal function. Allocates nothing. */
zend_internal_function *ombrix_hook_find(const ombrix_hook_t *hook);

/* Swaps every present target of `table` for its wrapper; missing targets
 * are skipped silently. */
void ombrix_hooks_install(const ombrix_hook_t *table, size_t count);

/* Puts back every saved handler whose target can still be found and clears
 * every slot. */
void ombrix_hooks_restore(const ombrix_hook_t *table, size_t count);

/* Method targets also live in the classes derived from their class that
 * were registered before install: an internal class copies the methods it
 * inherits when it is registered (PHP 8.4's driver classes Pdo\Sqlite,
 * Pdo\Mysql, ... derive from PDO at their extension's start-up), so such a
 * copy still holds the handler the target had. Install swaps, in every
 * derived class, each inherited copy that holds the handler now saved in
 * the target's slot; a method the derived class overrides has a handler of
 * its own and is left alone. Classes registered after install, and every
 * class a script declares, inherit the wrapper by themselves. Call after
 * ombrix_hooks_install; restore before ombrix_hooks_restore, which clears
 * the slots. */
void ombrix_hooks_install_derived(const ombrix_hook_t *table, size_t count);
void ombrix_hooks_restore_derived(const ombrix_hook_t *table, size_t count);

/* Calls the saved handler unchanged. A null slot (only possible once the
 * family was restored) leaves the call without effect. */
static zend_always_inline void ombrix_hook_pass(zif_handler orig, INTERNAL_FUNCTION_PARAMETERS)
{
    if (EXPECTED(orig != NULL)) {
        orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    }
}

/* Calls the saved handler between two monotonic clock readings; returns the
 * nanoseconds it took and leaves the second reading in `done`. */
static zend_always_inline uint64_t ombrix_hook_timed_call(zif_handler orig,
                                                          INTERNAL_FUNCTION_PARAMETERS,
                                                          struct timespec *done)
{
    struct timespec start;
    ombrix_clock(&start);
    ombrix_hook_pass(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);
    ombrix_clock(done);
    return ombrix_time_diff_ns(&start, done);
}

/* Argument `n` (1-based) of the call when it exists and is a string, else
 * null. The string belongs to the call frame, which keeps it until the
 * handler has returned. */
static zend_always_inline zend_string *ombrix_hook_str_arg(zend_execute_data *execute_data,
                                                           uint32_t n)
{
    if (ZEND_NUM_ARGS() < n) {
        return NULL;
    }
    zval *arg = ZEND_CALL_ARG(execute_data, n);
    return Z_TYPE_P(arg) == IS_STRING ? Z_STR_P(arg) : NULL;
}

/* The allocator and backtrace source of the statement and HTTP call lists:
 * the process's request arena (never the request's memory); the engine's
 * backtrace. */
extern const ombrix_list_env_t ombrix_hook_list_env;

/* Defines wrapper zif_ombrix_<name> around the handler saved in `slot` (an
 * lvalue: a module global or a file-level variable) and opens the body of
 * its traced path, which gets the saved handler as `orig` and the call's
 * `execute_data` and `return_value`:
 *
 *     OMBRIX_HOOK_WRAPPER(curl_exec, OMBRIX_G(orig_curl_exec))
 *     {
 *         ...
 *     }
 *
 * The traced path must look the record up again after the saved handler
 * returned (ombrix_sampled_request): a call may outlive its request. */
#define OMBRIX_HOOK_WRAPPER(name, slot)                                        \
    static zend_never_inline void name##_traced(zif_handler orig,              \
                                                INTERNAL_FUNCTION_PARAMETERS); \
    static ZEND_NAMED_FUNCTION(zif_ombrix_##name)                              \
    {                                                                          \
        zif_handler orig = (slot);                                             \
        if (EXPECTED(ombrix_sampled_request() == NULL)) {                      \
            ombrix_hook_pass(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);          \
            return;                                                            \
        }                                                                      \
        name##_traced(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);                 \
    }                                                                          \
    static zend_never_inline void name##_traced(zif_handler orig,              \
                                                INTERNAL_FUNCTION_PARAMETERS)

#endif
