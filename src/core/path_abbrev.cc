#include "src/core/path_abbrev.h"

#include <string.h>

#include "src/core/text_cut.h"

namespace {

struct marker_t {
    const char *text;
    size_t len;
    bool keep_dir; /* keep the marker's directory name in the result */
};

constexpr marker_t k_markers[] = {
    {"/public_html/", 13, false}, {"/wp-content/", 12, true}, {"/vendor/", 8, true},
    {"/htdocs/", 8, false},       {"/www/", 5, false},
};

const char *find(const char *hay, size_t hay_len, const char *needle, size_t needle_len)
{
    return static_cast<const char *>(memmem(hay, hay_len, needle, needle_len));
}

} // namespace

extern "C" const char *ombrix_path_abbrev(const char *path, size_t len, size_t *out_len)
{
    for (const marker_t &m : k_markers) {
        const char *hit = find(path, len, m.text, m.len);
        if (hit != nullptr) {
            const char *from = m.keep_dir ? hit + 1 : hit + m.len;
            *out_len = len - static_cast<size_t>(from - path);
            return from;
        }
    }

    /* Last directory and file name: the second slash from the end, never
     * counting a slash at index 0. */
    size_t s1 = 0;
    for (size_t i = len; i-- > 1;) {
        if (path[i] == '/') {
            s1 = i;
            break;
        }
    }
    if (s1 > 1) {
        for (size_t i = s1; i-- > 1;) {
            if (path[i] == '/') {
                *out_len = len - (i + 1);
                return path + i + 1;
            }
        }
    }
    *out_len = len;
    return path;
}

extern "C" void ombrix_frame_set_file(ombrix_frame_t *frame, const char *text, size_t len)
{
    const size_t n = ombrix_text_cut(text, len, sizeof(frame->file) - 1);
    memcpy(frame->file, text, n);
    memset(frame->file + n, 0, sizeof(frame->file) - n);
}
