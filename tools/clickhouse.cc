#include "tools/clickhouse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include <curl/curl.h>

namespace ombrix::clickhouse {

client::~client()
{
    if (headers_ != nullptr) {
        curl_slist_free_all(static_cast<curl_slist *>(headers_));
    }
    if (curl_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL *>(curl_));
    }
}

bool client::init(const std::string &url, const std::string &user, const std::string &password, long timeout_s,
                  std::initializer_list<const char *> headers, std::string *err)
{
    CURL *c = curl_easy_init();
    if (c == nullptr) {
        *err = "cannot set up libcurl";
        return false;
    }
    curl_ = c;
    url_ = url;
    curl_slist *h = nullptr;
    for (const char *line : headers) {
        h = curl_slist_append(h, line);
    }
    h = curl_slist_append(h, "Expect:"); /* no 100-continue round trip */
    headers_ = h;
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!user.empty() || !password.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, user.empty() ? "default" : user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    return true;
}

size_t client::on_data(char *p, size_t size, size_t n, void *self)
{
    auto *cl = static_cast<client *>(self);
    long status = 0;
    curl_easy_getinfo(static_cast<CURL *>(cl->curl_), CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
        if (cl->sink_ != nullptr && !cl->sink_(cl->sink_ctx_, p, size * n)) {
            cl->stopped_ = true;
            return 0;
        }
    } else if (cl->answer_.size() < 4096) {
        cl->answer_.append(p, size * n);
    }
    return size * n;
}

long client::post(const std::string &params, const void *body, size_t len, sink_fn sink, void *ctx, std::string *err)
{
    CURL *c = static_cast<CURL *>(curl_);
    full_url_ = url_;
    if (!params.empty()) {
        full_url_ += full_url_.find('?') == std::string::npos ? "?" : "&";
        full_url_ += params;
    }
    answer_.clear();
    sink_ = sink;
    sink_ctx_ = ctx;
    stopped_ = false;
    curl_easy_setopt(c, CURLOPT_URL, full_url_.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
    CURLcode rc = curl_easy_perform(c);
    sink_ = nullptr;
    if (stopped_) {
        return -1;
    }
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

std::string url_escape(std::string_view s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'
            || c == '-') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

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

bool url_has_credentials(const std::string &url)
{
    const size_t scheme = url.find("://");
    const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find('/', host);
    return url.substr(host, end == std::string::npos ? std::string::npos : end - host).find('@') != std::string::npos;
}

bool read_password_file(const std::string &file, std::string *out, std::string *warning, std::string *err)
{
    FILE *f = std::fopen(file.c_str(), "re");
    if (f == nullptr) {
        *err = file + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && (st.st_mode & S_IROTH)) {
        *warning = file + " may be read by every user";
    }
    char line[1024] = "";
    if (std::fgets(line, sizeof line, f) == nullptr) {
        line[0] = '\0';
    }
    std::fclose(f);
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) {
        line[--n] = '\0';
    }
    *out = line;
    return true;
}

bool resolve_credentials(const std::string &url, const char *url_option, std::string *user,
                         const std::string &password_file, std::string *password, std::string *warning,
                         std::string *err)
{
    if (url_has_credentials(url)) {
        *err = std::string("no credentials in ") + url_option + ": use --user and --password-file";
        return false;
    }
    if (user->empty()) {
        const char *u = std::getenv("OMBRIX_CLICKHOUSE_USER");
        *user = u != nullptr ? u : "";
    }
    if (!password_file.empty()) {
        if (!read_password_file(password_file, password, warning, err)) {
            *err = "--password-file " + *err;
            return false;
        }
    } else if (const char *p = std::getenv("OMBRIX_CLICKHOUSE_PASSWORD")) {
        *password = p;
    }
    return true;
}

} // namespace ombrix::clickhouse
