#include "src/hooks/backtrace.h"

#include <string.h>

#include "php_ombrix.h"
#include "src/core/path_abbrev.h"

extern "C" {
#include "zend_builtin_functions.h"
}

uint8_t ombrix_capture_backtrace(ombrix_frame_t *frames, uint8_t max_frames)
{
    if (frames == NULL || max_frames == 0) {
        return 0;
    }

    zval trace;
    ZVAL_UNDEF(&trace);
    zend_fetch_debug_backtrace(&trace, 0, DEBUG_BACKTRACE_IGNORE_ARGS, max_frames + 3);
    if (Z_TYPE(trace) != IS_ARRAY) {
        zval_ptr_dtor(&trace);
        return 0;
    }

    uint8_t count = 0;
    zval *frame;
    ZEND_HASH_FOREACH_VAL(Z_ARRVAL(trace), frame)
    {
        if (count >= max_frames) {
            break;
        }
        if (Z_TYPE_P(frame) != IS_ARRAY) {
            continue;
        }
        zval *file = zend_hash_str_find(Z_ARRVAL_P(frame), ZEND_STRL("file"));
        if (file == NULL || Z_TYPE_P(file) != IS_STRING) {
            continue;
        }
        const char *path = Z_STRVAL_P(file);
        const size_t path_len = Z_STRLEN_P(file);
        if (memmem(path, path_len, ZEND_STRL("ombrix")) != NULL) {
            continue;
        }
        size_t short_len = 0;
        const char *short_path = ombrix_path_abbrev(path, path_len, &short_len);
        ombrix_frame_t *out = &frames[count];
        ombrix_frame_set_file(out, short_path, short_len);
        zval *line = zend_hash_str_find(Z_ARRVAL_P(frame), ZEND_STRL("line"));
        out->line = (line != NULL && Z_TYPE_P(line) == IS_LONG) ? static_cast<uint32_t>(Z_LVAL_P(line)) : 0;
        count++;
    }
    ZEND_HASH_FOREACH_END();

    zval_ptr_dtor(&trace);
    return count;
}
