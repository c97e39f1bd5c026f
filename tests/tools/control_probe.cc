/*
 * control_probe PATH NOW DOCROOT...: maps the control file at PATH as a PHP
 * worker would (at wall-clock second NOW) and prints, per DOCROOT, what a
 * request of that document root would get:
 *   DOCROOT match RATE UNTIL PREFIX     or     DOCROOT none
 * Exits 2 when the file is not mapped at all.
 */
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/core/control.h"

int main(int argc, char **argv)
{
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
            std::printf("%s match %u %" PRIu64 " %s\n", argv[i], m.sample_rate, m.until,
                        m.url_prefix);
        } else {
            std::printf("%s none\n", argv[i]);
        }
    }
    return 0;
}
