/*
 * Following the trace file across logrotate's two ways of rotating it, and
 * keeping the place read in a state file. See file_follower in ship.h.
 */
#include "tools/ship/ship.h"
#include "tools/lib/fileio.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::ship {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
/* The last line is kept to recognise the file; a longer line is
 * recognised by its last bytes. */
constexpr size_t kTailMax = 64 * 1024;

std::string dir_of(const std::string &p)
{
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

std::string base_of(const std::string &p)
{
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool pread_all(int fd, char *p, size_t n, uint64_t off)
{
    while (n > 0) {
        ssize_t k = pread(fd, p, n, static_cast<off_t>(off));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        p += k;
        n -= static_cast<size_t>(k);
        off += static_cast<uint64_t>(k);
    }
    return true;
}

/* Names in the trace file's directory that a rotation may have given it:
 * the name with something after it (trace.jsonl.1, trace.jsonl-20260101),
 * not compressed ones. */
template <typename Fn>
void each_rotated(const std::string &path, Fn fn)
{
    const std::string dir = dir_of(path), base = base_of(path);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (struct dirent *de = readdir(d)) {
        std::string name = de->d_name;
        if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0
            || (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0)) {
            continue;
        }
        std::string full = dir + "/" + name;
        struct stat st;
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fn(full, st)) {
            break;
        }
    }
    closedir(d);
}

} // namespace

uint64_t hash_bytes(const char *p, size_t n)
{
    uint64_t h = 1469598103934665603ull; /* FNV-1a */
    for (size_t i = 0; i < n; i++) {
        h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    }
    return h;
}

void file_follower::source::close_fd()
{
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
    mark = file_mark{};
    read_off = 0;
    lines.clear();
    last_line.clear();
}

file_follower::file_follower(std::string path, std::string state_path)
    : path_(std::move(path)), state_path_(std::move(state_path))
{
}

file_follower::~file_follower()
{
    cur_.close_fd();
    old_.close_fd();
    copy_.close_fd();
}

bool file_follower::open_at(source &s, const char *name, uint64_t off)
{
    s.close_fd();
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    s.fd = fd;
    s.mark.dev = st.st_dev;
    s.mark.ino = st.st_ino;
    s.mark.off = s.read_off = off;
    return true;
}

/* Whether the bytes before the place read are still the last line handed
 * out (not so after the file was truncated and written again). */
bool file_follower::tail_matches(const source &s) const
{
    if (s.last_line.empty()) {
        return true;
    }
    std::string now(s.last_line.size(), '\0');
    return pread_all(s.fd, now.data(), now.size(), s.mark.off - now.size()) && now == s.last_line;
}

/* The place moves past a line read: the mark after it, and its last bytes
 * kept to recognise the file by (read again from the file for a line too
 * long to have been held). */
void file_follower::passed(source &s, const tools::line &l)
{
    const size_t keep = l.bytes < kTailMax ? static_cast<size_t>(l.bytes) : kTailMax;
    const uint64_t end = s.mark.off + l.bytes;
    if (l.raw != nullptr) {
        s.last_line.assign(l.raw + l.bytes - keep, keep);
    } else {
        s.last_line.assign(keep, '\0');
        /* Should it fail, the file was cut meanwhile, which check_rotation()
         * sees by its size. */
        (void)pread_all(s.fd, s.last_line.data(), keep, end - keep);
    }
    s.mark.off = end;
    s.mark.tail_len = static_cast<uint32_t>(keep);
    s.mark.tail_hash = hash_bytes(s.last_line.data(), keep);
}

size_t file_follower::read_lines(source &s, line_fn fn, void *ctx, size_t max_lines, bool *at_end)
{
    *at_end = false;
    size_t n = 0;
    tools::line l;
    while (n < max_lines) {
        if (s.lines.next(&l)) {
            if (l.too_long) {
                too_long_++;
                too_long_total_++;
            } else if (l.len != 0) {
                fn(ctx, l.text, l.len, l.capacity);
            }
            passed(s, l);
            n++;
            continue;
        }
        if (!tail_matches(s)) {
            *at_end = true; /* truncated: check_rotation() sees it */
            break;
        }
        char *dst = s.lines.space(kReadChunk);
        ssize_t k = pread(s.fd, dst, kReadChunk, static_cast<off_t>(s.read_off));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            *at_end = true;
            break;
        }
        s.lines.commit(static_cast<size_t>(k));
        s.read_off += static_cast<uint64_t>(k);
    }
    return n;
}

bool file_follower::find_in_dir(const file_mark &m, std::string *found) const
{
    bool ok = false;
    each_rotated(path_, [&](const std::string &name, const struct stat &st) {
        if (st.st_dev == m.dev && st.st_ino == m.ino) {
            *found = name;
            ok = true;
        }
        return ok;
    });
    return ok;
}

bool file_follower::find_copy(const source &s, std::string *found) const
{
    if (s.last_line.empty()) {
        return false;
    }
    bool ok = false;
    each_rotated(path_, [&](const std::string &name, const struct stat &st) {
        const bool followed = (st.st_dev == s.mark.dev && st.st_ino == s.mark.ino)
            || (old_.fd >= 0 && st.st_dev == old_.mark.dev && st.st_ino == old_.mark.ino);
        if (followed || static_cast<uint64_t>(st.st_size) < s.mark.off) {
            return false;
        }
        int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        std::string there(s.last_line.size(), '\0');
        ok = pread_all(fd, there.data(), there.size(), s.mark.off - there.size()) && there == s.last_line;
        close(fd);
        if (ok) {
            *found = name;
        }
        return ok;
    });
    return ok;
}

void file_follower::check_rotation(std::string *note)
{
    if (cur_.fd < 0) {
        if (open_at(cur_, path_.c_str(), 0) && note != nullptr) {
            *note = path_ + ": reading it from its start";
        }
        return;
    }
    struct stat st;
    const bool cut =
        fstat(cur_.fd, &st) == 0 && (static_cast<uint64_t>(st.st_size) < cur_.read_off || !tail_matches(cur_));
    if (cut) {
        /* copytruncate: what was written after the last read is in the
         * copy, if it can be found. A file renamed away before stays where
         * it is, read on beside the copy and the file. (poll() looks for
         * rotation only once every file is read to its end, so a copy
         * found before is done with and closed.) */
        std::string copy;
        const bool have_copy = copy_.fd < 0 && find_copy(cur_, &copy);
        if (have_copy) {
            const uint64_t off = cur_.mark.off;
            const std::string last = cur_.last_line;
            if (open_at(copy_, copy.c_str(), off)) {
                copy_.last_line = last;
                copy_.mark.tail_len = static_cast<uint32_t>(last.size());
                copy_.mark.tail_hash = hash_bytes(last.data(), last.size());
            }
        }
        if (note != nullptr) {
            *note = path_ + " was truncated; "
                + (have_copy ? "reading the rest from its copy " + copy + ", then the file from its start"
                             : "reading it from its start (no copy with the lines not yet read was found)");
        }
        cur_.mark.off = cur_.read_off = 0;
        cur_.mark.tail_len = 0;
        cur_.mark.tail_hash = 0;
        cur_.lines.clear();
        cur_.last_line.clear();
        return;
    }
    struct stat at;
    if (stat(path_.c_str(), &at) != 0 || (at.st_dev == cur_.mark.dev && at.st_ino == cur_.mark.ino)) {
        return;
    }
    /* Renamed away: the new file is read from its start; the old one is
     * read on until the next rename, once read to its end. */
    if (old_.fd >= 0) {
        struct stat os;
        if (fstat(old_.fd, &os) == 0 && static_cast<uint64_t>(os.st_size) > old_.read_off) {
            return; /* old lines first; rotate at the next look */
        }
    }
    source next;
    if (!open_at(next, path_.c_str(), 0)) {
        return;
    }
    old_.close_fd();
    std::swap(old_, cur_);
    std::swap(cur_, next);
    if (note != nullptr) {
        *note = path_ + " was renamed away; reading the new file from its start";
    }
}

size_t file_follower::poll(line_fn fn, void *ctx, size_t max_lines, std::string *note)
{
    size_t n = 0;
    bool end = false;
    if (old_.fd >= 0) {
        n += read_lines(old_, fn, ctx, max_lines, &end);
    }
    if (n < max_lines && copy_.fd >= 0) {
        n += read_lines(copy_, fn, ctx, max_lines - n, &end);
        if (end) {
            copy_.close_fd();
        }
    }
    if (n < max_lines && cur_.fd >= 0) {
        n += read_lines(cur_, fn, ctx, max_lines - n, &end);
    } else {
        end = cur_.fd < 0;
    }
    if (n < max_lines && end) {
        check_rotation(note);
    }
    if (too_long_ != 0 && note != nullptr) {
        *note += (note->empty() ? "" : "; ") + std::string("skipped ") + std::to_string(too_long_)
            + (too_long_ == 1 ? " line" : " lines") + " longer than " + std::to_string(report::kMaxLine >> 20)
            + " MiB (not a trace line)";
        too_long_ = 0;
    }
    return n;
}

uint64_t file_follower::behind() const
{
    uint64_t b = 0;
    for (const source *s : {&old_, &copy_, &cur_}) {
        struct stat st;
        if (s->fd >= 0 && fstat(s->fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > s->mark.off) {
            b += static_cast<uint64_t>(st.st_size) - s->mark.off;
        }
    }
    return b;
}

std::string file_follower::state_text() const
{
    std::string s = "ombrix-ship state 1\n";
    char line[160];
    for (const auto &[name, src] :
         {std::pair<const char *, const source *>{"cur", &cur_}, {"old", &old_}, {"copy", &copy_}}) {
        if (src->fd < 0) {
            continue;
        }
        const file_mark &m = src->mark;
        std::snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu32 " %016" PRIx64 "\n", name,
                      static_cast<uint64_t>(m.dev), static_cast<uint64_t>(m.ino), m.off, m.tail_len, m.tail_hash);
        s += line;
    }
    return s;
}

bool file_follower::save(std::string *err) const
{
    const std::string text = state_text();
    ombrix::tools::replace_options o;
    o.tmp = state_path_ + ".tmp";
    o.sync_dir = true;
    const ombrix::tools::replace_result r = ombrix::tools::replace_file(state_path_, text.data(), text.size(), o);
    if (!r.ok()) {
        *err = (r.step == ombrix::tools::replace_step::temp ? o.tmp : state_path_) + ": " + std::strerror(r.error);
        return false;
    }
    return true;
}

bool file_follower::start(std::string *note, std::string *err)
{
    FILE *f = std::fopen(state_path_.c_str(), "re");
    if (f == nullptr) {
        if (errno != ENOENT) {
            *err = state_path_ + ": " + std::strerror(errno);
            return false;
        }
        if (open_at(cur_, path_.c_str(), 0)) {
            *note = path_ + ": no state yet; reading it from its start";
        }
        return true;
    }
    char head[64] = "";
    file_mark marks[3];
    bool is_copy[3] = {};
    int count = 0;
    char line[256];
    bool bad = std::fgets(head, sizeof head, f) == nullptr || std::strcmp(head, "ombrix-ship state 1\n") != 0;
    while (!bad && count < 3 && std::fgets(line, sizeof line, f) != nullptr) {
        char which[8];
        unsigned long long dev, ino, off, hash;
        unsigned tail;
        if (std::sscanf(line, "%7s %llu %llu %llu %u %llx", which, &dev, &ino, &off, &tail, &hash) != 6
            || tail > kTailMax || tail > off) {
            bad = true;
            break;
        }
        marks[count] = file_mark{static_cast<dev_t>(dev), static_cast<ino_t>(ino), off, tail, hash};
        is_copy[count] = std::strcmp(which, "copy") == 0;
        count++;
    }
    std::fclose(f);
    if (bad) {
        *err = state_path_ + ": not a state file of this version";
        return false;
    }
    struct stat at;
    const bool path_there = stat(path_.c_str(), &at) == 0;
    std::string lost;
    /* Each file of the state, wherever it is now, opened at its place when
     * its last line is still there. */
    for (int i = 0; i < count; i++) {
        const file_mark &m = marks[i];
        std::string name;
        const bool at_path = path_there && at.st_dev == m.dev && at.st_ino == m.ino;
        if (at_path) {
            name = path_;
        } else if (!find_in_dir(m, &name)) {
            lost += (lost.empty() ? "" : "; ") + std::string("a file read before (inode ") + std::to_string(m.ino)
                + ") is gone";
            continue;
        }
        /* A copy read half is read on as a copy; should the file have been
         * copied and truncated again meanwhile (that copy is copy_ then),
         * as a renamed file: both are read to their end. */
        source &s = at_path ? cur_ : is_copy[i] && copy_.fd < 0 ? copy_ : old_;
        if (s.fd >= 0 || !open_at(s, name.c_str(), m.off)) {
            continue;
        }
        std::string tail(m.tail_len, '\0');
        if (m.tail_len != 0
            && (!pread_all(s.fd, tail.data(), tail.size(), m.off - m.tail_len)
                || hash_bytes(tail.data(), tail.size()) != m.tail_hash)) {
            /* Truncated (copytruncate while stopped) or another file that
             * got the inode: look for the copy, else start over. */
            s.last_line.clear();
            bool found = false;
            std::string copy, copy_tail;
            each_rotated(path_, [&](const std::string &cand, const struct stat &st) {
                if (static_cast<uint64_t>(st.st_size) < m.off) {
                    return false;
                }
                int fd = ::open(cand.c_str(), O_RDONLY | O_CLOEXEC);
                std::string t(m.tail_len, '\0');
                found = fd >= 0 && pread_all(fd, t.data(), t.size(), m.off - m.tail_len)
                    && hash_bytes(t.data(), t.size()) == m.tail_hash;
                if (fd >= 0) {
                    close(fd);
                }
                if (found) {
                    copy = cand;
                    copy_tail = t;
                }
                return found;
            });
            s.mark.off = s.read_off = 0;
            source &c = copy_.fd < 0 ? copy_ : old_;
            if (found && at_path && c.fd < 0 && open_at(c, copy.c_str(), m.off)) {
                c.last_line = copy_tail;
                c.mark.tail_len = m.tail_len;
                c.mark.tail_hash = m.tail_hash;
                lost += (lost.empty() ? "" : "; ") + name + " was truncated; reading the rest from its copy " + copy;
            } else {
                lost += (lost.empty() ? "" : "; ") + name + " changed; reading it from its start";
            }
            continue;
        }
        s.last_line = tail;
        s.mark.tail_len = m.tail_len;
        s.mark.tail_hash = m.tail_hash;
    }
    if (cur_.fd < 0) {
        open_at(cur_, path_.c_str(), 0);
    }
    if (!lost.empty()) {
        *note = lost;
    }
    return true;
}

} // namespace ombrix::ship
