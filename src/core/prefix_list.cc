#include "src/core/prefix_list.h"

#include <cstring>

extern "C" int ombrix_prefix_list_match(const char *uri, const char *list, int blanks)
{
    if (uri == nullptr || list == nullptr) {
        return 0;
    }
    const bool tabs = blanks == OMBRIX_PREFIX_TRIM_BLANKS;
    const char *p = list;
    for (;;) {
        while (*p == ',' || *p == ' ' || (tabs && *p == '\t')) {
            p++;
        }
        if (*p == '\0') {
            return 0;
        }
        /* The entry starts at a character that is no separator: it is never
         * empty, whatever is trimmed from its end. */
        const char *start = p;
        while (*p != '\0' && *p != ',') {
            p++;
        }
        const char *end = p;
        if (tabs) {
            while (end[-1] == ' ' || end[-1] == '\t') {
                end--;
            }
        }
        if (std::strncmp(uri, start, static_cast<size_t>(end - start)) == 0) {
            return 1;
        }
    }
}
