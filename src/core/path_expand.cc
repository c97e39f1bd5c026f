#include "src/core/path_expand.h"

#include <cstdio>
#include <cstring>

extern "C" int ombrix_path_expand(const char *tmpl, char *out, size_t out_size, uid_t uid, gid_t gid)
{
    if (out == nullptr || out_size == 0 || tmpl == nullptr) {
        return -1;
    }
    int flags = 0;
    size_t pos = 0;
    for (const char *p = tmpl; *p != '\0'; p++) {
        char scratch[24];
        const char *ins = scratch;
        size_t n;
        if (p[0] == '%' && p[1] == 'u') {
            n = static_cast<size_t>(std::snprintf(scratch, sizeof scratch, "%u", static_cast<unsigned>(uid)));
            flags |= OMBRIX_PATH_UID;
            p++;
        } else if (p[0] == '%' && p[1] == 'g') {
            n = static_cast<size_t>(std::snprintf(scratch, sizeof scratch, "%u", static_cast<unsigned>(gid)));
            flags |= OMBRIX_PATH_GID;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            ins = "%";
            n = 1;
            p++;
        } else {
            ins = p;
            n = 1;
        }
        if (pos + n >= out_size) {
            out[0] = '\0';
            return -1;
        }
        std::memcpy(out + pos, ins, n);
        pos += n;
    }
    out[pos] = '\0';
    return flags;
}
