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
 * so two operators at once lose nothing; the lock is waited for a few seconds
 * at most, so another user cannot stall an operator for good. A document root
 * has at most one entry, since workers use the first one they find. The
 * document roots themselves are kept in PATH.docroots (owner-only) for
 * `list`: the control file holds only their hashes. docs/control.md has the
 * layout.
 */
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "src/core/atomics.h"
#include "src/core/control.h"
#include "src/core/json.h"
#include "src/core/sbuf.h"
#include "src/core/text_cut.h"
#include "tools/cli.h"
#include "tools/lib/fileio.h"
#include "tools/lib/options.h"
#include "tools/lib/utf8.h"

using namespace ombrix::atomics;

namespace {

enum exit_code {
    EXIT_OK = 0,
    EXIT_USAGE = 1, /* bad command line: nothing was changed */
    EXIT_FILE = 2,  /* the file could not be read or written as asked */
    EXIT_FULL = 3,  /* every entry slot is in use */
    EXIT_LOCK = 4   /* the lock beside the file is unusable, or held too long */
};

/* How long a changing command waits for the lock before it gives up. */
constexpr uint64_t kLockWaitMs = 5000;
/* The document roots' side file is small: one line per entry. */
constexpr off_t kRootsMaxSize = 4 << 20;

constexpr uint64_t kMaxDurationSec = 7ull * 24 * 3600;
constexpr size_t kPrefixMax = OMBRIX_CTRL_PREFIX_SIZE - 1;

const char *g_prog = "ombrix-control";
/* Test aid (OMBRIX_CONTROL_SLOW_WRITE=microseconds): pause between the stores of
 * an entry, so tests can watch readers during a change. */
useconds_t g_slow_write_us;

void usage(FILE *f)
{
    std::fprintf(f,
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
                 "        100). A document root has one entry at most (workers use the first\n"
                 "        they find): enabling it again replaces its prefix, rate and time.\n"
                 "        Warns when DOCROOT is not a directory here.\n"
                 "  disable DOCROOT [--prefix URI]\n"
                 "        switch off every entry of DOCROOT, or only the one for URI\n"
                 "  list  print the entries, one JSON object per line, with the seconds left\n"
                 "        and the document root when this tool enabled it (kept in PATH.docroots)\n"
                 "  clear remove the control file: profiling on demand stops everywhere\n"
                 "  hash DOCROOT\n"
                 "        print the key of DOCROOT as ombrix_control_status() shows it\n"
                 "\n"
                 "DOCROOT must be the document root as PHP sees it: the DOCUMENT_ROOT\n"
                 "server variable ($_SERVER['DOCUMENT_ROOT']), byte for byte except that\n"
                 "trailing slashes do not count (workers and this tool drop them, so\n"
                 "/var/www/shop/ is /var/www/shop); when a server sets no DOCUMENT_ROOT, the\n"
                 "directory of the script file.\n"
                 "\n"
                 "Options:\n"
                 "  -f, --file PATH  control file (default %s; must match the\n"
                 "                   ombrix.control_path setting)\n"
                 "  -h, --help       this text\n"
                 "A value follows its option as --rate 20 or --rate=20; -- ends the options.\n"
                 "\n"
                 "PHP workers map the file only if it is a regular file owned by root or by\n"
                 "the workers' own user: run this tool as root or as that user. A file of any\n"
                 "other owner, or a symlink, is ignored by the workers and refused here.\n"
                 "Changing commands lock PATH.lock: a regular file of yours (made 0600), or\n"
                 "of root that nobody else may write; it is waited for %llu seconds at most.\n"
                 "Exit status: 0 done, 1 bad command line, 2 file error, 3 no free entry,\n"
                 "4 the lock file is unusable or stayed locked.\n",
                 g_prog, kPrefixMax, OMBRIX_CTRL_DEFAULT_PATH, static_cast<unsigned long long>(kLockWaitMs / 1000));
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

/* The rule of ombrix_file_refusal (src/core/filecheck.h) that `st` breaks,
 * among the workers' rules for a control file (OMBRIX_CTRL_FILE_RULES);
 * with `any_mode`, who may write it is not looked at. */
int refusal(const struct stat &st, bool any_mode)
{
    return ombrix_file_refusal(&st, geteuid(), OMBRIX_CTRL_FILE_RULES | (any_mode ? OMBRIX_FILE_ANY_MODE : 0u));
}

const char *file_kind(mode_t m)
{
    if (S_ISFIFO(m)) {
        return "a FIFO";
    }
    if (S_ISLNK(m)) {
        return "a symbolic link";
    }
    if (S_ISDIR(m)) {
        return "a directory";
    }
    if (S_ISSOCK(m)) {
        return "a socket";
    }
    if (S_ISCHR(m) || S_ISBLK(m)) {
        return "a device node";
    }
    return "not a regular file";
}

using ombrix::tools::utf8_invalid_at;

/* Appends the text (up to n bytes, stopping at a NUL) as a JSON string.
 * The file may hold anything an older tool or another writer put there:
 * bytes that are not UTF-8 become U+FFFD, so every line stays JSON. */
void json_text(ombrix_sbuf_t *b, const char *s, size_t n)
{
    n = strnlen(s, n);
    std::string clean;
    clean.reserve(n);
    ombrix::tools::utf8_append_repaired(&clean, s, n, "\xEF\xBF\xBD");
    ombrix_json_escape_n(b, clean.data(), clean.size());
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
    /* Workers ignore a file that group or others may write, too; this tool
     * has always written such a file all the same. */
    struct stat st;
    const int refused = fstat(fd, &st) != 0 ? OMBRIX_FILE_NOT_REGULAR : refusal(st, true);
    if (refused == OMBRIX_FILE_NOT_REGULAR) {
        fail("%s is not a regular file, not a control file", path.c_str());
        close(fd);
        return open_result::refused;
    }
    if (refused != OMBRIX_FILE_OK) {
        fail("%s belongs to uid %u, neither root nor you: PHP workers ignore it", path.c_str(),
             static_cast<unsigned>(st.st_uid));
        close(fd);
        return open_result::refused;
    }
    if (st.st_size < static_cast<off_t>(OMBRIX_CTRL_FILE_SIZE)) {
        fail("%s is not a control file (%lld bytes, %u expected)", path.c_str(), static_cast<long long>(st.st_size),
             OMBRIX_CTRL_FILE_SIZE);
        close(fd);
        return open_result::refused;
    }
    void *m = mmap(nullptr, OMBRIX_CTRL_FILE_SIZE, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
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
bool fill_control_file(int fd, const void *)
{
    ombrix_ctrl_header_t h;
    memset(&h, 0, sizeof h);
    h.magic = OMBRIX_CTRL_MAGIC;
    h.version = OMBRIX_CTRL_VERSION;
    h.max_entries = OMBRIX_CTRL_MAX_ENTRIES;
    h.updated_at = ombrix::cli::wall_s();
    return ftruncate(fd, OMBRIX_CTRL_FILE_SIZE) == 0 && ombrix::tools::write_all(fd, &h, sizeof h) == sizeof h;
}

bool create_file(const std::string &path)
{
    ombrix::tools::replace_options o;
    o.mode = 0644;
    o.tmp = path + ".XXXXXX";
    const ombrix::tools::replace_result r = ombrix::tools::replace_file(path, fill_control_file, nullptr, o);
    if (r.step == ombrix::tools::replace_step::temp) {
        fail("cannot create a file beside %s: %s", path.c_str(), strerror(r.error));
    } else if (!r.ok()) {
        fail("cannot write %s: %s", path.c_str(), strerror(r.error));
    }
    return r.ok();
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

void put_entry(ombrix_ctrl_entry_t *e, uint64_t hash, uint64_t until, uint16_t rate, uint16_t flags, const char *prefix)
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

/* Workers use the first enabled, unexpired entry of a document root (the
 * reader stops at it), so a second entry for the same root would be listed
 * and never used. A root therefore has one entry: enabling it again replaces
 * that entry's prefix, rate and time, and further entries of the root (left
 * by an older tool) are cleared. Otherwise the first empty or expired slot,
 * else a new one at the end. */
int do_enable(Control *c, uint64_t hash, uint64_t duration, uint16_t rate, const char *prefix, bool *replaced,
              uint64_t *until)
{
    uint64_t now = ombrix::cli::wall_s();
    uint32_t n = used_count(*c);
    uint32_t max = c->hdr()->max_entries;
    uint32_t target = UINT32_MAX, reuse = UINT32_MAX;
    for (uint32_t i = 0; i < n; i++) {
        const ombrix_ctrl_entry_t *e = c->entry(i);
        if (e->until != 0 && e->docroot_hash == hash) {
            target = i;
            break;
        }
        if (reuse == UINT32_MAX && (e->until == 0 || e->until <= now)) {
            reuse = i;
        }
    }
    *replaced = target != UINT32_MAX;
    if (target == UINT32_MAX) {
        target = reuse != UINT32_MAX ? reuse : n;
    }
    if (target >= max) {
        fail("control file is full (%u entries): disable an entry first", max);
        return EXIT_FULL;
    }
    begin_update(c);
    put_entry(c->entry(target), hash, now + duration, rate, OMBRIX_CTRL_FLAG_ENABLED, prefix);
    *until = now + duration;
    for (uint32_t i = target + 1; i < n; i++) {
        ombrix_ctrl_entry_t *e = c->entry(i);
        if (e->until != 0 && e->docroot_hash == hash) {
            put_entry(e, 0, 0, 0, 0, "");
        }
    }
    if (target >= n) {
        n = target + 1;
    }
    while (n > 0 && c->entry(n - 1)->until == 0) {
        n--;
    }
    store_relaxed(&c->hdr()->entry_count, n);
    end_update(c, now);
    return EXIT_OK;
}

/* Clears the entries of `hash` (and of `old_hash`, the key an older tool
 * gave the root spelled with its trailing slash); `*cleared` gets their
 * number. */
int do_disable(Control *c, uint64_t hash, uint64_t old_hash, const char *prefix, unsigned *cleared)
{
    uint64_t now = ombrix::cli::wall_s();
    uint32_t n = used_count(*c);
    unsigned any = 0;
    begin_update(c);
    for (uint32_t i = 0; i < n; i++) {
        ombrix_ctrl_entry_t *e = c->entry(i);
        if (e->until != 0 && (e->docroot_hash == hash || e->docroot_hash == old_hash)
            && (prefix == nullptr || same_prefix(e, prefix))) {
            put_entry(e, 0, 0, 0, 0, "");
            any++;
        }
    }
    *cleared = any;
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
    for (int attempt = 0; attempt < 1000; attempt++) {
        int n = ombrix_ctrl_copy_entries(c.hdr(), out, OMBRIX_CTRL_MAX_ENTRIES, nullptr, updated_at);
        if (n >= 0) {
            return n;
        }
        usleep(1000);
    }
    return -1;
}

/* PATH.docroots: the document roots this tool enabled, one line each,
 * "HASH ROOT" with the root's bytes below '!', '%' and from 0x7F on
 * percent-encoded. The control file keeps only hashes (workers read its
 * layout); this file lets `list` name the roots. Owner-only, replaced by
 * rename, read only when it is a regular file of root or ours that nobody
 * else may write, and a line counts only when its hash is the root's. */
using root_map = std::map<uint64_t, std::string>;

std::string roots_path(const std::string &path)
{
    return path + ".docroots";
}

bool safe_own_file(const struct stat &st)
{
    return refusal(st, false) == OMBRIX_FILE_OK;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

root_map read_roots(const std::string &path)
{
    root_map roots;
    int fd = open(roots_path(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return roots;
    }
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && safe_own_file(st) && st.st_size <= kRootsMaxSize) {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t got = pread(fd, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        char *end = nullptr;
        uint64_t hash = std::strtoull(line.c_str(), &end, 16);
        if (end != line.c_str() + 16 || *end != ' ') {
            continue;
        }
        std::string root;
        bool ok = true;
        for (const char *p = end + 1; *p != '\0'; p++) {
            if (*p == '%') {
                int hi = hex_digit(p[1]), lo = hi < 0 ? -1 : hex_digit(p[2]);
                if (lo < 0) {
                    ok = false;
                    break;
                }
                root += static_cast<char>(hi * 16 + lo);
                p += 2;
            } else {
                root += *p;
            }
        }
        if (ok && !root.empty() && ombrix_ctrl_hash(root.data(), root.size()) == hash) {
            roots[hash] = root;
        }
    }
    return roots;
}

/* Rewrites PATH.docroots with the roots that still have an entry. A failure
 * only costs `list` the names, so it is a warning. */
void write_roots(const std::string &path, const Control &c, const root_map &roots)
{
    std::string text;
    char hex[20];
    for (uint32_t i = 0, n = used_count(c); i < n; i++) {
        const ombrix_ctrl_entry_t *e = c.entry(i);
        auto it = roots.find(e->docroot_hash);
        if (e->until == 0 || it == roots.end()) {
            continue;
        }
        std::snprintf(hex, sizeof hex, "%016" PRIx64 " ", e->docroot_hash);
        text += hex;
        for (unsigned char ch : it->second) {
            if (ch <= ' ' || ch == '%' || ch >= 0x7F) {
                std::snprintf(hex, sizeof hex, "%%%02X", ch);
                text += hex;
            } else {
                text += static_cast<char>(ch);
            }
        }
        text += '\n';
    }
    const std::string target = roots_path(path);
    if (text.empty()) {
        unlink(target.c_str());
        return;
    }
    ombrix::tools::replace_options o;
    o.tmp = target + ".XXXXXX";
    const ombrix::tools::replace_result r = ombrix::tools::replace_file(target, text.data(), text.size(), o);
    if (r.step == ombrix::tools::replace_step::temp) {
        fail("warning: cannot keep the document roots beside %s: %s", path.c_str(), strerror(r.error));
    } else if (!r.ok()) {
        fail("warning: cannot write %s: %s", target.c_str(), strerror(r.error));
    }
}

int do_list(const Control &c, const std::string &path)
{
    static ombrix_ctrl_entry_t entries[OMBRIX_CTRL_MAX_ENTRIES];
    uint64_t updated_at = 0;
    int n = read_entries(c, entries, &updated_at);
    if (n < 0) {
        fail("the control file stayed busy; try again");
        return EXIT_FILE;
    }
    const root_map roots = read_roots(path);
    uint64_t now = ombrix::cli::wall_s();
    ombrix_sbuf_t b = {};
    for (int i = 0; i < n; i++) {
        const ombrix_ctrl_entry_t &e = entries[i];
        if (e.until == 0) {
            continue;
        }
        bool active = (e.flags & OMBRIX_CTRL_FLAG_ENABLED) && now < e.until;
        /* As a worker sees it: the first active entry of a root is the one
         * used; later ones (an older tool made them) are not. */
        int used_instead = -1;
        for (int j = 0; active && j < i; j++) {
            if (entries[j].until != 0 && entries[j].docroot_hash == e.docroot_hash
                && (entries[j].flags & OMBRIX_CTRL_FLAG_ENABLED) && now < entries[j].until) {
                used_instead = j;
                active = false;
            }
        }
        ombrix_sbuf_printf(&b, "{\"slot\":%d,\"docroot_hash\":\"%016" PRIx64 "\"", i, e.docroot_hash);
        auto root = roots.find(e.docroot_hash);
        if (root != roots.end()) {
            ombrix_sbuf_puts(&b, ",\"docroot\":");
            json_text(&b, root->second.data(), root->second.size());
        }
        ombrix_sbuf_puts(&b, ",\"url_prefix\":");
        json_text(&b, e.url_prefix, kPrefixMax);
        ombrix_sbuf_printf(&b, ",\"sample_rate\":%u,\"until\":%" PRIu64 ",\"seconds_left\":%" PRIu64 ",\"active\":%s",
                           e.sample_rate > 100 ? 100u : e.sample_rate, e.until, now < e.until ? e.until - now : 0,
                           active ? "true" : "false");
        if (used_instead >= 0) {
            ombrix_sbuf_printf(&b, ",\"shadowed_by\":%d", used_instead);
        }
        ombrix_sbuf_puts(&b, "}\n");
    }
    bool ok = !b.failed && (b.len == 0 || fwrite(b.data, 1, b.len, stdout) == b.len) && fflush(stdout) == 0;
    ombrix_sbuf_free(&b);
    if (!ok) {
        fail("cannot write the list");
        return EXIT_FILE;
    }
    return EXIT_OK;
}

/* Who holds a lock on the file, from /proc/locks: "pid N (comm), uid U
 * (name)", or "" when nobody can be named (another namespace, OFD lock). */
std::string lock_holder(const struct stat &st)
{
    FILE *f = std::fopen("/proc/locks", "re");
    if (f == nullptr) {
        return "";
    }
    std::string who;
    char line[256];
    while (who.empty() && std::fgets(line, sizeof line, f) != nullptr) {
        long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long ino = 0;
        /* "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; lines of
         * waiters carry "->" and do not match. */
        if (std::sscanf(line, "%*d: %*s %*s %*s %ld %x:%x:%lu", &pid, &maj, &min, &ino) != 4 || pid <= 0
            || ino != st.st_ino || maj != major(st.st_dev) || min != minor(st.st_dev)) {
            continue;
        }
        who = "pid " + std::to_string(pid);
        char p[64];
        std::snprintf(p, sizeof p, "/proc/%ld/comm", pid);
        if (FILE *c = std::fopen(p, "re")) {
            char comm[64] = "";
            if (std::fgets(comm, sizeof comm, c) != nullptr) {
                comm[strcspn(comm, "\n")] = '\0';
                who += std::string(" (") + comm + ")";
            }
            std::fclose(c);
        }
        std::snprintf(p, sizeof p, "/proc/%ld/status", pid);
        if (FILE *s = std::fopen(p, "re")) {
            char l[256];
            unsigned ruid = 0, euid = 0;
            while (std::fgets(l, sizeof l, s) != nullptr) {
                if (std::sscanf(l, "Uid: %u %u", &ruid, &euid) == 2) {
                    who += ", " + ombrix::cli::user_text(euid);
                    break;
                }
            }
            std::fclose(s);
        }
    }
    std::fclose(f);
    return who;
}

/* The lock beside the file serialises every changing invocation. It lives
 * in a directory others may write to (/dev/shm), so it is opened without
 * following links or blocking (a FIFO there must not hang us), must be a
 * regular file of root or ours that nobody else may write, is made 0600 so
 * nobody else can open it to hold it, and is waited for a bounded time.
 * After the lock is granted the path must still name the locked file: a
 * `clear` removes it while holding it. Returns the descriptor, or -1 after
 * saying why. */
int take_lock(const std::string &path)
{
    const std::string lock = path + ".lock";
    const uint64_t deadline = ombrix::cli::now_ms() + kLockWaitMs;
    for (;;) {
        int fd = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st;
        if (fd < 0) {
            int err = errno;
            if (lstat(lock.c_str(), &st) == 0 && refusal(st, true) != OMBRIX_FILE_OK) {
                fail("lock file %s is %s of %s: not usable; remove it (as root) or use another --file", lock.c_str(),
                     S_ISREG(st.st_mode) ? "a file" : file_kind(st.st_mode), ombrix::cli::user_text(st.st_uid).c_str());
            } else {
                fail("cannot open lock file %s: %s", lock.c_str(), strerror(err));
            }
            return -1;
        }
        if (fstat(fd, &st) != 0) {
            fail("cannot examine lock file %s: %s", lock.c_str(), strerror(errno));
            close(fd);
            return -1;
        }
        const bool ours = S_ISREG(st.st_mode) && st.st_uid == geteuid();
        if (ours && (st.st_mode & 077) != 0) {
            /* Made for others to open by an older tool or a loose umask:
             * close it to them, so nobody else can hold it from now on. */
            fchmod(fd, 0600);
        } else if (!ours && refusal(st, false) != OMBRIX_FILE_OK) {
            fail("lock file %s is %s of %s%s: not usable; remove it (as root) or use another --file", lock.c_str(),
                 S_ISREG(st.st_mode) ? "a file" : file_kind(st.st_mode), ombrix::cli::user_text(st.st_uid).c_str(),
                 refusal(st, false) == OMBRIX_FILE_WRITABLE_BY_OTHERS ? " that others may write" : "");
            close(fd);
            return -1;
        }
        unsigned pause_ms = 1;
        while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                fail("cannot lock %s: %s", lock.c_str(), strerror(errno));
                close(fd);
                return -1;
            }
            if (ombrix::cli::now_ms() >= deadline) {
                std::string who = lock_holder(st);
                fail("lock file %s is held by %s; gave up after %llu seconds", lock.c_str(),
                     who.empty() ? "another process" : who.c_str(),
                     static_cast<unsigned long long>(kLockWaitMs / 1000));
                close(fd);
                return -1;
            }
            usleep(pause_ms * 1000);
            pause_ms = pause_ms < 32 ? pause_ms * 2 : 50;
        }
        struct stat now;
        if (lstat(lock.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            return fd;
        }
        close(fd); /* removed or replaced meanwhile: lock the file there now */
        if (ombrix::cli::now_ms() >= deadline) {
            fail("lock file %s keeps being replaced; gave up", lock.c_str());
            return -1;
        }
    }
}

bool valid_docroot(const char *d)
{
    if (d == nullptr || d[0] != '/') {
        fail("DOCROOT must be an absolute path as PHP sees it, such as /var/www/html");
        return false;
    }
    return true;
}

/* The command line, as given. */
struct request {
    std::string path = OMBRIX_CTRL_DEFAULT_PATH;
    const char *cmd = nullptr;
    const char *args[2] = {nullptr, nullptr};
    int nargs = 0;
    const char *prefix = nullptr; /* --prefix, or null */
    uint64_t rate = 0;            /* --rate, 1 to 100, or 0 */
    std::string docroot;          /* the DOCROOT argument as workers compare it */
};

/* Reads the command line into `q`. -1 when the program is to go on, else
 * the exit status, the help text or the complaint printed. */
int parse_command_line(int argc, char **argv, request *q)
{
    namespace cli = ombrix::cli;
    cli::option prefix;
    prefix.name = "--prefix";
    prefix.kind = cli::takes::custom;
    prefix.what = "a URI prefix";
    prefix.take = [q](const char *v, std::string *) {
        q->prefix = v;
        return true;
    };
    cli::option rate = cli::number("--rate", nullptr, &q->rate, 1, 100);
    rate.what = "a percentage from 1 to 100";
    const std::vector<cli::option> table = {cli::text("--file", "-f", &q->path), prefix, rate};
    cli::parse_rules rules;
    rules.negative_numbers_are_operands = true; /* "-5m" is a DURATION, refused as one */
    const cli::parsed p = cli::parse(argc, argv, table, rules);
    if (p.state == cli::parsed::help) {
        usage(stdout);
        return EXIT_OK;
    }
    if (p.state == cli::parsed::refused) {
        fail("%s (see --help)", p.error.c_str());
        return EXIT_USAGE;
    }
    for (const char *a : p.operands) {
        if (q->cmd == nullptr) {
            q->cmd = a;
        } else if (q->nargs < 2) {
            q->args[q->nargs++] = a;
        } else {
            fail("too many arguments (see --help)");
            return EXIT_USAGE;
        }
    }
    if (q->cmd == nullptr) {
        usage(stderr);
        return EXIT_USAGE;
    }
    if (q->path.empty()) {
        fail("the control file path is empty");
        return EXIT_USAGE;
    }
    return -1;
}

/* A prefix as an entry holds it and `list` prints it. */
bool valid_prefix(const char *prefix)
{
    if (strlen(prefix) > kPrefixMax) {
        fail("prefix is %zu bytes long; an entry holds at most %zu", strlen(prefix), kPrefixMax);
        return false;
    }
    if (prefix[0] != '/') {
        fail("prefix must start with '/', like the request URI it is compared with");
        return false;
    }
    /* `list` prints prefixes as JSON strings, which hold only UTF-8. */
    size_t bad = utf8_invalid_at(prefix, strlen(prefix));
    if (bad != strlen(prefix)) {
        fail("prefix is not valid UTF-8 (byte %zu); give the URI as the client sends it, "
             "percent-encoded",
             bad + 1);
        return false;
    }
    return true;
}

/* Runs `change` (Control *, open_result: the file at the path mapped for
 * writing, or why not) under the lock beside the file; its result is the
 * exit status. */
template <typename Change>
int locked(const std::string &path, Change change)
{
    int lock = take_lock(path);
    if (lock < 0) {
        return EXIT_LOCK;
    }
    Control c;
    int rc = change(&c, map_existing(path, true, &c));
    unmap(&c);
    close(lock);
    return rc;
}

/* "10m" for 600 seconds: the largest unit that divides the duration. */
std::string duration_text(uint64_t sec)
{
    const struct {
        uint64_t sec;
        char unit;
    } units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}};
    char b[32];
    for (const auto &u : units) {
        if (sec % u.sec == 0) {
            std::snprintf(b, sizeof b, "%llu%c", static_cast<unsigned long long>(sec / u.sec), u.unit);
            return b;
        }
    }
    std::snprintf(b, sizeof b, "%llus", static_cast<unsigned long long>(sec));
    return b;
}

/* "2027-01-04 21:10:00 UTC" */
std::string utc_text(uint64_t t)
{
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char b[40] = "?";
    if (gmtime_r(&tt, &tm) != nullptr) {
        std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm);
    }
    return b;
}

int run_hash(const request &q)
{
    std::printf("%016" PRIx64 "\n", ombrix_ctrl_hash(q.docroot.data(), q.docroot.size()));
    return EXIT_OK;
}

int run_list(const request &q)
{
    Control c;
    open_result r = map_existing(q.path, false, &c);
    if (r == open_result::missing) {
        return EXIT_OK; /* no file, no entries */
    }
    if (r != open_result::ok) {
        return EXIT_FILE;
    }
    int rc = do_list(c, q.path);
    unmap(&c);
    return rc;
}

int run_clear(const request &q)
{
    return locked(q.path, [&](Control *, open_result r) -> int {
        if (r == open_result::refused) {
            return EXIT_FILE;
        }
        if (r == open_result::ok && unlink(q.path.c_str()) != 0) {
            fail("cannot remove %s: %s", q.path.c_str(), strerror(errno));
            return EXIT_FILE;
        }
        if (r == open_result::ok) {
            std::printf("removed %s: profiling on demand stopped everywhere\n", q.path.c_str());
        } else {
            std::printf("no control file at %s: nothing was enabled\n", q.path.c_str());
        }
        /* Nothing is left to name or to serialise. Removed while held: a
         * waiting invocation finds the name gone and locks the file made
         * anew. */
        unlink(roots_path(q.path).c_str());
        unlink((q.path + ".lock").c_str());
        return EXIT_OK;
    });
}

int run_disable(const request &q)
{
    if (q.prefix != nullptr && !valid_prefix(q.prefix)) {
        return EXIT_USAGE;
    }
    return locked(q.path, [&](Control *c, open_result r) -> int {
        if (r == open_result::missing) {
            fail("no control file at %s: nothing is enabled", q.path.c_str());
            return EXIT_FILE;
        }
        if (r == open_result::refused) {
            return EXIT_FILE;
        }
        unsigned cleared = 0;
        int rc = do_disable(c, ombrix_ctrl_hash(q.docroot.data(), q.docroot.size()),
                            ombrix_ctrl_hash(q.args[0], strlen(q.args[0])), q.prefix, &cleared);
        if (rc == EXIT_OK) {
            write_roots(q.path, *c, read_roots(q.path));
            std::printf("disabled profiling of %s%s%s: %u entr%s removed\n", q.docroot.c_str(),
                        q.prefix ? " for URIs starting with " : "", q.prefix ? q.prefix : "", cleared,
                        cleared == 1 ? "y" : "ies");
        }
        return rc;
    });
}

int run_enable(const request &q)
{
    uint64_t duration = 0;
    const auto rate = static_cast<uint16_t>(q.rate != 0 ? q.rate : 100);
    if (!parse_duration(q.args[1], &duration)) {
        fail("bad duration '%s': a number of seconds, or with s, m, h or d, from 1s to 7d", q.args[1]);
        return EXIT_USAGE;
    }
    if (q.prefix != nullptr && !valid_prefix(q.prefix)) {
        return EXIT_USAGE;
    }
    const char *docroot = q.docroot.c_str();
    struct stat st;
    if (stat(docroot, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fail("warning: %s is not a directory here; the entry is made all the same "
             "(it must be the document root as PHP sees it)",
             docroot);
    }
    return locked(q.path, [&](Control *c, open_result r) -> int {
        if (r == open_result::missing) {
            r = create_file(q.path) ? map_existing(q.path, true, c) : open_result::refused;
        }
        if (r != open_result::ok) {
            return EXIT_FILE;
        }
        const uint64_t hash = ombrix_ctrl_hash(q.docroot.data(), q.docroot.size());
        bool replaced = false;
        uint64_t until = 0;
        int rc = do_enable(c, hash, duration, rate, q.prefix ? q.prefix : "", &replaced, &until);
        if (rc == EXIT_OK) {
            root_map roots = read_roots(q.path);
            roots[hash] = q.docroot;
            write_roots(q.path, *c, roots);
            char share[32] = "every request";
            if (rate < 100) {
                std::snprintf(share, sizeof share, "%u%% of the requests", static_cast<unsigned>(rate));
            }
            std::printf("enabled profiling of %s for %s: %s%s%s, until %s%s\n", docroot,
                        duration_text(duration).c_str(), share, q.prefix ? " whose URI starts with " : "",
                        q.prefix ? q.prefix : "", utc_text(until).c_str(),
                        replaced ? " (its previous entry replaced)" : "");
        }
        return rc;
    });
}

struct command {
    const char *name;
    int nargs;
    bool docroot;      /* the first argument is a DOCROOT */
    bool prefix, rate; /* --prefix, --rate taken */
    int (*run)(const request &);
};

const command kCommands[] = {
    {"enable", 2, true, true, true, run_enable}, {"disable", 1, true, true, false, run_disable},
    {"list", 0, false, false, false, run_list},  {"clear", 0, false, false, false, run_clear},
    {"hash", 1, true, false, false, run_hash},
};

/* The command named, with the arguments and options it takes; null after
 * saying what is wrong. */
const command *find_command(const request &q)
{
    const command *want = nullptr;
    for (const command &c : kCommands) {
        if (strcmp(q.cmd, c.name) == 0) {
            want = &c;
        }
    }
    if (want == nullptr) {
        std::string names;
        for (const command &c : kCommands) {
            names += names.empty() ? "" : ", ";
            names += c.name;
        }
        fail("unknown command '%s' (%s; see --help)", q.cmd, names.c_str());
        return nullptr;
    }
    if (q.nargs != want->nargs) {
        fail("%s takes %d argument%s (see --help)", q.cmd, want->nargs, want->nargs == 1 ? "" : "s");
        return nullptr;
    }
    if ((q.prefix && !want->prefix) || (q.rate != 0 && !want->rate)) {
        fail("%s takes no %s", q.cmd, q.prefix && !want->prefix ? "--prefix" : "--rate");
        return nullptr;
    }
    if (want->docroot && !valid_docroot(q.args[0])) {
        return nullptr;
    }
    return want;
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *slow = getenv("OMBRIX_CONTROL_SLOW_WRITE")) {
        g_slow_write_us = static_cast<useconds_t>(strtoul(slow, nullptr, 10) % 1000000);
    }
    request q;
    const int parsed = parse_command_line(argc, argv, &q);
    if (parsed >= 0) {
        return parsed;
    }
    const command *c = find_command(q);
    if (c == nullptr) {
        return EXIT_USAGE;
    }
    if (c->docroot) {
        /* Workers drop the trailing slashes of the server's DOCUMENT_ROOT;
         * an entry for the root as given would then never match. */
        q.docroot.assign(q.args[0], ombrix_ctrl_docroot_len(q.args[0], strlen(q.args[0])));
        if (q.docroot.size() != strlen(q.args[0])) {
            std::fprintf(stderr, "%s: note: %s taken as %s (document roots are compared without trailing slashes)\n",
                         g_prog, q.args[0], q.docroot.c_str());
        }
    }
    return c->run(q);
}
