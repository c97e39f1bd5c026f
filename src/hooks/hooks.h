/*
 * Hook families: install at module start-up, restore at module shut-down,
 * and the recorders the wrappers feed.
 */
#ifndef OMBRIX_HOOKS_HOOKS_H
#define OMBRIX_HOOKS_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#include "src/hooks/backtrace.h"

/* Database family: mysqli_query, PDO::query, PDO::exec,
 * PDOStatement::execute. Install runs once per process (later calls do
 * nothing); shutdown restores the saved handlers and allows a new install. */
void ombrix_hooks_mysql_init(void);
void ombrix_hooks_mysql_shutdown(void);

/* Adds one SQL statement to the traced request's record; does nothing when
 * no request is traced. `source` is OMBRIX_SRC_MYSQLI or OMBRIX_SRC_PDO.
 * Statements of 50 ms or more get a backtrace. */
void ombrix_record_query(const char *sql, size_t sql_len, uint64_t duration_ns,
                         uint32_t affected_rows, uint8_t source);

/* Dependency list for the module entry (see src/hooks/intercept.h). */
struct _zend_module_dep;
extern const struct _zend_module_dep ombrix_module_deps[];

#endif
