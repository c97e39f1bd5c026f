/*
 * SQL capture: PDO::query, PDO::exec, PDOStatement::execute and
 * mysqli_query feed the statement list of the traced request.
 */
#include "src/hooks/intercept.h"

#include "src/core/query_log.h"

namespace {

constexpr std::string_view k_prepared = "(prepared)";

inline void record_at(ombrix_request_t *req, const struct timespec *done, const char *sql, size_t sql_len,
                      uint64_t duration_ns, uint32_t affected_rows, uint8_t source)
{
    ombrix_query_log_add(req, &ombrix_hook_list_env, done, sql, sql_len, duration_ns, affected_rows, source);
}

} // namespace

/* The wrappers. An untraced call costs two loads and two tests before the
 * saved handler takes over (a tail call); the traced path lives in its own
 * function so the untraced one needs no stack frame.
 *
 * A traced call records the statement after the saved handler has
 * returned, with the completion reading of the clock as its offset. The
 * text is read before the call and belongs to the caller's frame (or is
 * held by a counted reference). The record is looked up again after the
 * call, so a call that outlives its request records nothing. */

/* PDO::query(string $query, ...) */
OMBRIX_HOOK_WRAPPER(pdo_query, ombrix_hook_method("pdo", "query"))
{
    zend_string *sql = ombrix_hook_str_arg(execute_data, 1);
    struct timespec done;
    const uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
    ombrix_request_t *req = ombrix_sampled_request();
    if (sql != NULL && req != NULL) {
        record_at(req, &done, ZSTR_VAL(sql), ZSTR_LEN(sql), ns, 0, OMBRIX_SRC_PDO);
    }
}

/* PDO::exec(string $statement): int|false, the affected rows */
OMBRIX_HOOK_WRAPPER(pdo_exec, ombrix_hook_method("pdo", "exec"))
{
    zend_string *sql = ombrix_hook_str_arg(execute_data, 1);
    struct timespec done;
    const uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
    ombrix_request_t *req = ombrix_sampled_request();
    if (sql != NULL && req != NULL) {
        const uint32_t rows = Z_TYPE_P(return_value) == IS_LONG ? static_cast<uint32_t>(Z_LVAL_P(return_value)) : 0;
        record_at(req, &done, ZSTR_VAL(sql), ZSTR_LEN(sql), ns, rows, OMBRIX_SRC_PDO);
    }
}

/* PDOStatement::execute(?array $params = null): the statement's text is its
 * queryString property, "(prepared)" when it has none. */
OMBRIX_HOOK_WRAPPER(pdo_stmt_execute, ombrix_hook_method("pdostatement", "execute"))
{
    zend_string *sql = NULL;
    if (Z_TYPE(EX(This)) == IS_OBJECT) {
        zend_object *obj = Z_OBJ(EX(This));
        zval rv;
        ZVAL_UNDEF(&rv);
        zval *prop = zend_read_property(obj->ce, obj, ZEND_STRL("queryString"), 1, &rv);
        if (prop != NULL && Z_TYPE_P(prop) == IS_STRING) {
            /* A counted reference keeps the text alive through the call
             * whatever happens to the property meanwhile. */
            sql = zend_string_copy(Z_STR_P(prop));
        }
        if (prop == &rv) {
            zval_ptr_dtor(&rv);
        }
    }
    struct timespec done;
    const uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
    ombrix_request_t *req = ombrix_sampled_request();
    if (sql != NULL) {
        if (req != NULL) {
            record_at(req, &done, ZSTR_VAL(sql), ZSTR_LEN(sql), ns, 0, OMBRIX_SRC_PDO);
        }
        zend_string_release(sql);
    } else if (req != NULL) {
        record_at(req, &done, k_prepared.data(), k_prepared.size(), ns, 0, OMBRIX_SRC_PDO);
    }
}

/* mysqli_query(mysqli $mysql, string $query, ...): the connection is not
 * looked at. */
OMBRIX_HOOK_WRAPPER(mysqli_query, ombrix_hook_function("mysqli_query"))
{
    zend_string *sql = ombrix_hook_str_arg(execute_data, 2);
    struct timespec done;
    const uint64_t ns = ombrix_hook_timed_call(orig, INTERNAL_FUNCTION_PARAM_PASSTHRU, &done);
    ombrix_request_t *req = ombrix_sampled_request();
    if (sql != NULL && req != NULL) {
        record_at(req, &done, ZSTR_VAL(sql), ZSTR_LEN(sql), ns, 0, OMBRIX_SRC_MYSQLI);
    }
}

namespace {

ombrix_hook_t *const k_mysql_hooks[] = {&mysqli_query_hook, &pdo_query_hook, &pdo_exec_hook, &pdo_stmt_execute_hook};

} // namespace

/* Derived: the PDO driver classes (Pdo\Sqlite, Pdo\Mysql, ...). */
constinit ombrix_hook_family_t ombrix_hooks_mysql = ombrix_hook_family(k_mysql_hooks, true);
