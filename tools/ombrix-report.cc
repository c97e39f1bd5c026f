/*
 * ombrix-report: summarises trace lines into per-endpoint, statement,
 * external-host, error and component tables.
 *
 *   ombrix-report [options] [FILE...]
 *   ombrix-report [options] --clickhouse URL [--server NAME,...]
 *
 * Files may be gzip-compressed; with no file, or "-", standard input is
 * read. --live reads standard input as it comes and prints the report
 * again every few seconds. Bad lines are counted and skipped.
 */
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/cli.h"
#include "tools/lib/fileio.h"
#include "tools/lib/options.h"
#include "tools/report/input.h"
#include "tools/report/report.h"
#ifdef OMBRIX_REPORT_CLICKHOUSE
#include "tools/report/clickhouse_source.h"
#endif

namespace {

using namespace ombrix::report;

enum exit_code { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_INPUT = 2, EXIT_OUTPUT = 3, EXIT_REFUSED = 4 };

// Set by the signal handler and tested at the top of each round in run_live. Relaxed order is
// enough because no other data is handed over through it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// Does nothing but store the flag: flushing lines and printing the last report allocate memory and
// so cannot run inside a signal handler. run_live does both once its loop has seen the flag.
void on_stop(int)
{
    g_stop.store(1, std::memory_order_relaxed);
}

/* Whatever runs out of memory (a huge input, a low limit) ends here, with
 * a message and exit 2, not with an uncaught std::bad_alloc. */
void out_of_memory()
{
    // Uses a static array and plain write, since stdio or a string might need the memory that has
    // just run out. The size less one leaves out the terminating zero.
    static const char msg[] = "ombrix-report: out of memory\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    // A new-handler that returned without freeing memory would be called again by operator new,
    // endlessly. _exit ends the process without running exit handlers or flushing stdio buffers.
    _exit(EXIT_INPUT);
}

void usage(FILE *f)
{
    std::fputs("usage: ombrix-report [options] [FILE...]\n"
               "Summarises trace lines (files plain or gzip-compressed; standard input when no FILE\n"
               "or FILE is -): endpoints, statements by shape, external hosts, errors, components.\n"
               "\n"
               "Output (default: an aligned table on standard output):\n"
               "      --json            one JSON document\n"
               "      --html FILE       one self-contained HTML page with charts, written to FILE\n"
               "                        (- for standard output); a regular FILE is replaced whole\n"
               "                        (through a temporary file beside it), a pipe or a device\n"
               "                        is written as it is. An existing FILE is replaced only when\n"
               "                        it is empty or a page ombrix-report wrote, never when it is\n"
               "                        one of the inputs\n"
               "      --force           replace FILE whatever it holds (still never an input)\n"
               "      --width N         table width in columns, 100 or more (default 100)\n"
               "      --color, --no-color  colour the table (default: when standard output is a terminal)\n"
               "Filters:\n"
               "      --since T         requests at or after T\n"
               "      --until T         requests before T\n"
               "                        T: seconds since the epoch, YYYY-MM-DD[THH:MM[:SS]] in UTC,\n"
               "                        or an age such as 90s, 15m, 2h, 7d (that long before now)\n"
               "      --host HOST       one host (any letter case); without a port also that host\n"
               "                        on any port (shop.test matches shop.test:8080)\n"
               "      --uri PREFIX      request URIs starting with PREFIX\n"
               "      --level LEVEL     at least LEVEL: summary, normal, full or alert\n"
               "Rows:\n"
               "      --sort KEY        total (default), count, mean, p50, p95, p99, max, cpu, memory,\n"
               "                        errors, n1, sql, http; tables without KEY sort by total time\n"
               "      --limit N         rows per table (default 10, 0 = all)\n",
               f);
#ifdef OMBRIX_REPORT_CLICKHOUSE
    std::fputs(clickhouse::kOptionsHelp, f);
#endif
    std::fputs("Live:\n"
               "      --live            read standard input as it arrives; print the report every\n"
               "                        --interval and when the input ends\n"
               "      --interval T      seconds (default 5), or with a unit: 500ms, 2s, 1m (1 ms to 1 day)\n"
               "  -h, --help            this text\n"
               "\n"
               "Percentiles come from a log-bucket histogram: every value below 64 us is exact, above\n"
               "a percentile is within 0.8% of the true value (nearest rank). Statements and external\n"
               "calls are counted from the lists the lines carry (none at level summary, the five\n"
               "slowest statements at level normal).\n"
               "\n"
               "Endpoints are host, method and path (with the URI fingerprint's query), where a path\n"
               "segment that is plainly an identifier (all digits, a UUID, 16 or more hex digits)\n"
               "becomes {id}: /product/12 and /product/13 are one endpoint, /product/{id}. Each table\n"
               "keeps its first 10000 distinct keys exactly; what comes after goes into one row of\n"
               "its own, \"(other endpoints)\" and the like, shown last whatever --limit (\"other\" in\n"
               "the JSON), so memory stays bounded however many lines and keys come.\n"
               "\n"
               "Lines longer than 8 MiB (the extension writes at most about 3 MiB) are counted as\n"
               "malformed and skipped without being held in memory.\n"
               "\n"
               "Exit status: 0 done (bad lines are counted, not fatal), 1 usage, 2 a file could not be\n"
               "read or memory ran out (or ClickHouse could not be read), 3 the output could not be\n"
               "written, 4 --html would have replaced a file it must not (not a page of ombrix-report\n"
               "and no --force, or one of the inputs): nothing was read or written.\n",
               f);
}

/* Seconds since the epoch from the forms the help lists. */
bool parse_time(const char *s, time_t now, uint64_t *out)
{
    // A plain number is tried first, so "2024" means second 2024 of the epoch and not a year.
    if (ombrix::cli::parse_u64(s, out)) {
        return true;
    }
    size_t n = std::strlen(s);
    // At least two characters are needed: a number and its unit. The length test also keeps s[n -
    // 1] from reading before an empty string.
    if (n >= 2 && std::strchr("smhd", s[n - 1]) != nullptr) {
        std::string num(s, n - 1);
        uint64_t v;
        // The count is bounded before it is multiplied. The largest, just under 3,153,600,000,
        // times 86400 for days is about 2.7e14, far inside 64 bits.
        if (ombrix::cli::parse_u64(num.c_str(), &v) && v < 100ull * 365 * 86400) {
            uint64_t unit = s[n - 1] == 's' ? 1 : s[n - 1] == 'm' ? 60 : s[n - 1] == 'h' ? 3600 : 86400;
            // "15m" gives 15 * 60 = 900 seconds before now. An age that reaches back to the epoch
            // or beyond yields 1 and not 0, because main takes a bound of 0 as not given.
            uint64_t ago = v * unit;
            *out = static_cast<uint64_t>(now) > ago ? static_cast<uint64_t>(now) - ago : 1;
            return true;
        }
        return false;
    }
    struct tm tm {};
    const char *forms[] = {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d"};
    for (const char *form : forms) {
        // A form that fails half way may leave fields filled in, so each try starts from zero.
        // This also makes a bare date mean midnight.
        tm = {};
        const char *end = strptime(s, form, &tm);
        // The form must use up the whole string. "2024-01-02T03:04" fails the first form for want
        // of seconds and matches the third; the bare date form would stop at the T and is refused
        // here. One trailing Z is accepted, as times are UTC anyway.
        if (end != nullptr && (*end == '\0' || (end[0] == 'Z' && end[1] == '\0'))) {
            // timegm reads the fields as UTC whatever the local time zone, where mktime would
            // shift them.
            time_t t = timegm(&tm);
            // 0 would read as no bound, and a negative time would become a huge number when cast
            // to unsigned.
            if (t <= 0) {
                return false;
            }
            *out = static_cast<uint64_t>(t);
            return true;
        }
    }
    return false;
}

struct options {
    enum { TEXT, JSON, HTML } format = TEXT;
    const char *html_path = nullptr;
    bool force = false;
    text_style style;
    int colour = -1; // -1: when a terminal
    filter f;
    sort_key key = sort_key::total;
    uint64_t limit = 10;
    bool live = false;
    uint64_t interval_ms = 5000;
    std::vector<const char *> files;
    report_source from;
#ifdef OMBRIX_REPORT_CLICKHOUSE
    clickhouse::source ch;
#endif
};

using ombrix::tools::write_all;

/* Writes `data` whole to `fd`, which is closed; `name` for the message. */
bool write_closing(int fd, const std::string &data, const char *name)
{
    bool ok = write_all(fd, data);
    // Saved before close, which may overwrite errno.
    int err = errno;
    // Some file systems report a failed write only at close, so its result counts too. An earlier
    // write error is kept, being the first cause.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        std::fprintf(stderr, "ombrix-report: %s: %s\n", name, std::strerror(err));
    }
    return ok;
}

/* Replaces the regular file `path` (or makes it) in one step: the page
 * goes into a new temporary file beside it, which is renamed over it, so
 * that a reader never sees half a page. `mode` is the file's mode. */
bool replace_file(const char *path, const std::string &data, mode_t mode)
{
    ombrix::tools::replace_options o;
    o.mode = mode;
    const ombrix::tools::replace_result r = ombrix::tools::replace_file(path, data.data(), data.size(), o);
    if (r.step == ombrix::tools::replace_step::temp) {
        std::fprintf(stderr, "ombrix-report: %s: no temporary file beside it: %s\n", path, std::strerror(r.error));
    } else if (!r.ok()) {
        std::fprintf(stderr, "ombrix-report: %s: %s\n", path, std::strerror(r.error));
    }
    return r.ok();
}

bool is_stdout(const char *path)
{
    return std::strcmp(path, "-") == 0 || std::strcmp(path, "/dev/stdout") == 0;
}

/* Whether the report reads standard input. */
bool reads_stdin(const options &o)
{
    if (o.files.empty()) {
        return true;
    }
    for (const char *f : o.files) {
        if (std::strcmp(f, "-") == 0) return true;
    }
    return false;
}

/* Whether the page may go to `path`: a new file, standard output, a pipe
 * or a device, an empty file or a page this tool wrote; any other file
 * only with --force; never a file the report reads (the name, a link or
 * a hard link to it, or standard input), even with --force. Says why not
 * on stderr. */
bool may_write_page(const options &o, const char *path)
{
    if (is_stdout(path)) {
        return true;
    }
    struct stat dst;
    if (lstat(path, &dst) == 0 && S_ISLNK(dst.st_mode) && dst.st_uid != geteuid() && dst.st_uid != 0) {
        return true; // another user's link: write_page follows none
    }
    if (stat(path, &dst) != 0) {
        return true; // a new file; other errors are told when writing
    }
    auto same = [&](const struct stat &in) { return in.st_dev == dst.st_dev && in.st_ino == dst.st_ino; };
    struct stat in;
    bool input = reads_stdin(o) && fstat(STDIN_FILENO, &in) == 0 && same(in);
    for (const char *f : o.files) {
        input = input || (std::strcmp(f, "-") != 0 && stat(f, &in) == 0 && same(in));
    }
    if (input) {
        std::fprintf(stderr,
                     "ombrix-report: %s is one of the inputs: the page does not replace it, not even "
                     "with --force; name another file after --html\n",
                     path);
        return false;
    }
    if (!S_ISREG(dst.st_mode) || dst.st_size == 0 || o.force) {
        return true;
    }
    char head[kPageHeadBytes];
    ssize_t n = -1;
    int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        do {
            n = pread(fd, head, sizeof head, 0);
        } while (n < 0 && errno == EINTR);
        close(fd);
    }
    if (n >= 0 && written_by_report(std::string_view(head, static_cast<size_t>(n)))) {
        return true;
    }
    std::fprintf(stderr, "ombrix-report: %s %s: not replaced (--force replaces it)\n", path,
                 n < 0 ? "exists and cannot be read to tell whether it is a page ombrix-report wrote"
                       : "exists and is not a page ombrix-report wrote");
    if (o.files.empty()) {
        std::fprintf(stderr, "ombrix-report: to report on it: ombrix-report --html OUT.html %s\n", path);
    }
    return false;
}

/* The page to `path`, which lstat() found (as `st`) to be a link, a pipe or
 * a device. */
bool write_other(const char *path, const struct stat &st, const std::string &data)
{
    // A link is followed, as a shell redirection would, but only one of
    // the caller's or root's: a link another user planted in a shared
    // directory must not aim the page at a file of ours.
    bool link = S_ISLNK(st.st_mode);
    if (link && st.st_uid != geteuid() && st.st_uid != 0) {
        std::fprintf(stderr, "ombrix-report: %s: a link of another user (uid %u), not followed\n", path,
                     static_cast<unsigned>(st.st_uid));
        return false;
    }
    // A link to a regular file: that file is replaced, as a regular file
    // is, so that a failed run leaves the old page whole.
    if (link) {
        char *target = realpath(path, nullptr);
        struct stat t;
        if (target != nullptr && stat(target, &t) == 0 && S_ISREG(t.st_mode)) {
            std::string real(target);
            free(target);
            return replace_file(real.c_str(), data, t.st_mode & 0777);
        }
        free(target);
    }
    // A pipe, a device or the one a link names: written in place, never
    // created. O_NOFOLLOW keeps a link swapped in since lstat from being
    // followed; a swapped link is caught by the second lstat.
    int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        std::fprintf(stderr, "ombrix-report: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    struct stat again;
    if (link && (lstat(path, &again) != 0 || again.st_ino != st.st_ino || again.st_dev != st.st_dev)) {
        std::fprintf(stderr, "ombrix-report: %s: replaced while being opened, not written\n", path);
        close(fd);
        return false;
    }
    struct stat at;
    if (fstat(fd, &at) == 0 && S_ISREG(at.st_mode) && ftruncate(fd, 0) != 0) {
        std::fprintf(stderr, "ombrix-report: %s: %s\n", path, std::strerror(errno));
        close(fd);
        return false;
    }
    return write_closing(fd, data, path);
}

/* Writes the HTML page to `path` (may_write_page said yes). Standard
 * output ("-" or /dev/stdout), pipes and devices, also through a link,
 * are written as they are; a regular file, a new one or the regular file
 * a link names is replaced through a temporary file. */
bool write_page(const char *path, const std::string &data)
{
    if (is_stdout(path)) {
        if (!write_all(STDOUT_FILENO, data)) {
            std::fprintf(stderr, "ombrix-report: standard output: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT) {
            std::fprintf(stderr, "ombrix-report: %s: %s\n", path, std::strerror(errno));
            return false;
        }
        mode_t mask = umask(0);
        umask(mask);
        return replace_file(path, data, 0666 & ~mask);
    }
    if (S_ISREG(st.st_mode)) {
        return replace_file(path, data, st.st_mode & 0777);
    }
    if (S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "ombrix-report: %s: is a directory\n", path);
        return false;
    }
    return write_other(path, st, data);
}

/* Writes the report in the chosen form: EXIT_OK, EXIT_OUTPUT or
 * EXIT_REFUSED (the page's file is not one to replace). `last`: the final
 * report, whose page is announced on stderr. */
int emit(const options &o, const aggregator &agg, bool clear_screen, bool last)
{
    report r = build_report(agg, o.key, o.limit);
    r.from = o.from;
    if (o.format == options::HTML) {
        // Asked again: the file may have changed while the input was read.
        if (!may_write_page(o, o.html_path)) {
            return EXIT_REFUSED;
        }
        if (!write_page(o.html_path, render_html(r))) {
            return EXIT_OUTPUT;
        }
        if (last && !is_stdout(o.html_path)) {
            std::fprintf(stderr, "ombrix-report: wrote %s (%" PRIu64 " request%s)\n", o.html_path, agg.requests(),
                         agg.requests() == 1 ? "" : "s");
        }
        return EXIT_OK;
    }
    std::string out = o.format == options::JSON ? render_json(r) : render_text(r, o.style);
    if (clear_screen) {
        out = "\033[H\033[2J" + out;
    }
    if (!write_all(STDOUT_FILENO, out)) {
        std::fprintf(stderr, "ombrix-report: standard output: %s\n", std::strerror(errno));
        return EXIT_OUTPUT;
    }
    return EXIT_OK;
}

/* When the filters left nothing: the hosts of the requests they left out,
 * so that a --host that misses shows what there is. */
void tell_hosts(const aggregator &agg)
{
    if (agg.requests() != 0 || agg.counts().filtered == 0) {
        return;
    }
    std::string list;
    for (const auto &[host, n] : agg.filtered_hosts(kShownHosts)) {
        if (!list.empty()) list += ", ";
        list += (host.empty() ? std::string("(no host)") : host) + " (" + std::to_string(n) + ")";
    }
    std::fprintf(stderr, "ombrix-report: no request passes the filters; the input's hosts, most requests first: %s\n",
                 list.c_str());
}

int run_live(const options &o, aggregator &agg)
{
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    bool tty = o.format == options::TEXT && isatty(STDOUT_FILENO);
    ombrix::tools::line_buffer lines = report_lines();
    uint64_t due = ombrix::cli::now_ms() + o.interval_ms;
    while (g_stop.load(std::memory_order_relaxed) == 0) {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        const uint64_t now = ombrix::cli::now_ms();
        int rc = poll(&p, 1, static_cast<int>(due > now ? std::min<uint64_t>(due - now, 200) : 0));
        if (rc > 0) {
            char *dst = lines.space(1u << 16);
            ssize_t n = read(STDIN_FILENO, dst, 1u << 16);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                std::fprintf(stderr, "ombrix-report: standard input: %s\n", std::strerror(errno));
                return EXIT_INPUT;
            }
            if (n == 0) {
                break;
            }
            if (n > 0) {
                lines.commit(static_cast<size_t>(n));
                feed_lines(lines, agg);
            }
        }
        if (ombrix::cli::now_ms() >= due) {
            due = ombrix::cli::now_ms() + o.interval_ms;
            if (int rc = emit(o, agg, tty, false); rc != EXIT_OK) {
                return rc;
            }
        }
    }
    feed_lines(lines, agg, true);
    int rc = emit(o, agg, tty, true);
    tell_hosts(agg);
    return rc;
}

#ifdef OMBRIX_REPORT_CLICKHOUSE
/* The report over the rows in ClickHouse instead of files. */
int run_clickhouse(options &o, aggregator &agg)
{
    if (o.live || !o.files.empty()) {
        std::fprintf(stderr, "ombrix-report: --clickhouse reads ClickHouse; give no FILE and no --live\n");
        return EXIT_USAGE;
    }
    std::string err, warning;
    if (!clickhouse::finish_options(o.ch, &err, &warning)) {
        std::fprintf(stderr, "ombrix-report: %s\n", err.c_str());
        return EXIT_USAGE;
    }
    if (!warning.empty()) {
        std::fprintf(stderr, "ombrix-report: warning: %s\n", warning.c_str());
    }
    o.from.clickhouse = true;
    o.from.url = o.ch.url;
    o.from.database = o.ch.database;
    o.from.table = o.ch.table;
    o.from.servers = o.ch.servers;
    if (o.format == options::HTML && !may_write_page(o, o.html_path)) {
        return EXIT_REFUSED;
    }
    if (!clickhouse::read_clickhouse(o.ch, o.f, agg, &err)) {
        std::fprintf(stderr, "ombrix-report: %s\n", err.c_str());
        return EXIT_INPUT;
    }
    int rc = emit(o, agg, false, true);
    tell_hosts(agg);
    return rc;
}
#endif

/* An entry whose value `take` reads; a value it refuses is "not `what`". */
ombrix::cli::option custom(const char *name, const char *what, std::function<bool(const char *value)> take)
{
    ombrix::cli::option c;
    c.name = name;
    c.kind = ombrix::cli::takes::custom;
    c.what = what;
    c.take = [name, what, take = std::move(take)](const char *v, std::string *why) {
        if (take(v)) {
            return true;
        }
        *why = std::string(name) + ": '" + v + "' is not " + what;
        return false;
    };
    return c;
}

/* A flag that does more than set a bool. */
ombrix::cli::option action(const char *name, const char *alias, std::function<void()> act)
{
    ombrix::cli::option a = ombrix::cli::flag(name, alias, nullptr);
    a.take = [act = std::move(act)](const char *, std::string *) {
        act();
        return true;
    };
    return a;
}

ombrix::cli::option described(ombrix::cli::option o, const char *what)
{
    o.what = what;
    return o;
}

/* The command line's options, each filling `o` as it is read (the width
 * into `*width`); times relative to `now`. */
std::vector<ombrix::cli::option> option_table(options &o, uint64_t *width, time_t now)
{
    namespace cli = ombrix::cli;
    std::vector<cli::option> t = {
        action("--json", nullptr, [&o] { o.format = options::JSON; }),
        custom("--html", "a file name (- for standard output)",
               [&o](const char *v) {
                   o.format = options::HTML;
                   o.html_path = v;
                   return true;
               }),
        cli::flag("--force", nullptr, &o.force),
        described(cli::number("--width", nullptr, width, 100, 1000), "a width from 100 to 1000"),
        action("--color", "--colour", [&o] { o.colour = 1; }),
        action("--no-color", "--no-colour", [&o] { o.colour = 0; }),
        custom("--since", "a time (see --help)", [&o, now](const char *v) { return parse_time(v, now, &o.f.since); }),
        custom("--until", "a time (see --help)", [&o, now](const char *v) { return parse_time(v, now, &o.f.until); }),
        cli::text("--host", nullptr, &o.f.host),
        cli::text("--uri", nullptr, &o.f.uri_prefix),
        custom("--level", "a level (summary, normal, full, alert)",
               [&o](const char *v) {
                   const int level = level_from_name(v);
                   o.f.min_level = level < 0 ? o.f.min_level : level;
                   return level >= 0;
               }),
        custom("--sort", "a sort key (see --help)", [&o](const char *v) { return sort_key_from_name(v, &o.key); }),
        described(cli::number("--limit", nullptr, &o.limit, 0, UINT64_MAX), "a number of rows"),
        cli::flag("--live", nullptr, &o.live),
        cli::interval(&o.interval_ms, 1000),
    };
#ifdef OMBRIX_REPORT_CLICKHOUSE
    clickhouse::add_options(t, o.ch);
#else
    cli::option ch;
    ch.name = "--clickhouse";
    ch.refusal = "built without --clickhouse (the CMake build has it where libcurl is found)";
    t.push_back(ch);
#endif
    return t;
}

/* Reads the command line into `o`: -1 to go on, else the exit status
 * (the help was asked for, or a message said what is wrong). */
int read_command_line(int argc, char **argv, options &o)
{
    uint64_t width = o.style.width;
    const std::vector<ombrix::cli::option> table = option_table(o, &width, time(nullptr));
    const ombrix::cli::parsed p = ombrix::cli::parse(argc, argv, table);
    if (p.state == ombrix::cli::parsed::help) {
        usage(stdout);
        return EXIT_OK;
    }
    if (p.state == ombrix::cli::parsed::refused) {
        std::fprintf(stderr, "ombrix-report: %s\n", p.error.c_str());
        if (p.error.starts_with("unknown option")) {
            usage(stderr);
        }
        return EXIT_USAGE;
    }
    o.style.width = static_cast<unsigned>(width);
    o.files.assign(p.operands.begin(), p.operands.end());
    if (o.f.since != 0 && o.f.until != 0 && o.f.until <= o.f.since) {
        std::fprintf(stderr, "ombrix-report: --until must be later than --since\n");
        return EXIT_USAGE;
    }
    if (o.live && !o.files.empty()) {
        std::fprintf(stderr, "ombrix-report: --live reads standard input; give no FILE\n");
        return EXIT_USAGE;
    }
    o.style.colour = o.colour >= 0 ? o.colour == 1 : isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr;
    return -1;
}

/* The report over the files (standard input when none is named). */
int run_files(options &o, aggregator &agg)
{
    if (o.files.empty()) {
        o.files.push_back("-");
    }
    bool progress = isatty(STDERR_FILENO);
    int rc = EXIT_OK;
    for (const char *path : o.files) {
        std::string err, warning;
        progress_sink sink{progress, path};
        if (!read_file(path, agg, sink, &err, &warning)) {
            std::fprintf(stderr, "ombrix-report: %s\n", err.c_str());
            rc = EXIT_INPUT;
        }
        if (!warning.empty()) {
            std::fprintf(stderr, "ombrix-report: %s\n", warning.c_str());
        }
    }
    if (rc != EXIT_OK) {
        return rc;
    }
    if (int emitted = emit(o, agg, false, true); emitted != EXIT_OK) {
        return emitted;
    }
    tell_hosts(agg);
    std::string note = skipped_note(agg.counts());
    if (!note.empty() && o.format != options::TEXT) {
        std::fprintf(stderr, "ombrix-report: %s\n", note.c_str());
    }
    return EXIT_OK;
}

} // namespace

int main(int argc, char **argv)
{
    std::set_new_handler(out_of_memory);
    options o;
    if (int rc = read_command_line(argc, argv, o); rc >= 0) {
        return rc;
    }
    aggregator agg(o.f);
#ifdef OMBRIX_REPORT_CLICKHOUSE
    if (!o.ch.url.empty()) {
        return run_clickhouse(o, agg);
    }
#endif
    if (o.format == options::HTML && !may_write_page(o, o.html_path)) {
        return EXIT_REFUSED;
    }
    // A terminal on standard input: the report waits for lines typed or
    // pasted, which an operator who forgot the file would not guess.
    if (reads_stdin(o) && isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "ombrix-report: reading trace lines from standard input (Ctrl-D to end%s)\n",
                     o.live ? ", Ctrl-C to stop" : "; give a FILE to read it instead");
    }
    if (o.live) {
        return run_live(o, agg);
    }
    return run_files(o, agg);
}
