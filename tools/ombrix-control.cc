/*
 * ombrix-control: switches on-demand profiling on and off for document roots
 * by writing the control file that every PHP worker with ombrix maps.
 *
 *   ombrix-control [--file PATH] enable DOCROOT DURATION [--prefix URI] [--rate PCT]
 *   ombrix-control [--file PATH] disable DOCROOT [--prefix URI]
 *   ombrix-control [--file PATH] list
 *   ombrix-control [--file PATH] clear
 *   ombrix-control hash DOCROOT
 *
 * The file is never left half-written at its path: a new file is written
 * under a temporary name and renamed into place; an existing file is
 * changed in place under its sequence counter, which readers check before
 * and after they read. Invocations are serialised by an flock on PATH.lock,
 * so two operators at once lose nothing. docs/control.md has the layout.
 */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/control.h"
#include "src/core/json.h"
#include "src/core/sbuf.h"

using namespace ombrix::atomics;

namespace {

enum exit_code {
    EXIT_OK = 0,
    EXIT_USAGE = 1, /* bad command line: nothing was changed */
    EXIT_FILE = 2,  /* the file could not be read or written as asked */
    EXIT_FULL = 3   /* every entry slot is in use */
};

constexpr uint64_t kMaxDurationSec = 7ull * 24 * 3600;
constexpr size_t kPrefixMax = OMBRIX_CTRL_PREFIX_SIZE - 1;

const char *g_prog = "ombrix-control";
/* Test aid (OMBRIX_CONTROL_SLOW_WRITE=microseconds): pause between the stores of
 * an entry, so tests can watch readers during a change. */
useconds_t g_slow_write_us;

void usage(FILE *f)
{
    std::fprintf(
        f,
        "usage: %s [--file PATH] COMMAND [ARGS]\n"
        "Switches ombrix's on-demand profiling on and off per document root, for a\n"
        "limited time, by writing the control file that PHP workers read (they look\n"
        "at it at most every 5 seconds).\n"
        "\n"
        "Commands:\n"
        "  enable DOCROOT DURATION [--prefix URI] [--rate PCT]\n"
        "        profile requests of DOCROOT for DURATION (such as 90s, 15m, 2h, 1d;\n"
        "        a bare number is seconds; at most 7d), only URIs starting with URI\n"
        "        (at most %zu bytes, default: all), PCT percent of them (1-100, default\n"
        "        100). Enabling the same DOCROOT and URI again replaces that entry.\n"
        "  disable DOCROOT [--prefix URI]\n"
        "        switch off every entry of DOCROOT, or only the one for URI\n"
        "  list  print the entries, one JSON object per line, with the seconds left\n"
        "  clear remove the control file: profiling on demand stops everywhere\n"
        "  hash DOCROOT\n"
        "        print the key of DOCROOT as ombrix_control_status() shows it\n"
        "\n"
        "DOCROOT must be the document root exactly as PHP sees it: the\n"
        "DOCUMENT_ROOT server variable ($_SERVER['DOCUMENT_ROOT']), byte for byte,\n"
        "trailing slash included or not; when a server sets no DOCUMENT_ROOT, the\n"
        "directory of the script file.\n"
        "\n"
        "Options:\n"
        "  -f, --file PATH  control file (default %s; must match the\n"
        "                   ombrix.control_path setting)\n"
        "  -h, --help       this text\n"
        "\n"
        "PHP workers map the file only if it is a regular file owned by root or by\n"
        "the workers' own user: run this tool as root or as that user. A file of any\n"
        "other owner, or a symlink, is ignored by the workers and refused here.\n"
        "Exit status: 0 done, 1 bad command line, 2 file error, 3 no free entry.\n",
        g_prog, kPrefixMax, OMBRIX_CTRL_DEFAULT_PATH);
}

[[gnu::format(printf, 1, 2)]] void fail(const char *fmt, ...)
{
    std::fprintf(stderr, "%s: ", g_prog);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

/* "15m", "90s", "2h", "1d" or bare seconds; 1 second to 7 days. */
bool parse_duration(const char *s, uint64_t *out)
{
    if (s == nullptr || *s < '0' || *s > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || v > kMaxDurationSec) {
        return false;
    }
    uint64_t unit = 1;
    if (*end != '\0') {
        switch (*end) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return false;
        }
        if (end[1] != '\0') {
            return false;
        }
    }
    uint64_t secs = v * unit;
    if (secs == 0 || secs > kMaxDurationSec) {
        return false;
    }
    *out = secs;
    return true;
}

bool parse_rate(const char *s, uint16_t *out)
{
    if (s == nullptr || *s < '0' || *s > '9') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > 100) {
        return false;
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

bool owner_acceptable(const struct stat &st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

/* The control file, mapped for writing while the lock is held. */
struct Control {
    unsigned char *base = nullptr;
    ombrix_ctrl_header_t *hdr() const { return reinterpret_cast<ombrix_ctrl_header_t *>(base); }
    ombrix_ctrl_entry_t *entry(uint32_t i) const
    {
        return reinterpret_cast<ombrix_ctrl_entry_t *>(base + OMBRIX_CTRL_HEADER_SIZE) + i;
    }
};

enum class open_result { ok, missing, refused };

/* Maps an existing control file read-write after checking that it is one:
 * a regular file (not a symlink) of an acceptable owner, long enough, with
 * the right magic, version and entry count. */
open_result map_existing(const std::string &path, bool writable, Control *c)
{
    int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return open_result::missing;
        }
        if (errno == ELOOP) {
            fail("%s is a symbolic link, not a control file", path.c_str());
        } else if (errno == EISDIR) {
            fail("%s is not a regular file, not a control file", path.c_str());
        } else {
            fail("cannot open %s: %s", path.c_str(), strerror(errno));
        }
        return open_result::refused;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fail("%s is not a regular file, not a control file", path.c_str());
        close(fd);
        return open_result::refused;
    }
    if (!owner_acceptable(st)) {
        fail("%s belongs to uid %u, neither root nor you: PHP workers ignore it", path.c_str(),
             static_cast<unsigned>(st.st_uid));
        close(fd);
        return open_result::refused;
    }
    if (st.st_size < static_cast<off_t>(OMBRIX_CTRL_FILE_SIZE)) {
        fail("%s is not a control file (%lld bytes, %u expected)", path.c_str(),
             static_cast<long long>(st.st_size), OMBRIX_CTRL_FILE_SIZE);
        close(fd);
        return open_result::refused;
    }
    void *m = mmap(nullptr, OMBRIX_CTRL_FILE_SIZE, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        fail("cannot map %s: %s", path.c_str(), strerror(errno));
        return open_result::refused;
    }
    c->base = static_cast<unsigned char *>(m);
    const ombrix_ctrl_header_t *h = c->hdr();
    if (!ombrix_ctrl_header_valid(h)) {
        fail("%s is not a control file (wrong header)", path.c_str());
        munmap(m, OMBRIX_CTRL_FILE_SIZE);
        c->base = nullptr;
        return open_result::refused;
    }
    return open_result::ok;
}

void unmap(Control *c)
{
    if (c->base != nullptr) {
        munmap(c->base, OMBRIX_CTRL_FILE_SIZE);
        c->base = nullptr;
    }
}

/* Writes a new, empty control file under a temporary name beside `path` and
 * renames it into place: readers see either no file or a complete one. */
bool create_file(const std::string &path)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        fail("cannot create a file beside %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    ombrix_ctrl_header_t h;
    memset(&h, 0, sizeof h);
    h.magic = OMBRIX_CTRL_MAGIC;
    h.version = OMBRIX_CTRL_VERSION;
    h.max_entries = OMBRIX_CTRL_MAX_ENTRIES;
    h.updated_at = static_cast<uint64_t>(time(nullptr));
    bool ok = fchmod(fd, 0644) == 0 && ftruncate(fd, OMBRIX_CTRL_FILE_SIZE) == 0 &&
              pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        fail("cannot write %s: %s", path.c_str(), strerror(saved));
    }
    return ok;
}

/* In-place change under the sequence lock. The odd value is published
 * before any field store (the release fence orders it before them), and the
 * even value with release after all of them: a reader that sees the same
 * even value before and after its reads has read one complete state. */
void begin_update(Control *c)
{
    uint32_t s = load_relaxed(&c->hdr()->seq);
    store_relaxed(&c->hdr()->seq, (s | 1u) == s ? s + 2 : s + 1); /* odd */
    std::atomic_thread_fence(std::memory_order_release);
}

void end_update(Control *c, uint64_t now)
{
    store_relaxed(&c->hdr()->updated_at, now);
    uint32_t s = load_relaxed(&c->hdr()->seq);
    /* Pairs with the readers' acquire fence before their second read. */
    store_release(&c->hdr()->seq, s + 1); /* even */
}

void put_entry(ombrix_ctrl_entry_t *e, uint64_t hash, uint64_t until, uint16_t rate, uint16_t flags,
               const char *prefix)
{
    store_relaxed(&e->docroot_hash, hash);
    store_relaxed(&e->until, until);
    store_relaxed(&e->sample_rate, rate);
    store_relaxed(&e->flags, flags);
    store_relaxed(&e->reserved, 0u);
    if (g_slow_write_us > 0) {
        usleep(g_slow_write_us);
    }
    auto *dst = reinterpret_cast<uint8_t *>(e->url_prefix);
    size_t n = strlen(prefix);
    for (size_t i = 0; i < OMBRIX_CTRL_PREFIX_SIZE; i++) {
        store_relaxed(&dst[i], static_cast<uint8_t>(i < n ? prefix[i] : 0));
    }
}

bool same_prefix(const ombrix_ctrl_entry_t *e, const char *prefix)
{
    return strncmp(e->url_prefix, prefix, OMBRIX_CTRL_PREFIX_SIZE) == 0;
}

uint32_t used_count(const Control &c)
{
    return ombrix_ctrl_entries_in_use(c.hdr());
}

int do_enable(Control *c, uint64_t hash, uint64_t duration, uint16_t rate, const char *prefix)
{
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    uint32_t n = used_count(*c);
    uint32_t max = c->hdr()->max_entries;
    /* The same document root and prefix again: renew that entry. Otherwise the
     * first slot that is empty or expired, else a new one at the end. */
    uint32_t target = UINT32_MAX, reuse = UINT32_MAX;
    for (uint32_t i = 0; i < n; i++) {
        const ombrix_ctrl_entry_t *e = c->entry(i);
        if (e->until != 0 && e->docroot_hash == hash && same_prefix(e, prefix)) {
            target = i;
            break;
        }
        if (reuse == UINT32_MAX && (e->until == 0 || e->until <= now)) {
            reuse = i;
        }
    }
    if (target == UINT32_MAX) {
        target = reuse != UINT32_MAX ? reuse : n;
    }
    if (target >= max) {
        fail("control file is full (%u entries): disable an entry first", max);
        return EXIT_FULL;
    }
    begin_update(c);
    put_entry(c->entry(target), hash, now + duration, rate, OMBRIX_CTRL_FLAG_ENABLED, prefix);
    if (target >= n) {
        store_relaxed(&c->hdr()->entry_count, target + 1);
    }
    end_update(c, now);
    return EXIT_OK;
}

int do_disable(Control *c, uint64_t hash, const char *prefix)
{
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    uint32_t n = used_count(*c);
    bool any = false;
    begin_update(c);
    for (uint32_t i = 0; i < n; i++) {
        ombrix_ctrl_entry_t *e = c->entry(i);
        if (e->until != 0 && e->docroot_hash == hash && (prefix == nullptr || same_prefix(e, prefix))) {
            put_entry(e, 0, 0, 0, 0, "");
            any = true;
        }
    }
    /* Empty slots at the end are given back. */
    while (n > 0 && c->entry(n - 1)->until == 0) {
        n--;
    }
    store_relaxed(&c->hdr()->entry_count, n);
    end_update(c, now);
    if (!any) {
        fail("no entry for that document root%s", prefix ? " and prefix" : "");
        return EXIT_FILE;
    }
    return EXIT_OK;
}

/* A consistent copy of the entries, read like the extension reads them;
 * a writer only holds the counter odd for a moment, so retry a while. */
int read_entries(const Control &c, ombrix_ctrl_entry_t *out, uint64_t *updated_at)
{
    const ombrix_ctrl_header_t *h = c.hdr();
    for (int attempt = 0; attempt < 1000; attempt++) {
        /* Pairs with the writer's release of the even value. */
        uint32_t s1 = load_acquire(&h->seq);
        if ((s1 & 1u) == 0) {
            uint32_t n = ombrix_ctrl_entries_in_use(h);
            memcpy(out, c.base + OMBRIX_CTRL_HEADER_SIZE, n * sizeof *out);
            *updated_at = load_relaxed(&h->updated_at);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (load_relaxed(&h->seq) == s1) {
                return static_cast<int>(n);
            }
        }
        usleep(1000);
    }
    return -1;
}

int do_list(const Control &c)
{
    static ombrix_ctrl_entry_t entries[OMBRIX_CTRL_MAX_ENTRIES];
    uint64_t updated_at = 0;
    int n = read_entries(c, entries, &updated_at);
    if (n < 0) {
        fail("the control file stayed busy; try again");
        return EXIT_FILE;
    }
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    ombrix_sbuf_t b = {};
    for (int i = 0; i < n; i++) {
        const ombrix_ctrl_entry_t &e = entries[i];
        if (e.until == 0) {
            continue;
        }
        bool active = (e.flags & OMBRIX_CTRL_FLAG_ENABLED) && now < e.until;
        ombrix_sbuf_printf(&b, "{\"slot\":%d,\"docroot_hash\":\"%016" PRIx64 "\",\"url_prefix\":", i,
                           e.docroot_hash);
        ombrix_json_escape_n(&b, e.url_prefix, kPrefixMax);
        ombrix_sbuf_printf(&b,
                           ",\"sample_rate\":%u,\"until\":%" PRIu64 ",\"seconds_left\":%" PRIu64
                           ",\"active\":%s}\n",
                           e.sample_rate > 100 ? 100u : e.sample_rate, e.until,
                           now < e.until ? e.until - now : 0, active ? "true" : "false");
    }
    bool ok = !b.failed && (b.len == 0 || fwrite(b.data, 1, b.len, stdout) == b.len) &&
              fflush(stdout) == 0;
    ombrix_sbuf_free(&b);
    if (!ok) {
        fail("cannot write the list");
        return EXIT_FILE;
    }
    return EXIT_OK;
}

/* The lock beside the file serialises every changing invocation. */
int take_lock(const std::string &path)
{
    std::string lock = path + ".lock";
    int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fail("cannot open lock file %s: %s", lock.c_str(), strerror(errno));
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail("cannot lock %s: %s", lock.c_str(), strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

bool valid_docroot(const char *d)
{
    if (d == nullptr || d[0] != '/') {
        fail("DOCROOT must be an absolute path as PHP sees it, such as /var/www/html");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string path = OMBRIX_CTRL_DEFAULT_PATH;
    if (const char *slow = getenv("OMBRIX_CONTROL_SLOW_WRITE")) {
        g_slow_write_us = static_cast<useconds_t>(strtoul(slow, nullptr, 10) % 1000000);
    }
    const char *cmd = nullptr;
    const char *args[2] = {nullptr, nullptr};
    int nargs = 0;
    const char *prefix = nullptr;
    const char *rate_text = nullptr;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                fail("%s needs a value", name);
                exit(EXIT_USAGE);
            }
            return argv[++i];
        };
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            usage(stdout);
            return EXIT_OK;
        } else if (strcmp(a, "-f") == 0 || strcmp(a, "--file") == 0) {
            path = value(a);
        } else if (strcmp(a, "--prefix") == 0) {
            prefix = value(a);
        } else if (strcmp(a, "--rate") == 0) {
            rate_text = value(a);
        } else if (a[0] == '-' && a[1] != '\0' && !(a[1] >= '0' && a[1] <= '9')) {
            fail("unknown option %s (see --help)", a);
            return EXIT_USAGE;
        } else if (cmd == nullptr) {
            cmd = a;
        } else if (nargs < 2) {
            args[nargs++] = a;
        } else {
            fail("too many arguments (see --help)");
            return EXIT_USAGE;
        }
    }
    if (cmd == nullptr) {
        usage(stderr);
        return EXIT_USAGE;
    }
    if (path.empty()) {
        fail("the control file path is empty");
        return EXIT_USAGE;
    }

    struct Want {
        const char *name;
        int nargs;
        bool prefix, rate;
    };
    static const Want commands[] = {
        {"enable", 2, true, true}, {"disable", 1, true, false}, {"list", 0, false, false},
        {"clear", 0, false, false}, {"hash", 1, false, false},
    };
    const Want *want = nullptr;
    for (const Want &w : commands) {
        if (strcmp(cmd, w.name) == 0) {
            want = &w;
        }
    }
    if (want == nullptr) {
        fail("unknown command '%s' (enable, disable, list, clear, hash; see --help)", cmd);
        return EXIT_USAGE;
    }
    if (nargs != want->nargs) {
        fail("%s takes %d argument%s (see --help)", cmd, want->nargs, want->nargs == 1 ? "" : "s");
        return EXIT_USAGE;
    }
    if ((prefix && !want->prefix) || (rate_text && !want->rate)) {
        fail("%s takes no %s", cmd, prefix && !want->prefix ? "--prefix" : "--rate");
        return EXIT_USAGE;
    }

    uint64_t duration = 0;
    uint16_t rate = 100;
    if (strcmp(cmd, "enable") == 0 || strcmp(cmd, "disable") == 0 || strcmp(cmd, "hash") == 0) {
        if (!valid_docroot(args[0])) {
            return EXIT_USAGE;
        }
    }
    if (strcmp(cmd, "hash") == 0) {
        std::printf("%016" PRIx64 "\n", ombrix_ctrl_hash(args[0], strlen(args[0])));
        return EXIT_OK;
    }
    if (strcmp(cmd, "enable") == 0) {
        if (!parse_duration(args[1], &duration)) {
            fail("bad duration '%s': a number of seconds, or with s, m, h or d, from 1s to 7d",
                 args[1]);
            return EXIT_USAGE;
        }
        if (rate_text && !parse_rate(rate_text, &rate)) {
            fail("bad rate '%s': a percentage from 1 to 100", rate_text);
            return EXIT_USAGE;
        }
    }
    if (prefix != nullptr) {
        if (strlen(prefix) > kPrefixMax) {
            fail("prefix is %zu bytes long; an entry holds at most %zu", strlen(prefix), kPrefixMax);
            return EXIT_USAGE;
        }
        if (prefix[0] != '/') {
            fail("prefix must start with '/', like the request URI it is compared with");
            return EXIT_USAGE;
        }
    }
    const char *entry_prefix = prefix ? prefix : "";

    Control c;
    if (strcmp(cmd, "list") == 0) {
        open_result r = map_existing(path, false, &c);
        if (r == open_result::missing) {
            return EXIT_OK; /* no file, no entries */
        }
        if (r != open_result::ok) {
            return EXIT_FILE;
        }
        int rc = do_list(c);
        unmap(&c);
        return rc;
    }

    int lock = take_lock(path);
    if (lock < 0) {
        return EXIT_FILE;
    }
    int rc = EXIT_OK;
    open_result r = map_existing(path, true, &c);
    if (strcmp(cmd, "clear") == 0) {
        if (r == open_result::refused) {
            rc = EXIT_FILE;
        } else if (r == open_result::ok && unlink(path.c_str()) != 0) {
            fail("cannot remove %s: %s", path.c_str(), strerror(errno));
            rc = EXIT_FILE;
        }
    } else if (strcmp(cmd, "disable") == 0) {
        if (r == open_result::missing) {
            fail("no control file at %s: nothing is enabled", path.c_str());
            rc = EXIT_FILE;
        } else if (r == open_result::refused) {
            rc = EXIT_FILE;
        } else {
            rc = do_disable(&c, ombrix_ctrl_hash(args[0], strlen(args[0])), prefix);
        }
    } else { /* enable */
        if (r == open_result::missing) {
            r = create_file(path) ? map_existing(path, true, &c) : open_result::refused;
        }
        if (r != open_result::ok) {
            rc = EXIT_FILE;
        } else {
            rc = do_enable(&c, ombrix_ctrl_hash(args[0], strlen(args[0])), duration, rate,
                           entry_prefix);
        }
    }
    unmap(&c);
    close(lock);
    return rc;
}
