/*
 * Batches (rows gzip-compressed as they come) and the spool directory that
 * holds them until ClickHouse has stored them.
 */
#include "tools/ship/ship.h"
#include "tools/lib/fileio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrix::ship {

/* ---- batch ---------------------------------------------------------------- */

namespace {
/* Rows are compressed in pieces of about this size. */
constexpr size_t kCompressAt = 256 * 1024;
} // namespace

// reset() reads z_ready_ before setting it, so the member must already be false when this body
// runs.
batch::batch()
{
    reset();
}

batch::~batch()
{
    if (z_ready_) {
        deflateEnd(&z_);
    }
    ombrix_sbuf_free(&rows_);
}

// Makes the object ready for another batch. The row buffer keeps its memory for reuse and only its
// length goes to zero. If zlib can't start, nothing is reported here: z_ready_ stays false and the
// next deflate_rows() fails.
void batch::reset()
{
    if (z_ready_) {
        deflateEnd(&z_);
        z_ready_ = false;
    }
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(&z_, 0, sizeof z_);
    /* Level 1: the body crosses a loopback or a LAN; speed matters more
     * than the last bytes. 15 + 16: a gzip stream. */
    z_ready_ = deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    rows_.len = 0;
    rows_.failed = 0;
    body_.clear();
    lines_ = 0;
    first_ts_ = 0;
}

// Keeps the timestamp of the first row added, which need not be the smallest one.
void batch::row_added(uint64_t ts)
{
    if (lines_++ == 0) {
        first_ts_ = ts;
    }
}

// Moves everything in rows_ through zlib onto the end of body_. On failure rows_ keeps its length,
// and body_ may already hold part of the output.
bool batch::deflate_rows(int flush)
{
    if (!z_ready_ || rows_.failed) {
        return false;
    }
    z_.next_in = reinterpret_cast<Bytef *>(rows_.data);
    z_.avail_in = static_cast<uInt>(rows_.len);
    for (;;) {
        // Grow body_ by the worst case, let zlib write into the new tail, then cut off what it
        // left unused. The pointer is taken afresh each round because resize() may move the
        // buffer.
        const size_t at = body_.size();
        const size_t room = deflateBound(&z_, z_.avail_in) + 64;
        body_.resize(at + room);
        z_.next_out = body_.data() + at;
        z_.avail_out = static_cast<uInt>(room);
        int rc = deflate(&z_, flush);
        body_.resize(at + room - z_.avail_out);
        if (rc == Z_STREAM_END) {
            break;
        }
        // Z_BUF_ERROR only means that no progress was possible in this call, so it doesn't end the
        // batch.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return false;
        }
        // Without a flush, consumed input is enough, as zlib may hold output back for later. When
        // finishing, a completely filled output buffer means more may be pending, so go round
        // again.
        if (z_.avail_in == 0 && (flush == Z_NO_FLUSH || z_.avail_out != 0)) {
            break;
        }
    }
    rows_.len = 0;
    return true;
}

// Cheap to call after each row: below 262144 bytes it does nothing and returns true.
bool batch::compress_some()
{
    return rows_.len < kCompressAt || deflate_rows(Z_NO_FLUSH);
}

// Compresses the remaining rows and writes the gzip trailer. The stream takes no more rows until
// reset().
bool batch::finish()
{
    return deflate_rows(Z_FINISH);
}

/* ---- spool ---------------------------------------------------------------- */

namespace {

/* Batch files: SEQ-LINES.gz, SEQ zero-padded so names sort by age. Files
 * being written start with a dot. */
bool parse_name(const char *name, uint64_t *seq, uint64_t *lines)
{
    // Holds seven characters and the terminator, so a longer ending such as ".gz.tmp" is read as a
    // different tail and refused. Sequence 0 is refused too, since sending_ uses 0 for "nothing
    // being sent".
    char tail[8] = "";
    unsigned long long s = 0, l = 0;
    if (std::sscanf(name, "%20llu-%20llu%7s", &s, &l, tail) != 3 || std::strcmp(tail, ".gz") != 0 || s == 0) {
        return false;
    }
    *seq = s;
    *lines = l;
    return true;
}

// Sequence 42 with 1000 lines gives "0000000000000042-1000.gz".
std::string entry_name(uint64_t seq, uint64_t lines)
{
    char name[64];
    std::snprintf(name, sizeof name, "%016" PRIu64 "-%" PRIu64 ".gz", seq, lines);
    return name;
}

} // namespace

spool::~spool()
{
    if (lock_fd_ >= 0) {
        close(lock_fd_);
    }
}

bool spool::open(const std::string &dir, uint64_t max_bytes, std::string *err)
{
    std::lock_guard<std::mutex> lock(mu_);
    dir_ = dir;
    max_ = max_bytes;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = dir + ": " + std::strerror(errno);
        return false;
    }
    /* Two shippers on one spool would send each other's batches and
     * overwrite each other's place in the file. */
    const std::string lock_path = dir + "/.lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        *err = lock_path + ": " + std::strerror(errno);
        return false;
    }
    // Taken before the directory is read, because the scan deletes unfinished batches, which a
    // running shipper could still be writing. LOCK_NB makes a second shipper fail at once rather
    // than wait.
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        *err = dir + ": "
            + (errno == EWOULDBLOCK ? std::string("another ombrix-ship uses this spool")
                                    : std::string(std::strerror(errno)));
        close(lock_fd_);
        lock_fd_ = -1;
        return false;
    }
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        *err = dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<spool_entry> found;
    while (struct dirent *de = readdir(d)) {
        const char *name = de->d_name;
        std::string path = dir + "/" + name;
        if (std::strncmp(name, ".batch-", 7) == 0) {
            unlink(path.c_str()); /* a batch cut short by a crash: its lines are read again */
            continue;
        }
        spool_entry e;
        struct stat st;
        // Anything else in the directory, .lock included, is left alone and not counted.
        if (!parse_name(name, &e.seq, &e.lines) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        e.bytes = static_cast<uint64_t>(st.st_size);
        e.made = st.st_mtime;
        e.path = path;
        found.push_back(e);
    }
    closedir(d);
    // readdir() promises no order, while next() and put() rely on the oldest entry being in front.
    std::sort(found.begin(), found.end(), [](const spool_entry &a, const spool_entry &b) { return a.seq < b.seq; });
    entries_.assign(found.begin(), found.end());
    bytes_ = lines_ = 0;
    for (const spool_entry &e : entries_) {
        bytes_ += e.bytes;
        lines_ += e.lines;
        // New batches sort after all those found: with files 7 and 9 on disk, the next number is
        // at least 10.
        next_seq_ = std::max(next_seq_, e.seq + 1);
    }
    return true;
}

// The caller holds mu_. An empty spool takes a batch of any size, or one larger than max_ would
// wait forever. Otherwise, with max_ 100 and 80 bytes held, 20 fit and 21 don't.
bool spool::fits_locked(uint64_t bytes) const
{
    return entries_.empty() || bytes_ + bytes <= max_;
}

bool spool::fits(uint64_t bytes) const
{
    std::lock_guard<std::mutex> lock(mu_);
    return fits_locked(bytes);
}

// Never waits for room but drops old batches to make it; a caller that would rather wait uses
// wait_for_room() first. Batches dropped here stay dropped, and are listed in dropped, even if the
// write then fails.
bool spool::put(const void *body, size_t len, uint64_t lines, std::string *err, std::vector<spool_entry> *dropped)
{
    uint64_t seq;
    {
        /* Room first, then the write: the bytes on disk stay within the
         * bound at every moment (and on a full disk the write finds the
         * room made). The oldest go, never the one being sent. */
        std::lock_guard<std::mutex> lock(mu_);
        // A failed write leaves a gap in the numbers, which does no harm: only their order counts.
        seq = next_seq_++;
        // With max_ 100, 90 bytes held and 30 to add, dropping an oldest batch of 25 leaves 65,
        // and the loop stops.
        for (auto it = entries_.begin(); bytes_ + len > max_ && it != entries_.end();) {
            if (it->seq == sending_) {
                ++it;
                continue;
            }
            unlink(it->path.c_str());
            bytes_ -= it->bytes;
            lines_ -= it->lines;
            dropped_batches_++;
            dropped_lines_ += it->lines;
            if (dropped != nullptr) {
                dropped->push_back(*it);
            }
            it = entries_.erase(it);
        }
    }
    /* Written beside, made durable, then given its name: a batch in the
     * spool is always whole. */
    char tmp_name[64];
    // The prefix is the one open() looks for when it clears away unfinished batches. The write
    // runs without mu_, so a slow disk doesn't hold up the sender.
    std::snprintf(tmp_name, sizeof tmp_name, "/.batch-%016" PRIu64, seq);
    const std::string tmp = dir_ + tmp_name;
    const std::string path = dir_ + "/" + entry_name(seq, lines);
    ombrix::tools::replace_options o;
    o.tmp = tmp;
    o.sync_dir = true;
    const ombrix::tools::replace_result r = ombrix::tools::replace_file(path, body, len, o);
    if (!r.ok()) {
        *err = (r.step == ombrix::tools::replace_step::temp ? tmp : path) + ": " + std::strerror(r.error);
        return false;
    }

    // Listed only once the file is in place, so next() can't hand out a batch that isn't on disk.
    std::lock_guard<std::mutex> lock(mu_);
    spool_entry n;
    n.seq = seq;
    n.lines = lines;
    n.bytes = len;
    n.made = static_cast<int64_t>(std::time(nullptr));
    n.path = path;
    entries_.push_back(n);
    bytes_ += len;
    lines_ += lines;
    changed_.notify_all();
    return true;
}

// Hands out the oldest batch, one at a time. It stays in the list, and put() won't drop it, until
// the caller passes it to done() or release(). False means the wait ran out or the spool was
// stopped.
bool spool::next(spool_entry *e, long wait_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return stopped_ || (!entries_.empty() && sending_ == 0); };
    changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), ready);
    if (stopped_ || entries_.empty() || sending_ != 0) {
        return false;
    }
    *e = entries_.front();
    sending_ = e->seq;
    return true;
}

void spool::done(const spool_entry &e)
{
    std::lock_guard<std::mutex> lock(mu_);
    unlink(e.path.c_str());
    // Looked up by sequence number, so the totals change only if the entry is still listed.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->seq == e.seq) {
            bytes_ -= it->bytes;
            lines_ -= it->lines;
            entries_.erase(it);
            break;
        }
    }
    if (sending_ == e.seq) {
        sending_ = 0;
    }
    // One condition variable serves waits for a batch, for room and for an empty spool, so all
    // waiters must wake and check their own condition.
    changed_.notify_all();
}

// The batch keeps its place, so next() offers it again before newer ones, but from now on put()
// may drop it.
void spool::release(const spool_entry &e)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (sending_ == e.seq) {
        sending_ = 0;
    }
    changed_.notify_all();
}

// Reserves nothing: the room may be gone by the time the caller acts. The second check is needed
// because a stop also ends the wait.
bool spool::wait_for_room(uint64_t bytes, long wait_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return stopped_ || fits_locked(bytes); })
        && fits_locked(bytes);
}

bool spool::wait_empty(long wait_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return stopped_ || entries_.empty(); })
        && entries_.empty();
}

// After this next() returns false even with batches left. Their files stay on disk for a later
// open() to find.
void spool::stop()
{
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    changed_.notify_all();
}

spool_figures spool::figures() const
{
    std::lock_guard<std::mutex> lock(mu_);
    spool_figures f;
    f.batches = entries_.size();
    f.bytes = bytes_;
    f.lines = lines_;
    f.dropped_batches = dropped_batches_;
    f.dropped_lines = dropped_lines_;
    f.oldest_made = entries_.empty() ? 0 : entries_.front().made;
    return f;
}

// Attempts 0 and 1 wait one second, and each further one doubles that up to max_ms. With max_ms
// 5000, attempt 4 goes 2000, 4000, 8000 and is cut to 5000. Stopping at the limit also keeps a
// large attempt count from overflowing ms.
long backoff_ms(unsigned attempt, long max_ms)
{
    long ms = 1000;
    for (unsigned i = 1; i < attempt && ms < max_ms; i++) {
        ms *= 2;
    }
    return std::min(ms, max_ms);
}

// Both cases double alike; only the ceiling depends on whether the server answered.
long retry_wait_ms(unsigned attempt, bool answered)
{
    return backoff_ms(attempt, answered ? kRetryMaxRefusedMs : kRetryMaxUnreachableMs);
}

} // namespace ombrix::ship
