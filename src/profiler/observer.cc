/*
 * How the profiler sees calls, chosen once at module start-up:
 *
 * - execute hook (the usual case): nothing is registered with the engine.
 *   A request that gets a profile record puts ombrix_execute_ex in front of
 *   zend_execute_ex for its own duration; every other request runs the
 *   engine's untouched fast path. Registering an observer instead would
 *   make PHP reset the run-time cache of every internal function at every
 *   request and route every call, internal ones included, through its
 *   observer dispatch, profiled or not.
 * - observer, when opcache's JIT is configured at start-up: JIT-compiled
 *   code enters user functions without zend_execute_ex, so only the
 *   observer sees those calls.
 *
 * The observer classifies a function's file once per function and request
 * and keeps the component index + 1 in the function's op-array extension
 * slot (its per-request run-time cache). The execute hook reserves no such
 * slot: any op-array extension makes PHP 8.2 set up the run-time cache of
 * every internal function at every request (about 100 000 instructions
 * under a packaged configuration); it keeps a small per-request table of
 * its own instead, keyed by the file, so a file is classified once per
 * request for all of its functions.
 *
 * The hook sees every user call, but most of them need nothing: a call of
 * a function outside every component is passed on after one table look-up
 * (the function's time is its caller's), and a call made by a call of the
 * same component is counted without a clock read (a lazy frame,
 * src/core/components.h). The clock is read only where a component
 * boundary is crossed. What such a call cannot avoid is the nested run of
 * the executor that any execute hook costs: the engine's call opcode calls
 * zend_execute_ex, which starts the executor again for the callee.
 *
 * The VM only looks at zend_execute_ex for calls compiled while it was
 * replaced: with the engine's own executor in place, the compiler and
 * opcache's optimizer emit call opcodes (DO_UCALL, DO_FCALL_BY_NAME) that
 * enter user functions inline. Compilation therefore runs with the hook in
 * place (ombrix_compile_file), and a pass of opcache's optimizer gives the
 * calls opcache resolved the same general opcode, so that every call
 * opcode checks zend_execute_ex at run time and a profiled request sees
 * every call; only calls that cannot reach a component are given back
 * their inline opcode (ombrix_optimizer_pass, docs/profiler.md).
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "src/profiler/profiler.h"

extern "C" {
#include "main/php_ini.h"
#include "Zend/Optimizer/zend_call_graph.h"
#include "Zend/Optimizer/zend_optimizer.h"
#include "zend_vm.h"
}

#include "src/core/components.h"
#include "src/core/control.h"

int ombrix_op_array_ext = -1;

namespace {

int engine = OMBRIX_PROFILER_OFF;

/* The executor ombrix_execute_ex chains to: what zend_execute_ex was when
 * the hook went in (the engine's, or another extension's hook). */
void (*hook_next)(zend_execute_data *) = NULL;
/* The hook is in the chain because another extension replaced
 * zend_execute_ex after us while it was in: it cannot be taken out, and
 * passes calls on until it can. */
bool hook_stuck = false;
/* The current request put the hook in (ombrix_profiler_engage). */
bool hook_engaged = false;
/* ombrix_execute_ex frames alive, over all fibers. */
uint32_t hook_depth = 0;
/* Calls that entered ombrix_execute_ex in this process. */
uint64_t hook_entries = 0;

/* The execute hook's per-request table: what the calls of a file's
 * functions need, keyed by the file name the functions carry. The value is
 * 0 for a file outside every component, else the component slot (index +
 * 1). Direct-mapped; a miss classifies again through the class cache. Only
 * names that cannot be freed while the request runs are keys: a
 * function's (it holds its file name until the request ends) and an
 * interned one (opcache's); a file's own code (includes, eval, the script)
 * with a name of its own is classified at every run, since its op array
 * and with it the name may be freed once it has run, and another name
 * could take that address. A request's functions come from a few hundred
 * files, so the table seldom misses. Emptied when the hook goes in, entry
 * by entry: only the entries the last profiled request filled (an empty
 * table costs nothing to keep empty). Until then an entry may be stale,
 * which the hook tolerates while no profile is active: a call it finds
 * outside every component is passed on, which is what it does with every
 * call then, and any other goes the slow way. */
struct slot_entry {
    const zend_string *key;
    uintptr_t value;
};
constexpr size_t kSlotTable = 2048;
slot_entry slot_table[kSlotTable];
uint16_t slot_filled[kSlotTable];
size_t slot_filled_count = 0;
static_assert(kSlotTable <= UINT16_MAX + 1);

void slot_table_clear()
{
    for (size_t i = 0; i < slot_filled_count; i++) {
        slot_table[slot_filled[i]] = slot_entry{NULL, 0};
    }
    slot_filled_count = 0;
}

/* Multiplicative hashing of the name's address: the top 11 bits of the
 * product. */
inline slot_entry &table_entry(const zend_string *filename)
{
    constexpr unsigned kBits = 11;
    static_assert(kSlotTable == size_t{1} << kBits);
    uint64_t k = reinterpret_cast<uintptr_t>(filename);
    return slot_table[(k * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - kBits)];
}

zend_op_array *(*prev_compile_file)(zend_file_handle *, int) = NULL;
zend_op_array *(*prev_compile_string)(zend_string *, const char *, zend_compile_position) = NULL;

/* Component slot (index + 1) stored for the function of `ed`. The execute
 * data carries the function's run-time cache, so this is one load. */
inline uintptr_t &component_slot(const zend_execute_data *ed)
{
    return reinterpret_cast<uintptr_t *>(ed->run_time_cache)[ombrix_op_array_ext];
}

/* The engine's hash of a file name. Names held by opcache are interned,
 * immutable and carry their hash; for any other name it is computed here
 * without writing it into the string. */
inline uint64_t filename_hash(const zend_string *fn)
{
    zend_ulong h = ZSTR_H(fn);
    return h != 0 ? h : zend_hash_func(ZSTR_VAL(fn), ZSTR_LEN(fn));
}

/* Component index + 1 for user function `func` in profile `p`, or 0 when
 * its file belongs to no component. Classifies through the class cache. */
uintptr_t classify(ombrix_profile_t *p, const zend_function *func)
{
    zend_string *fn = func->op_array.filename;
    if (fn == NULL) {
        return 0;
    }
    ombrix_class_cache_t *cc = ombrix_class_cache_get();
    if (cc == NULL) {
        return 0;
    }
    uint16_t pidx =
        ombrix_class_cache_resolve(cc, filename_hash(fn), ZSTR_VAL(fn), static_cast<uint32_t>(ZSTR_LEN(fn)));
    if (pidx == OMBRIX_PIDX_NONE) {
        return 0;
    }
    return static_cast<uintptr_t>(ombrix_comp_for_pidx(p, cc, pidx)) + 1;
}

/* An included file that only returns a constant: the VM skips running it
 * unless zend_execute_ex is replaced, so it is no call of its component. */
inline bool constant_include(const zend_op_array *op)
{
    return op->function_name == NULL && op->last == 1 && op->opcodes[0].opcode == ZEND_RETURN
        && op->opcodes[0].op1_type == IS_CONST;
}

/* The component slot (index + 1) of the function of `ed`, or 0 when its
 * file belongs to no component; fills the table for functions and for
 * file code with an interned name. Other file code is classified every
 * time. */
uintptr_t function_slot(ombrix_profile_t *p, const zend_execute_data *ed)
{
    const zend_function *func = ed->func;
    const zend_op_array *op = &func->op_array;
    if (op->filename == NULL) {
        return 0;
    }
    if (op->function_name == NULL) {
        if (constant_include(op) && ed->prev_execute_data != NULL) {
            return 0;
        }
        if (!ZSTR_IS_INTERNED(op->filename)) {
            return classify(p, func);
        }
    }
    slot_entry &e = table_entry(op->filename);
    if (e.key != op->filename) {
        if (e.key == NULL) {
            slot_filled[slot_filled_count++] = static_cast<uint16_t>(&e - slot_table);
        }
        e.value = classify(p, func);
        e.key = op->filename;
    }
    return e.value;
}

/* Whether the call `ed` of a generator function creates the generator
 * (each resumption is a call, creating it is not). */
inline bool generator_created(const zend_execute_data *ed)
{
    return (ed->func->op_array.fn_flags & ZEND_ACC_GENERATOR) && !(ZEND_CALL_INFO(ed) & ZEND_CALL_GENERATOR);
}

/* The component slot of the call `ed` in profiled request `p`, or 0 when
 * the call is not accounted: a file outside every component, a generator
 * being created, a constant-only include, or a pending request decided not
 * profiled here. */
uintptr_t call_slot(ombrix_profile_t *p, zend_execute_data *ed)
{
    uintptr_t slot = function_slot(p, ed);
    if (slot == 0 || generator_created(ed)) {
        return 0;
    }
    if (UNEXPECTED(p->pending)) {
        ombrix_profile_decide(p);
        if (!p->on) {
            return 0;
        }
    }
    return slot;
}

/* One accounted call of component slot - 1: the clock is read only where
 * a component boundary is crossed (see ombrix_profile_begin_lazy). */
__attribute__((always_inline)) inline void execute_accounted(zend_execute_data *ed, ombrix_profile_t *p, uintptr_t slot,
                                                             void (*next)(zend_execute_data *))
{
    uint32_t level = ombrix_profile_begin_lazy(p, slot, ed);
    if (level == 0) {
        ombrix_profile_begin(p, slot, ed, ombrix_now_ns());
    }
    next(ed);
    if (EXPECTED(OMBRIX_G(profiler.active) == p) && !(level != 0 && ombrix_profile_end_lazy(p, level, ed))) {
        ombrix_profile_end(p, slot, ed, ombrix_now_ns());
    }
}

void ombrix_execute_ex(zend_execute_data *ed);

/* The C stack the hook may use. Each call through the hook nests one run
 * of the executor (and for a component's call a frame of ours), a few
 * hundred bytes; PHP 8.2 has no stack limit of its own, and without the
 * extension a user call costs no C stack at all. So past a bound the hook
 * steps aside: deeper calls run inline in the VM (or through the executor
 * we chain to) and the profile says it overflowed. Calls past 256 observed
 * levels already have no frame of their own in the profile.
 *
 * On the stack the request started on, the bound is the stack used below
 * the point where the hook went in (`stack_top`, with room above it for
 * the frames between request start-up and the script): one subtraction
 * and compare on the common path, which then passes a call outside every
 * component straight on as a tail call. Anywhere else (a fiber's own
 * stack) every call takes the slow path, which counts its nested frames
 * and steps aside past kMaxHookDepth of them; 1024 such levels fit easily
 * in a fiber's stack. */
constexpr uintptr_t kStackBudget = 512 * 1024;
constexpr uintptr_t kStackAbove = 64 * 1024;
/* Farther below stack_top than this is another stack, not a deep one. */
constexpr uintptr_t kStackTooFar = 64 * 1024 * 1024;
constexpr uint32_t kMaxHookDepth = 1024;
uintptr_t stack_top = 0;

/* The current stack pointer, or near enough. */
__attribute__((always_inline)) inline uintptr_t stack_pointer()
{
#if defined(__x86_64__)
    uintptr_t sp;
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
    return sp;
#elif defined(__aarch64__)
    uintptr_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
#else
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

/* Stack used below stack_top; huge (wrapped) above it. */
inline uintptr_t stack_used()
{
    return stack_top - stack_pointer();
}

/* The hook for every call but the common ones (see ombrix_execute_ex): off
 * the request's stack or past its budget, no profile, a file's own code, a
 * table miss, a generator, a pending decision. Counts its nested frames,
 * which bounds the calls made on a fiber's stack. */
__attribute__((noinline, cold)) void execute_slow(zend_execute_data *ed, ombrix_profile_t *p)
{
    uint32_t depth = ++hook_depth;
    void (*next)(zend_execute_data *) = hook_next;
    bool stepped_aside = false;
    const uintptr_t used = stack_used();
    const bool deep =
        depth >= kMaxHookDepth || (EG(active_fiber) == NULL && used > kStackBudget && used <= kStackTooFar);
    /* Not while a generator is being created: creating one looks at
     * zend_execute_ex to know how its caller called it. */
    if (deep && zend_execute_ex == ombrix_execute_ex && !(ed->func->op_array.fn_flags & ZEND_ACC_GENERATOR)) {
        zend_execute_ex = next;
        stepped_aside = true;
        if (p != NULL) {
            p->overflow = 1;
        }
    }
    uintptr_t slot = p != NULL ? call_slot(p, ed) : 0;
    if (slot != 0) {
        execute_accounted(ed, p, slot, next);
    } else {
        next(ed);
    }
    /* A frame left open by a bailout is never closed; request end resets
     * the count. Fibers unwound after that must not wrap it. */
    if (hook_depth > 0) {
        hook_depth--;
    }
    if (stepped_aside && zend_execute_ex == next && OMBRIX_G(profiler.active) != NULL) {
        zend_execute_ex = ombrix_execute_ex;
    }
}

/* A call of a function of component slot - 1 found in the table, within
 * the stack budget. Out of line so that a call outside every component
 * saves no registers for it. */
__attribute__((noinline)) void execute_component(zend_execute_data *ed, ombrix_profile_t *p, uintptr_t slot)
{
    if (UNEXPECTED(p == NULL || generator_created(ed) || p->pending)) {
        execute_slow(ed, p);
        return;
    }
    execute_accounted(ed, p, slot, hook_next);
}

/* The hook, for the whole of one user call: execution of a function, of a
 * file's code or a generator's resumption. The common cases: a function
 * found in the table, within the stack budget, in a profiled request; one
 * outside every component is passed on as a tail call (no frame of ours),
 * one of a component goes to execute_component; everything else to
 * execute_slow. No object with a destructor lives here: a bailout jumps
 * over this frame. */
void ombrix_execute_ex(zend_execute_data *ed)
{
    hook_entries++;
    const zend_op_array *op = &ed->func->op_array;
    const slot_entry &e = table_entry(op->filename);
    if (UNEXPECTED(stack_used() > kStackBudget || e.key != op->filename || op->function_name == NULL)) {
        execute_slow(ed, OMBRIX_G(profiler.active));
        return;
    }
    if (e.value != 0) {
        execute_component(ed, OMBRIX_G(profiler.active), e.value);
        return;
    }
    /* Outside every component, or no profile active (see slot_table). */
    hook_next(ed);
}

/* Compiles with zend_execute_ex replaced, so that every user call opcode
 * the compiler emits looks at zend_execute_ex when it runs (see the top of
 * this file). Put in place at module start-up, before opcache puts its own
 * compiler in front, so that with opcache this runs only for scripts that
 * are actually compiled, not for every include served from the cache.
 * opcache's optimizer runs after it, unguarded; the optimizer pass below
 * gives every call it resolved the opcode the guard would have given. The
 * hook passes calls straight on while no profile is active, e.g. an error
 * handler run from the compiler. No object with a destructor: the compiler
 * may bail out. */
void compile_guard_enter(void (**saved)(zend_execute_data *))
{
    *saved = zend_execute_ex;
    if (*saved == execute_ex) {
        hook_next = execute_ex;
        zend_execute_ex = ombrix_execute_ex;
    }
}

zend_op_array *ombrix_compile_file(zend_file_handle *fh, int type)
{
    void (*saved)(zend_execute_data *);
    zend_op_array *op = NULL;
    compile_guard_enter(&saved);
    zend_try
    {
        op = prev_compile_file(fh, type);
    }
    zend_catch
    {
        zend_execute_ex = saved;
        zend_bailout();
    }
    zend_end_try();
    zend_execute_ex = saved;
    return op;
}

zend_op_array *ombrix_compile_string(zend_string *source, const char *filename, zend_compile_position position)
{
    void (*saved)(zend_execute_data *);
    zend_op_array *op = NULL;
    compile_guard_enter(&saved);
    zend_try
    {
        op = prev_compile_string(source, filename, position);
    }
    zend_catch
    {
        zend_execute_ex = saved;
        zend_bailout();
    }
    zend_end_try();
    zend_execute_ex = saved;
    return op;
}

/* ---- the call opcodes of a script opcache stores -------------------------
 *
 * A pass of opcache's optimizer, run after opcache's own passes and before
 * the script is stored, so the code opcache shares between processes is
 * written once, as the engine would have written it:
 *
 * 1. Every user call that opcache's optimizer resolved while the engine's
 *    own executor was in place got an inline opcode (DO_UCALL, or
 *    DO_FCALL_BY_NAME), which a profiled request would not see; it gets
 *    the general DO_FCALL back, what the guard gave every other call.
 * 2. A call needs the general opcode only when its callee may be a
 *    component's function. The one call whose callee is fixed when the
 *    code is compiled is a call of a function declared in the same file
 *    (INIT_FCALL, what opcache's optimizer resolves within a script): when
 *    that file belongs to no component, neither does the callee, and the
 *    call enters it inline (DO_UCALL) in every request.
 *
 * Without opcache nothing is cached across requests and the pass does not
 * run: every call keeps the opcode the guarded compiler gave it. */

int optimizer_pass = -1;

bool outside_components(const zend_string *file)
{
    char name[OMBRIX_NAME_SIZE];
    return file != NULL && ombrix_classify_path(ZSTR_VAL(file), ZSTR_LEN(file), name, sizeof name) != 0;
}

inline void set_call_opcode(zend_op *call, uint8_t opcode)
{
    call->opcode = opcode;
    zend_vm_set_opcode_handler(call);
}

/* Step 1 for one op array. */
void general_calls(zend_op_array *op)
{
    for (uint32_t i = 0; i < op->last; i++) {
        zend_op *o = &op->opcodes[i];
        if (o->opcode == ZEND_DO_UCALL || o->opcode == ZEND_DO_FCALL_BY_NAME) {
            set_call_opcode(o, ZEND_DO_FCALL);
        }
    }
}

/* Step 2 for one op array of a file outside every component. */
void inline_local_calls(zend_arena **arena, zend_script *script, zend_op_array *op)
{
    zend_func_info info;
    memset(&info, 0, sizeof info);
    zend_analyze_calls(arena, script, ZEND_CALL_TREE, op, &info);
    for (zend_call_info *c = info.callee_info; c != NULL; c = c->next_callee) {
        zend_op *call = c->caller_call_opline;
        const zend_function *f = c->callee_func;
        if (call == NULL || call->opcode != ZEND_DO_FCALL || c->caller_init_opline->opcode != ZEND_INIT_FCALL
            || c->is_prototype || f->type != ZEND_USER_FUNCTION || (f->common.fn_flags & ZEND_ACC_DEPRECATED)
            || f->op_array.filename == NULL || !zend_string_equals(f->op_array.filename, op->filename)) {
            continue;
        }
        set_call_opcode(call, ZEND_DO_UCALL);
    }
}

struct pass_state {
    zend_arena *arena; /* the call records of the whole script, released together */
    zend_script *script;
    bool local; /* step 2 applies */
};

void call_opcodes(pass_state *st, zend_op_array *op)
{
    if (op->type != ZEND_USER_FUNCTION || op->last == 0) {
        return;
    }
    general_calls(op);
    if (st->local) {
        inline_local_calls(&st->arena, st->script, op);
    }
    for (uint32_t i = 0; i < op->num_dynamic_func_defs; i++) {
        call_opcodes(st, op->dynamic_func_defs[i]);
    }
}

void ombrix_optimizer_pass(zend_script *script, void *context)
{
    (void)context;
    if (engine != OMBRIX_PROFILER_EXECUTE) {
        return;
    }
    /* With another extension's execute hook in place (xdebug) the engine
     * emitted the general opcode for every user call, and that extension
     * wants to see each of them: nothing to do. */
    const bool own = zend_execute_ex == execute_ex || (zend_execute_ex == ombrix_execute_ex && hook_next == execute_ex);
    if (!own) {
        return;
    }
    pass_state st = {NULL, script, outside_components(script->main_op_array.filename)};
    if (st.local) {
        st.arena = zend_arena_create(64 * 1024);
    }
    call_opcodes(&st, &script->main_op_array);
    zval *fv;
    ZEND_HASH_FOREACH_VAL(&script->function_table, fv)
    {
        call_opcodes(&st, static_cast<zend_op_array *>(Z_PTR_P(fv)));
    }
    ZEND_HASH_FOREACH_END();
    zval *cv;
    ZEND_HASH_FOREACH_VAL(&script->class_table, cv)
    {
        if (Z_TYPE_P(cv) == IS_ALIAS_PTR) {
            continue;
        }
        zend_class_entry *ce = static_cast<zend_class_entry *>(Z_PTR_P(cv));
        zval *mv;
        ZEND_HASH_FOREACH_VAL(&ce->function_table, mv)
        {
            zend_op_array *op = static_cast<zend_op_array *>(Z_PTR_P(mv));
            if (op->type == ZEND_USER_FUNCTION && op->scope == ce) {
                call_opcodes(&st, op);
            }
        }
        ZEND_HASH_FOREACH_END();
    }
    ZEND_HASH_FOREACH_END();
    if (st.arena != NULL) {
        zend_arena_destroy(st.arena);
    }
}

/* A setting from the start-up configuration (php.ini and -d), or `dflt`. */
const char *startup_setting(const char *name, const char *dflt)
{
    zval *v = cfg_get_entry(name, strlen(name));
    return v != NULL && Z_TYPE_P(v) == IS_STRING ? Z_STRVAL_P(v) : dflt;
}

/* A boolean setting's text as the engine reads it. */
bool setting_on(const char *v)
{
    return strcasecmp(v, "on") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0 || atoi(v) != 0;
}

/* Whether opcache's JIT is configured at start-up in this process: opcache
 * loaded and enabled for this SAPI, a JIT mode other than off, and a JIT
 * buffer. Read from the configuration, because opcache starts after the
 * modules. */
bool jit_configured()
{
    if (zend_get_extension("Zend OPcache") == NULL) {
        return false;
    }
    if (!setting_on(startup_setting("opcache.enable", "1"))) {
        return false;
    }
    const char *sapi = sapi_module.name != NULL ? sapi_module.name : "";
    if ((strcmp(sapi, "cli") == 0 || strcmp(sapi, "phpdbg") == 0)
        && !setting_on(startup_setting("opcache.enable_cli", "0"))) {
        return false;
    }
#if PHP_VERSION_ID >= 80400
    const char *jit = startup_setting("opcache.jit", "disable");
    const char *buffer = startup_setting("opcache.jit_buffer_size", "64M");
#else
    const char *jit = startup_setting("opcache.jit", "tracing");
    const char *buffer = startup_setting("opcache.jit_buffer_size", "0");
#endif
    if (jit[0] == '\0' || strcasecmp(jit, "disable") == 0 || strcasecmp(jit, "off") == 0 || strcmp(jit, "0") == 0) {
        return false;
    }
    /* A size with an optional K, M or G: only whether it is above 0 counts. */
    return strtoll(buffer, NULL, 10) > 0;
}

} // namespace

int ombrix_profiler_engine(void)
{
    return engine;
}

const char *ombrix_profiler_engine_name(int e)
{
    switch (e) {
    case OMBRIX_PROFILER_EXECUTE: return "execute hook";
    case OMBRIX_PROFILER_OBSERVER: return "observer";
    default: return "off";
    }
}

uint64_t ombrix_profiler_hook_entries(void)
{
    return hook_entries;
}

ombrix_class_cache_t *ombrix_class_cache_get(void)
{
    if (OMBRIX_G(profiler.class_cache) == NULL) {
        OMBRIX_G(profiler.class_cache) = ombrix_class_cache_create();
    }
    return OMBRIX_G(profiler.class_cache);
}

void ombrix_profiler_globals_free(void)
{
    if (OMBRIX_G(profiler.class_cache) != NULL) {
        ombrix_class_cache_destroy(OMBRIX_G(profiler.class_cache));
        OMBRIX_G(profiler.class_cache) = NULL;
    }
    ombrix_profile_store_free();
}

void ombrix_profiler_engage(void)
{
    if (engine != OMBRIX_PROFILER_EXECUTE) {
        return;
    }
    hook_depth = 0;
    hook_engaged = true;
    stack_top = stack_pointer() + kStackAbove;
    slot_table_clear();
    if (zend_execute_ex == ombrix_execute_ex) {
        hook_stuck = false;
        return;
    }
    if (hook_stuck) {
        return; /* still in the chain behind another extension's hook */
    }
    hook_next = zend_execute_ex;
    zend_execute_ex = ombrix_execute_ex;
}

void ombrix_profiler_disengage(void)
{
    if (engine != OMBRIX_PROFILER_EXECUTE || !hook_engaged) {
        return;
    }
    hook_engaged = false;
    hook_depth = 0;
    if (zend_execute_ex == ombrix_execute_ex) {
        zend_execute_ex = hook_next;
        hook_stuck = false;
    } else if (zend_execute_ex != hook_next) {
        /* Someone replaced zend_execute_ex after us; taking ours out would
         * take theirs too. Ours passes calls on while nothing is profiled. */
        hook_stuck = hook_next != NULL;
    }
}

zend_observer_fcall_handlers ombrix_observer_init(zend_execute_data *ed)
{
    zend_observer_fcall_handlers none = {NULL, NULL};
    ombrix_profile_t *p = OMBRIX_G(profiler.active);
    if (p == NULL) {
        return none;
    }
    zend_function *func = ed->func;
    if (func == NULL || func->type == ZEND_INTERNAL_FUNCTION) {
        return none;
    }
    uintptr_t slot = classify(p, func);
    if (slot == 0) {
        return none;
    }
    ZEND_OP_ARRAY_EXTENSION(&func->op_array, ombrix_op_array_ext) = reinterpret_cast<void *>(slot);
    zend_observer_fcall_handlers handlers = {ombrix_observer_begin, ombrix_observer_end};
    return handlers;
}

void ombrix_observer_begin(zend_execute_data *ed)
{
    ombrix_profile_t *p = OMBRIX_G(profiler.active);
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
    ombrix_profile_t *p = OMBRIX_G(profiler.active);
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
    if (!OMBRIX_G(settings.profile_functions)) {
        return;
    }
    if (jit_configured()) {
        ombrix_op_array_ext = zend_get_op_array_extension_handle("ombrix");
        zend_observer_fcall_register(ombrix_observer_init);
        OMBRIX_G(profiler.observer_registered) = 1;
        engine = OMBRIX_PROFILER_OBSERVER;
    } else {
        engine = OMBRIX_PROFILER_EXECUTE;
        optimizer_pass = zend_optimizer_register_pass(ombrix_optimizer_pass);
        prev_compile_file = zend_compile_file;
        zend_compile_file = ombrix_compile_file;
        prev_compile_string = zend_compile_string;
        zend_compile_string = ombrix_compile_string;
    }
}

void ombrix_profiler_shutdown(void)
{
    OMBRIX_G(profiler.active) = NULL;
    ombrix_profiler_disengage();
    if (prev_compile_file != NULL && zend_compile_file == ombrix_compile_file) {
        zend_compile_file = prev_compile_file;
        prev_compile_file = NULL;
    }
    if (prev_compile_string != NULL && zend_compile_string == ombrix_compile_string) {
        zend_compile_string = prev_compile_string;
        prev_compile_string = NULL;
    }
    if (optimizer_pass > 0) {
        zend_optimizer_unregister_pass(optimizer_pass);
        optimizer_pass = -1;
    }
    engine = OMBRIX_PROFILER_OFF;
    ombrix_control_close();
}
