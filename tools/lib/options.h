/*
 * The command line of every tool, read from a table: each option's names,
 * what value it takes and the range that value may have. An option that
 * two tools share is made by the same function below, so `--interval`,
 * `--stall-timeout`, `--max-size`, `--owner` and the password refusal read
 * the same way and take the same range in each of them.
 *
 * Both `--name VALUE` and `--name=VALUE` are read; a flag takes no value
 * (`--once=yes` is refused). `--` ends the options: what follows is an
 * operand even when it starts with '-'. A lone "-" is an operand (standard
 * input, where a tool reads it).
 *
 * Numbers are decimal digits, nothing else. A size may end in k, m or g
 * (KiB, MiB, GiB, as the extension's ombrix.shm_size), a duration in ms,
 * s, m, h or d; a duration without a unit is in the tool's own unit, which
 * its help names (milliseconds for the ring tools, seconds for the
 * report's --interval). Ranges of durations are given in milliseconds.
 */
#ifndef OMBRIX_TOOLS_LIB_OPTIONS_H
#define OMBRIX_TOOLS_LIB_OPTIONS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ombrix::cli {

enum class takes {
    nothing,  /* a flag: sets `*flag`, or calls `take(nullptr, …)` */
    text,     /* any text, `*text` (empty allowed: the tool decides) */
    number,   /* digits, from min to max, into `*number` */
    size,     /* digits with k/m/g, bytes from min to max */
    duration, /* digits with ms/s/m/h/d, milliseconds from min to max */
    custom,   /* `take(value, why)` decides */
};

struct option {
    const char *name = nullptr;  /* "--interval" */
    const char *alias = nullptr; /* "-i", "--colour", or nullptr */
    takes kind = takes::nothing;
    bool *flag = nullptr;
    std::string *text = nullptr;
    uint64_t *number = nullptr;
    uint64_t min = 0;
    uint64_t max = UINT64_MAX;
    uint64_t bare_ms = 1; /* duration: what one unit of a bare number is, in ms */
    /* What the value must be, for the message: "a user name or id". Built
     * from the range when empty for number, size and duration. */
    std::string what;
    /* custom (and flags that do more than set a bool): false refuses the
     * value, with `*why` set (or `what` said when `*why` stays empty). */
    std::function<bool(const char *value, std::string *why)> take;
    /* An option refused in every form, with this message (the password). */
    const char *refusal = nullptr;
};

/* The result of reading a command line. */
struct parsed {
    enum { go_on, help, refused } state = go_on;
    std::vector<const char *> operands;
    std::string error; /* refused: the message, without the tool's name */
};

struct parse_rules {
    /* "-5" is an operand, not an option (the control tool's seconds). */
    bool negative_numbers_are_operands = false;
};

/* Reads argv[1..argc) against `table`. `-h` and `--help` are always the
 * help. The first refusal stops the reading. */
parsed parse(int argc, char *const *argv, const std::vector<option> &table, parse_rules rules = {});

/* The options several tools share, made once. */
option flag(const char *name, const char *alias, bool *to);
option text(const char *name, const char *alias, std::string *to);
option number(const char *name, const char *alias, uint64_t *to, uint64_t min, uint64_t max);
/* How often a tool looks again (the ring tools' poll, the report's live
 * refresh): 1 ms to 1 day everywhere. */
option interval(uint64_t *ms, uint64_t bare_ms, const char *alias = nullptr);
/* How long a writer may sit on an unfinished record before the ring tools
 * skip it: 0 (never) to 1 day. */
option stall_timeout(uint64_t *ms, const char *alias = nullptr);
/* The largest ring the ring tools map: from the smallest ring the
 * extension makes to 2^62 bytes. */
option max_size(uint64_t *bytes, uint64_t smallest, const char *alias = nullptr);
/* `--password` and `--password=…` refused, with the way that is taken. */
option password_refused();

/* The value grammars, for tools that read a value elsewhere. */
bool parse_size(const char *s, uint64_t *bytes);
bool parse_duration(const char *s, uint64_t bare_ms, uint64_t *ms);
/* "250ms", "2s", "5m", "1h", "1d" when exact, else "N ms". */
std::string duration_text(uint64_t ms);

} // namespace ombrix::cli

#endif
