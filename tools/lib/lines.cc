#include "tools/lib/lines.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ombrix::tools {

namespace {

bool blank_before(char c)
{
    return c == ' ' || c == '\t';
}

bool blank_after(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

/* a + b, or SIZE_MAX when that does not fit. */
size_t add_capped(size_t a, size_t b)
{
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

} // namespace

line_buffer::line_buffer(size_t padding, size_t max_line) : padding_(padding), max_line_(max_line) {}

char *line_buffer::space(size_t n)
{
    if (add_capped(add_capped(end_, n), padding_) > buf_.size()) {
        // The unfinished line to the front; grown when it alone fills the
        // buffer. next() keeps it at most max_line_ long.
        if (end_ > start_) { /* an empty buffer has no data() to move */
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        }
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
        const size_t need = end_ + n + padding_;
        if (need > buf_.size()) {
            const size_t most = add_capped(add_capped(max_line_, n), padding_);
            buf_.resize(std::max(need, std::min(add_capped(need, need), most)));
        }
    }
    return buf_.data() + end_;
}

void line_buffer::commit(size_t n)
{
    end_ += n;
    if (padding_ != 0) {
        std::memset(buf_.data() + end_, 0, padding_);
    }
}

void line_buffer::make_line(char *p, size_t n, uint64_t bytes, line *out)
{
    *out = line{};
    out->raw = p;
    out->bytes = bytes;
    while (n > 0 && blank_after(p[n - 1])) {
        n--;
    }
    size_t lead = 0;
    while (lead < n && blank_before(p[lead])) {
        lead++;
    }
    out->text = p + lead;
    out->len = n - lead;
    out->capacity = static_cast<size_t>(buf_.data() + buf_.size() - out->text);
}

void line_buffer::make_too_long(uint64_t bytes, line *out)
{
    *out = line{};
    out->bytes = bytes;
    out->too_long = true;
}

void line_buffer::forget()
{
    start_ = end_ = scan_ = 0;
}

bool line_buffer::next(line *out)
{
    char *base = buf_.data();
    char *nl = scan_ < end_ ? static_cast<char *>(std::memchr(base + scan_, '\n', end_ - scan_)) : nullptr;
    if (nl == nullptr) {
        scan_ = end_;
        if (end_ > start_ && (skipping_ || end_ - start_ > max_line_)) {
            // Too long to be a trace line: dropped now, and the rest of it
            // as it comes.
            skipped_ += end_ - start_;
            skipping_ = true;
            forget();
        }
        return false;
    }
    char *p = base + start_;
    const size_t len = static_cast<size_t>(nl - p);
    start_ = scan_ = static_cast<size_t>(nl + 1 - base);
    if (skipping_ || len > max_line_) {
        make_too_long(skipped_ + len + 1, out);
        skipping_ = false;
        skipped_ = 0;
    } else {
        make_line(p, len, len + 1, out);
    }
    if (start_ == end_) {
        forget(); // the line stays where it is until the next space()
    }
    return true;
}

bool line_buffer::finish(line *out)
{
    const size_t held = end_ - start_;
    if (skipping_ || held > max_line_) {
        make_too_long(skipped_ + held, out);
        skipping_ = false;
        skipped_ = 0;
    } else if (held != 0) {
        // space() may have moved the bytes since the last commit: zeros
        // behind them again.
        std::memset(buf_.data() + end_, 0, padding_);
        make_line(buf_.data() + start_, held, held, out);
    } else {
        return false;
    }
    out->last = true;
    forget();
    return true;
}

void line_buffer::clear()
{
    forget();
    skipping_ = false;
    skipped_ = 0;
}

void padded_copy(std::string &to, const char *text, size_t len, size_t padding)
{
    to.assign(text, len);
    to.append(padding, '\0');
}

} // namespace ombrix::tools
