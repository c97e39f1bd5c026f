/*
 * Classification of a finished request: trace level rules, tracing and
 * output modes, and the names the writers print for levels, applications
 * and PHP error types.
 */
#ifndef OMBRIX_CORE_LEVELS_H
#define OMBRIX_CORE_LEVELS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ombrix_level_rules_t {
    long long normal_ms;
    long long full_ms;
    long long alert_ms;
    int always_trace_errors;
} ombrix_level_rules_t;

/* Level from duration and status alone (smart mode): a status of 500 or
 * more with always_trace_errors gives "full"; otherwise the first of the
 * alert, full and normal thresholds (milliseconds, >=) that holds. */
uint8_t ombrix_level_for_duration(const ombrix_level_rules_t *rules, uint64_t duration_ns, uint16_t response_code);

/* Final level of a request: "all" gives full, "manual" normal; smart mode
 * uses the duration rule and lifts summary to normal when errors were
 * recorded. */
uint8_t ombrix_level_for_request(const ombrix_level_rules_t *rules, int tracing_mode, uint64_t duration_ns,
                                 uint16_t response_code, uint16_t error_count);

/* Tracing mode of the `ombrix.mode` text: exactly "all" or "manual", smart
 * for anything else, null included. */
int ombrix_mode_from_text(const char *mode);

/* Output mode of the `ombrix.output_mode` text: exactly "shm" is 1, "both"
 * is 2, anything else (null included) is 0, file output. */
int ombrix_parse_output_mode(const char *mode);

/* Profile modes (ombrix.profile_mode). */
enum { OMBRIX_PROFILE_OFF = 0, OMBRIX_PROFILE_SAMPLE = 1, OMBRIX_PROFILE_URL = 2, OMBRIX_PROFILE_ALL = 3 };

/* Profiling mode of the `ombrix.profile_mode` text (`len` bytes, not
 * necessarily NUL-terminated), compared without regard to case: 0 "off"
 * (also "none", "0", empty or null), 1 "sample", 2 "url", 3 "all" (also
 * "1"); -1 for anything else. */
int ombrix_profile_parse_mode(const char *value, size_t len);

/* "off", "sample", "url", "all", or "?" for an unknown id. */
const char *ombrix_profile_mode_name(int mode);

/* Constant names; unknown values get "summary", "-" and "E_UNKNOWN". */
const char *ombrix_level_name(unsigned level);

/* The level written as `name` (`len` bytes, exactly as ombrix_level_name
 * gives it: "summary", "normal", "full", "alert"); -1 for any other text. */
int ombrix_level_from_name(const char *name, size_t len);
const char *ombrix_app_name(uint8_t app);
const char *ombrix_error_type_str(int type);

#ifdef __cplusplus
}
#endif

#endif
