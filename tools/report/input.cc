#include "tools/report/input.h"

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

tools::line_buffer report_lines(size_t max_line)
{
    return tools::line_buffer(line_parser::padding, max_line);
}

void feed_lines(tools::line_buffer &lines, aggregator &agg, bool at_end)
{
    tools::line l;
    const auto take = [&] {
        if (l.too_long) {
            agg.count_too_long();
            agg.count_skipped_bytes(l.bytes + (l.last ? 1 : 0)); // as a last line's missing line feed counts
        } else if (l.len != 0) {
            agg.feed(l.text, l.len, l.capacity);
        }
    };
    while (lines.next(&l)) {
        take();
    }
    if (at_end && lines.finish(&l)) {
        take();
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
    tools::line_buffer lines = report_lines();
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
        feed_lines(lines, agg);
        if (show && now_s() >= next_report) {
            double at = static_cast<double>(gzoffset(gz));
            std::fprintf(stderr, "\r%s: %3.0f%%  %.0f MB  %llu lines", progress.name, at / size * 100.0, at / 1048576.0,
                         static_cast<unsigned long long>(agg.counts().lines));
            next_report = now_s() + 0.25;
        }
    }
    feed_lines(lines, agg, true);
    if (show) {
        std::fputs("\r\033[K", stderr);
    }
    gzclose_r(gz);
    return ok;
}

} // namespace ombrix::report
