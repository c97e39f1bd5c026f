/*
 * INSERT over ClickHouse's HTTP interface with libcurl: the query in the
 * URL, the rows as a gzip body (Content-Encoding: gzip; 18.16 decompresses
 * it with enable_http_compression=1), the credentials as HTTP basic
 * authentication. An answer other than 200 carries ClickHouse's own
 * message ("Code: 60, e.displayText() = DB::Exception: Table ... doesn't
 * exist"), handed on as it is.
 */
#include "tools/ship/ship.h"

#include <curl/curl.h>

namespace ombrix::ship {

namespace {

size_t keep_answer(char *p, size_t size, size_t n, void *ctx)
{
    auto *s = static_cast<std::string *>(ctx);
    if (s->size() < 4096) {
        s->append(p, size * n);
    }
    return size * n;
}

std::string url_escape(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

/* ClickHouse's message, on one line. */
std::string one_line(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    for (char &c : s) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return s;
}

} // namespace

sender::sender() = default;

sender::~sender()
{
    if (headers_ != nullptr) {
        curl_slist_free_all(static_cast<curl_slist *>(headers_));
    }
    if (curl_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL *>(curl_));
    }
}

bool sender::init(const target &t, std::string *err)
{
    CURL *c = curl_easy_init();
    if (c == nullptr) {
        *err = "cannot set up libcurl";
        return false;
    }
    curl_ = c;
    url_ = t.url;
    url_ += url_.find('?') == std::string::npos ? "?" : "&";
    url_ += "enable_http_compression=1&query=" +
        url_escape("INSERT INTO " + t.database + "." + t.table + " FORMAT JSONEachRow");
    curl_slist *h = nullptr;
    h = curl_slist_append(h, "Content-Encoding: gzip");
    h = curl_slist_append(h, "Content-Type: application/octet-stream");
    h = curl_slist_append(h, "Expect:"); /* no 100-continue round trip */
    headers_ = h;
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, t.timeout_s);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_answer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!t.user.empty() || !t.password.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, t.user.empty() ? "default" : t.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, t.password.c_str());
    }
    return true;
}

long sender::send(const void *body, size_t len, std::string *err)
{
    CURL *c = static_cast<CURL *>(curl_);
    answer_.clear();
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        *err = curl_easy_strerror(rc);
        return 0;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        *err = answer_.empty() ? "no message" : one_line(answer_);
    }
    return status;
}

} // namespace ombrix::ship
