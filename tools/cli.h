/*
 * What every command-line tool does the same way: numbers from the command
 * line, the monotonic clock in milliseconds, the wall clock in seconds, and
 * how a user is named in a message. Header only, so each tool takes it
 * without another library.
 */
#ifndef OMBRIX_TOOLS_CLI_H
#define OMBRIX_TOOLS_CLI_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <pwd.h>
#include <sys/types.h>

namespace ombrix::cli {

/* A decimal number of the command line: digits only (no sign, no blank,
 * nothing after them), from `min` to `max`. */
inline bool parse_u64(const char *s, uint64_t *out, uint64_t min = 0, uint64_t max = UINT64_MAX)
{
    if (s == nullptr || *s < '0' || *s > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

inline uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

/* Seconds since the epoch, as the tools write them into files and messages.
 * Test aid: OMBRIX_TEST_NOW=SECONDS (digits only) pins the clock, so a test
 * can compare an entry's end time or its seconds left with exact values
 * instead of a window around a clock that moves on while a loaded machine
 * runs it. Anything else in the variable is ignored. */
inline uint64_t wall_s()
{
    uint64_t pinned = 0;
    if (parse_u64(std::getenv("OMBRIX_TEST_NOW"), &pinned)) {
        return pinned;
    }
    return static_cast<uint64_t>(time(nullptr));
}

/* "uid 65534 (nobody)", or just "uid N" without a passwd entry. */
inline std::string user_text(uid_t uid)
{
    std::string t = "uid " + std::to_string(uid);
    if (const struct passwd *pw = getpwuid(uid)) {
        t += std::string(" (") + pw->pw_name + ")";
    }
    return t;
}

} // namespace ombrix::cli

#endif
