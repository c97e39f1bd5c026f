#include "tools/report/input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace ombrix::report {

namespace {

constexpr size_t kChunk = 1u << 20;

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

line_splitter::line_splitter(size_t max_line)
    : buf_(std::min(4 * kChunk, max_line + kChunk) + line_parser::padding), max_line_(max_line)
{
}

char *line_splitter::space(size_t n)
{
    size_t end = start_ + have_;
    if (end + n + line_parser::padding > buf_.size()) {
        // Move the unfinished line to the front, grow when it alone fills
        // the buffer. drain() keeps it below max_line_.
        std::memmove(buf_.data(), buf_.data() + start_, have_);
        start_ = 0;
        end = have_;
        size_t need = end + n + line_parser::padding;
        if (need > buf_.size()) {
            buf_.resize(std::max(need, std::min(need * 2, max_line_ + n + line_parser::padding)));
        }
    }
    return buf_.data() + end;
}

void line_splitter::feed_line(aggregator &agg, char *line, size_t len)
{
    while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == ' ' || line[len - 1] == '\t')) {
        len--;
    }
    size_t lead = 0;
    while (lead < len && (line[lead] == ' ' || line[lead] == '\t')) {
        lead++;
    }
    if (lead == len) {
        return; // blank lines are not records
    }
    size_t capacity = static_cast<size_t>(buf_.data() + buf_.size() - (line + lead));
    agg.feed(line + lead, len - lead, capacity);
}

void line_splitter::drain(aggregator &agg)
{
    char *p = buf_.data() + start_;
    char *end = p + have_;
    if (skipping_) {
        char *nl = static_cast<char *>(std::memchr(p, '\n', have_));
        char *resume = nl == nullptr ? end : nl + 1;
        agg.count_skipped_bytes(static_cast<uint64_t>(resume - p));
        p = resume;
        skipping_ = nl == nullptr;
    }
    while (p < end) {
        char *nl = static_cast<char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) {
            break;
        }
        size_t len = static_cast<size_t>(nl - p);
        if (len > max_line_) {
            agg.count_too_long();
            agg.count_skipped_bytes(len + 1);
        } else {
            feed_line(agg, p, len);
        }
        p = nl + 1;
    }
    have_ = static_cast<size_t>(end - p);
    if (have_ > max_line_) {
        // Too long to be a trace line: dropped now, and the rest of it as
        // it comes.
        agg.count_too_long();
        agg.count_skipped_bytes(have_);
        skipping_ = true;
        have_ = 0;
    }
    start_ = have_ == 0 ? 0 : static_cast<size_t>(p - buf_.data());
}

void line_splitter::finish(aggregator &agg)
{
    drain(agg);
    if (skipping_) {
        agg.count_skipped_bytes(1); // as a last line's missing line feed counts
        skipping_ = false;
    }
    if (have_ != 0) {
        char *p = buf_.data() + start_;
        std::memset(p + have_, 0, line_parser::padding);
        feed_line(agg, p, have_);
        start_ = have_ = 0;
    }
}

bool read_file(const char *path, aggregator &agg, const progress_sink &progress, std::string *err, std::string *warning)
{
    bool is_stdin = std::strcmp(path, "-") == 0;
    int fd = is_stdin ? dup(STDIN_FILENO) : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *err = std::string(path) + ": is a directory";
        return false;
    }
    double size = S_ISREG(st.st_mode) ? static_cast<double>(st.st_size) : 0;
    bool show = progress.enabled && size >= 16.0 * 1024 * 1024;
    gzFile gz = gzdopen(fd, "rb");
    if (gz == nullptr) {
        close(fd);
        *err = std::string(path) + ": out of memory";
        return false;
    }
    gzbuffer(gz, kChunk);
    line_splitter lines;
    double next_report = now_s() + 0.25;
    bool ok = true;
    for (;;) {
        char *dst = lines.space(kChunk);
        int n = gzread(gz, dst, kChunk);
        if (n < 0) {
            int code = 0;
            const char *msg = gzerror(gz, &code);
            if (code == Z_ERRNO) {
                *err = std::string(path) + ": " + std::strerror(errno);
                ok = false;
            } else {
                *warning = std::string(path) + ": " + (msg ? msg : "damaged compressed data") + "; read up to there";
            }
            break;
        }
        if (n == 0) {
            int code = 0;
            const char *msg = gzerror(gz, &code);
            if (code != Z_OK) {
                // A compressed file cut short: keep what came out of it.
                *warning = std::string(path) + ": " + (msg ? msg : "damaged compressed data") + "; read up to there";
            }
            break;
        }
        lines.commit(static_cast<size_t>(n));
        lines.drain(agg);
        if (show && now_s() >= next_report) {
            double at = static_cast<double>(gzoffset(gz));
            std::fprintf(stderr, "\r%s: %3.0f%%  %.0f MB  %llu lines", progress.name, at / size * 100.0, at / 1048576.0,
                         static_cast<unsigned long long>(agg.counts().lines));
            next_report = now_s() + 0.25;
        }
    }
    lines.finish(agg);
    if (show) {
        std::fputs("\r\033[K", stderr);
    }
    gzclose_r(gz);
    return ok;
}

} // namespace ombrix::report
