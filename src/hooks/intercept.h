/*
 * Interception of other extensions' internal functions and methods.
 *
 * A hook is one entry, `ombrix_hook_t`: the target's name, the wrapper that
 * stands in for it and the handler the wrapper replaced (`saved`, null while
 * the target is not hooked). OMBRIX_HOOK_WRAPPER below defines the entry
 * together with its wrapper. A hook family (`ombrix_hook_family_t`) lists
 * its entries in a table; install swaps each present target's internal
 * handler for its wrapper and keeps the replaced one in the entry, restore
 * puts it back. Wrappers follow one shape, with the traced path in a
 * function of its own so that an untraced call is two loads, two tests and
 * a tail call (the macro writes the first half):
 *
 *     ZEND_NAMED_FUNCTION(zif_ombrix_x)
 *     {
 *         zif_handler orig = x_hook.saved;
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
 * The saved handlers are file-level variables, not module globals: the
 * function and class tables they come from are the process's, and so is
 * what is swapped in them (the extension is built for non-thread-safe
 * engines only, see php_ombrix.h).
 *
 * Load order: internal functions are registered when their extension is
 * loaded, but classes only at that extension's module start-up. The module
 * entry therefore names every hooked extension as an optional dependency
 * (`ombrix_module_deps`, src/hooks/hooks.cc), which makes the engine start
 * them before this module whatever the order of the `extension=` lines,
 * and shut them down after it, so install and restore both find their
 * targets. The Redis family, installed at a process's first request rather
 * than at module start-up (see src/hooks/hooks.h), finds its class either
 * way. (An extension loaded later by dl() during a request is not hooked.)
 */
#ifndef OMBRIX_HOOKS_INTERCEPT_H
#define OMBRIX_HOOKS_INTERCEPT_H

#include <string_view>

#include "php_ombrix.h"
#include "src/core/entry_list.h"

/* A function (no class) or a method to hook, under the lower-case names
 * the engine's tables are keyed by. The lengths are the compiler's. */
typedef struct ombrix_hook_target_t {
    std::string_view class_name; /* empty for a function */
    std::string_view name;
} ombrix_hook_target_t;

constexpr ombrix_hook_target_t ombrix_hook_function(std::string_view name)
{
    return {{}, name};
}

constexpr ombrix_hook_target_t ombrix_hook_method(std::string_view class_name, std::string_view name)
{
    return {class_name, name};
}

typedef struct ombrix_hook_t {
    ombrix_hook_target_t target;
    zif_handler wrapper;
    zif_handler saved; /* the replaced handler while hooked, else null */
} ombrix_hook_t;

/* A hook family: its entries, in the order they are installed and
 * restored, and its install-once guard. */
typedef struct ombrix_hook_family_t {
    ombrix_hook_t *const *hooks;
    size_t count;
    /* Method targets are also swapped in the internal classes derived from
     * their class (see ombrix_hook_family_install). */
    bool derived;
    /* Called after install and after restore: forgets what the family
     * looked up in the engine meanwhile. May be null. */
    void (*forget)(void);
    /* Install was attempted and no restore followed. */
    bool installed;
} ombrix_hook_family_t;

template <size_t N>
constexpr ombrix_hook_family_t ombrix_hook_family(ombrix_hook_t *const (&hooks)[N], bool derived,
                                                  void (*forget)(void) = nullptr)
{
    return {hooks, N, derived, forget, false};
}

/* The families (beside their wrappers in src/hooks/hooks_*.cc). */
extern ombrix_hook_family_t ombrix_hooks_mysql;
extern ombrix_hook_family_t ombrix_hooks_curl;
extern ombrix_hook_family_t ombrix_hooks_file;
extern ombrix_hook_family_t ombrix_hooks_redis;

/* Once until the next restore (later calls do nothing): swaps every
 * present target of `family` for its wrapper, keeping the replaced
 * handler in the entry; missing targets are skipped silently.
 *
 * With `derived`: method targets also live in the classes derived from
 * their class that were registered before install. An internal class
 * copies the methods it inherits when it is registered (PHP 8.4's driver
 * classes Pdo\Sqlite, Pdo\Mysql, ... derive from PDO at their extension's
 * start-up), so such a copy still holds the handler the target had.
 * Install swaps, in every derived internal class, each inherited copy that
 * holds the handler now saved; a method the derived class overrides has a
 * handler of its own and is left alone. Classes registered after install,
 * and every class a script declares, inherit the wrapper by themselves. */
void ombrix_hook_family_install(ombrix_hook_family_t *family);

/* After an install: puts every saved handler back where its target (and,
 * with `derived`, its inherited copies) can still be found and clears
 * every entry's saved handler. Otherwise nothing. */
void ombrix_hook_family_restore(ombrix_hook_family_t *family);

/* Calls the saved handler unchanged. A null one (only possible once the
 * family was restored) leaves the call without effect. */
static zend_always_inline void ombrix_hook_pass(zif_handler orig, INTERNAL_FUNCTION_PARAMETERS)
{
    if (EXPECTED(orig != NULL)) {
        orig(INTERNAL_FUNCTION_PARAM_PASSTHRU);
    }
}

/* Calls the saved handler between two monotonic clock readings; returns the
 * nanoseconds it took and leaves the second reading in `done`. */
static zend_always_inline uint64_t ombrix_hook_timed_call(zif_handler orig, INTERNAL_FUNCTION_PARAMETERS,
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
static zend_always_inline zend_string *ombrix_hook_str_arg(zend_execute_data *execute_data, uint32_t n)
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

/* Defines the hook entry `<name>_hook` for `target` (ombrix_hook_function
 * or ombrix_hook_method) with its wrapper zif_ombrix_<name>, and opens the
 * body of the wrapper's traced path, which gets the saved handler as
 * `orig` and the call's `execute_data` and `return_value`:
 *
 *     OMBRIX_HOOK_WRAPPER(curl_exec, ombrix_hook_function("curl_exec"))
 *     {
 *         ...
 *     }
 *
 * The family's table then lists `&curl_exec_hook`. The traced path must
 * look the record up again after the saved handler returned
 * (ombrix_sampled_request): a call may outlive its request. */
#define OMBRIX_HOOK_WRAPPER(name, target)                                                        \
    static ZEND_NAMED_FUNCTION(zif_ombrix_##name);                                               \
    static constinit ombrix_hook_t name##_hook = {(target), zif_ombrix_##name, nullptr};         \
    static zend_never_inline void name##_traced(zif_handler orig, INTERNAL_FUNCTION_PARAMETERS); \
    static ZEND_NAMED_FUNCTION(zif_ombrix_##name)                                                \
    {                                                                                            \
        zif_handler orig = name##_hook.saved;                                                    \
        if (EXPECTED(ombrix_sampled_request() == NULL)) {                                        \
            ombrix_hook_pass(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);                            \
            return;                                                                              \
        }                                                                                        \
        name##_traced(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU);                                   \
    }                                                                                            \
    static zend_never_inline void name##_traced(zif_handler orig, INTERNAL_FUNCTION_PARAMETERS)

#endif
