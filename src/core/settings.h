/*
 * What each ombrix.* setting means: the one place that turns a setting's
 * text into the value the extension uses. The setting handlers store what
 * ombrix_setting_parse gives, the information page shows it, and the
 * warning about a text that is not taken as written comes from here too, so
 * the page, the warning and the run time cannot disagree.
 *
 * Rules, by kind:
 *   switch  on/off, yes/no, true/false, 1/0 (any letter case), the empty
 *           text (off) or a whole number (non-zero is on)
 *   number  a whole decimal number, blanks around it allowed, the empty text
 *           being 0; a size may end in k, m or g (1024, 1024², 1024³)
 *   word    one of a fixed list (ombrix.mode, output_mode, profile_mode);
 *           the empty text is the default (for profile_mode: off)
 *   path    absolute, or empty where empty has a meaning of its own
 *   text    anything (URI prefix lists)
 * A text that is not of its kind gives the default; a number outside its
 * range gives the value the range says (the nearest bound, or for the ring
 * size and the crash figures the default). Either way the verdict says so.
 *
 * Engine-free and callable from C.
 */
#ifndef OMBRIX_CORE_SETTINGS_H
#define OMBRIX_CORE_SETTINGS_H

#include <stddef.h>

#include "src/core/defaults.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The settings, in the order of the settings table. */
enum {
    OMBRIX_SET_MASTER_SWITCH = 0,
    OMBRIX_SET_ENABLED,
    OMBRIX_SET_MODE,
    OMBRIX_SET_THRESHOLD_NORMAL,
    OMBRIX_SET_THRESHOLD_FULL,
    OMBRIX_SET_THRESHOLD_ALERT,
    OMBRIX_SET_MANUAL_SAMPLE_RATE,
    OMBRIX_SET_ALWAYS_TRACE_ERRORS,
    OMBRIX_SET_OUTPUT_PATH,
    OMBRIX_SET_IGNORE_URIS,
    OMBRIX_SET_TRACE_CLI,
    OMBRIX_SET_EMIT_HEADER,
    OMBRIX_SET_CAPTURE_ERRORS,
    OMBRIX_SET_SHM_PATH,
    OMBRIX_SET_SHM_SIZE,
    OMBRIX_SET_OUTPUT_MODE,
    OMBRIX_SET_PROFILE_FUNCTIONS,
    OMBRIX_SET_PROFILE_MODE,
    OMBRIX_SET_PROFILE_SAMPLE_RATE,
    OMBRIX_SET_PROFILE_URL,
    OMBRIX_SET_PROFILE_MAX_COMPONENTS,
    OMBRIX_SET_CONTROL_PATH,
    OMBRIX_SET_HEALTH_PATH,
    OMBRIX_SET_CRASH_THRESHOLD,
    OMBRIX_SET_CRASH_WINDOW,
    OMBRIX_SET_COUNT
};

/* The defaults, as literals: the settings table of the engine needs them
 * so, and src/core/settings.cc takes them from here too. */
#define OMBRIX_SETDEF_MASTER_SWITCH "1"
#define OMBRIX_SETDEF_ENABLED "1"
#define OMBRIX_SETDEF_MODE "smart"
#define OMBRIX_SETDEF_THRESHOLD_NORMAL "200"
#define OMBRIX_SETDEF_THRESHOLD_FULL "1000"
#define OMBRIX_SETDEF_THRESHOLD_ALERT "3000"
#define OMBRIX_SETDEF_MANUAL_SAMPLE_RATE "10"
#define OMBRIX_SETDEF_ALWAYS_TRACE_ERRORS "1"
#define OMBRIX_SETDEF_OUTPUT_PATH OMBRIX_DEFAULT_TRACE_PATH
#define OMBRIX_SETDEF_IGNORE_URIS ""
#define OMBRIX_SETDEF_TRACE_CLI "0"
#define OMBRIX_SETDEF_EMIT_HEADER "1"
#define OMBRIX_SETDEF_CAPTURE_ERRORS "1"
#define OMBRIX_SETDEF_SHM_PATH OMBRIX_DEFAULT_RING_PATH
#define OMBRIX_SETDEF_SHM_SIZE "33554432"
#define OMBRIX_SETDEF_OUTPUT_MODE "file"
#define OMBRIX_SETDEF_PROFILE_FUNCTIONS "1"
#define OMBRIX_SETDEF_PROFILE_MODE "sample"
#define OMBRIX_SETDEF_PROFILE_SAMPLE_RATE "3"
#define OMBRIX_SETDEF_PROFILE_URL ""
#define OMBRIX_SETDEF_PROFILE_MAX_COMPONENTS "64"
#define OMBRIX_SETDEF_CONTROL_PATH OMBRIX_DEFAULT_CONTROL_PATH
#define OMBRIX_SETDEF_HEALTH_PATH OMBRIX_DEFAULT_HEALTH_PATH
#define OMBRIX_SETDEF_CRASH_THRESHOLD "3"
#define OMBRIX_SETDEF_CRASH_WINDOW "60"

/* Kinds of setting. */
enum {
    OMBRIX_SETTING_SWITCH = 0,
    OMBRIX_SETTING_NUMBER,
    OMBRIX_SETTING_WORD,
    OMBRIX_SETTING_PATH,
    OMBRIX_SETTING_TEXT
};

/* How a text was taken. */
enum {
    OMBRIX_SETTING_OK = 0,  /* as written */
    OMBRIX_SETTING_UNKNOWN, /* not of its kind: the default is used */
    OMBRIX_SETTING_BELOW,   /* a number below the range */
    OMBRIX_SETTING_ABOVE    /* a number above the range */
};

typedef struct ombrix_setting_value_t {
    int verdict;      /* OMBRIX_SETTING_OK, _UNKNOWN, _BELOW or _ABOVE */
    long long number; /* switch: 0 or 1; number: the value used; word: its id */
    /* word: the word used (a static text); path: the path used, which is
     * the text itself or the static default; text: the text itself. Null
     * for the other kinds, and for a null text of a path or text setting. */
    const char *text;
} ombrix_setting_value_t;

/* Name without the "ombrix." prefix ("mode"), its default text and its
 * kind; null, null and -1 for an id out of range. */
const char *ombrix_setting_name(int id);
const char *ombrix_setting_default(int id);
int ombrix_setting_kind(int id);

/* The id of "ombrix.<name>" (the full name, `len` bytes), or -1. */
int ombrix_setting_find(const char *full_name, size_t len);

/* Parses `len` bytes of `text` (null: the setting has no value) as setting
 * `id` and fills `out`. Returns out->verdict; -1 for an unknown id. No
 * allocation, no system call. */
int ombrix_setting_parse(int id, const char *text, size_t len, ombrix_setting_value_t *out);

/* The value used, as text: "on"/"off", the number, the word, the path (or
 * "(none)" when empty or null). Always NUL-terminated within `n` bytes;
 * returns the length written. */
size_t ombrix_setting_value_text(int id, const ombrix_setting_value_t *v, char *out, size_t n);

/* The warning for a text not taken as written, e.g.
 *   ombrix.mode=smrt is not a tracing mode (smart, all, manual): using smart
 *   ombrix.shm_size=1000 is below the smallest ring, 65728 bytes: using 33554432
 * The text is quoted up to 128 bytes, control bytes as '?'. Empty (length
 * 0) when v->verdict is OMBRIX_SETTING_OK. Always NUL-terminated within `n`
 * bytes; returns the length written. */
size_t ombrix_setting_warning(int id, const char *text, size_t len, const ombrix_setting_value_t *v, char *out,
                              size_t n);

/* How the value of a setting is shown (the information page, the settings
 * table): the text as written when it is taken so ("On"/"Off" for a
 * switch written as any of its words, as PHP shows switches), else the
 * value used with the text beside it, "smart (set: smrt)". Empty for an
 * empty or null text taken as written. NUL-terminated within `n` bytes;
 * returns the length written. */
size_t ombrix_setting_shown(int id, const char *text, size_t len, char *out, size_t n);

/* Room for any warning or shown value whose text is short of 4096 bytes
 * ("using" names at most a default path). */
#define OMBRIX_SETTING_WARNING_MAX 512

#ifdef __cplusplus
}
#endif

#endif
