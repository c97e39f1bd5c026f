#include "src/core/ignore.h"

#include <cstring>

extern "C" int ombrix_uri_ignored(const char *list, const char *uri)
{
    if (list == nullptr || uri == nullptr) {
        return 0;
    }
    const char *p = list;
    while (*p != '\0') {
        if (*p == ',') {
            p++;
            continue;
        }
        const char *entry_end = std::strchr(p, ',');
        if (entry_end == nullptr) {
            entry_end = p + std::strlen(p);
        }
        const char *entry = p;
        while (entry < entry_end && *entry == ' ') {
            entry++;
        }
        size_t n = static_cast<size_t>(entry_end - entry);
        if (n != 0 && std::strncmp(uri, entry, n) == 0) {
            return 1;
        }
        p = entry_end;
    }
    return 0;
}
