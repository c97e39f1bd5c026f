/*
 * control_probe PATH NOW DOCROOT...: maps the control file at PATH as a PHP
 * worker would (at wall-clock second NOW) and prints, per DOCROOT, what a
 * request of that document root would get:
 *   DOCROOT match RATE UNTIL PREFIX     or     DOCROOT none
 * Exits 2 when the file is not mapped at all.
 *
 * control_probe --watch PATH DOCROOT MS: looks DOCROOT up for MS
 * milliseconds while a writer changes the entry in place, and checks that
 * every answer is one the writer wrote whole: the prefix is "/p" followed by
 * the rate. Prints "checked N torn M"; exits 1 if M > 0 or nothing matched.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "src/core/control.h"

namespace {

uint64_t mono_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int watch(const char *path, const char *docroot, uint64_t ms)
{
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    ombrix_control_maybe_open(path, now);
    if (!ombrix_control_mapped()) {
        std::printf("not mapped\n");
        return 2;
    }
    unsigned long checked = 0, torn = 0;
    uint64_t end = mono_ms() + ms;
    while (mono_ms() < end) {
        for (int i = 0; i < 1000; i++) {
            ombrix_ctrl_match_t m;
            if (!ombrix_control_lookup(docroot, strlen(docroot), now, &m)) {
                continue;
            }
            char want[16];
            std::snprintf(want, sizeof want, "/p%u", m.sample_rate);
            checked++;
            torn += std::strcmp(want, m.url_prefix) != 0;
        }
    }
    std::printf("checked %lu torn %lu\n", checked, torn);
    return torn == 0 && checked > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--watch") == 0) {
        return watch(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: control_probe PATH NOW [DOCROOT...]\n");
        return 1;
    }
    uint64_t now = std::strtoull(argv[2], nullptr, 10);
    ombrix_control_maybe_open(argv[1], now);
    if (!ombrix_control_mapped()) {
        std::printf("not mapped\n");
        return 2;
    }
    for (int i = 3; i < argc; i++) {
        ombrix_ctrl_match_t m;
        if (ombrix_control_lookup(argv[i], strlen(argv[i]), now, &m)) {
            std::printf("%s match %u %" PRIu64 " %s\n", argv[i], m.sample_rate, m.until, m.url_prefix);
        } else {
            std::printf("%s none\n", argv[i]);
        }
    }
    return 0;
}
