/*
 * ClickHouse over its HTTP interface with libcurl: the one client the
 * shipper (INSERT, tools/ship/send.cc) and the report (SELECT,
 * tools/report/clickhouse_source.cc) share, and the rules both follow for
 * credentials: the user from --user or OMBRIX_CLICKHOUSE_USER, the password
 * from a file or OMBRIX_CLICKHOUSE_PASSWORD, never from the command line.
 */
#ifndef OMBRIX_TOOLS_CLICKHOUSE_H
#define OMBRIX_TOOLS_CLICKHOUSE_H

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ombrix::clickhouse {

/* Where the tools look when not told: the shipper's --url, and both tools'
 * --database and --table. */
inline constexpr const char *kDefaultUrl = "http://127.0.0.1:8123/";
inline constexpr const char *kDefaultDatabase = "ombrix";
inline constexpr const char *kDefaultTable = "requests";

/* One libcurl handle (the connection kept alive between requests), HTTP
 * basic authentication when a user or password is set. */
class client {
  public:
    client() = default;
    ~client();
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    /* `headers`: extra request headers, each "Name: value". */
    bool init(const std::string &url, const std::string &user, const std::string &password, long timeout_s,
              std::initializer_list<const char *> headers, std::string *err);

    /* Receives the answer as it arrives; false stops the transfer. */
    using sink_fn = bool (*)(void *ctx, const char *p, size_t n);

    /* POSTs `body` to the URL with `params` (already escaped, "a=1&b=2")
     * added to its query. With status 200 the answer goes to `sink` (kept
     * nowhere when null); any other answer is kept (its first 4 KiB) and
     * returned in `err` on one line. Returns the HTTP status, 0 when there
     * was no answer (libcurl's message in `err`), -1 when the sink stopped. */
    long post(const std::string &params, const void *body, size_t len, sink_fn sink, void *ctx, std::string *err);

  private:
    static size_t on_data(char *p, size_t size, size_t n, void *self);
    void *curl_ = nullptr;
    void *headers_ = nullptr;
    std::string url_, full_url_, answer_;
    sink_fn sink_ = nullptr;
    void *sink_ctx_ = nullptr;
    bool stopped_ = false;
};

/* %-escapes everything but letters, digits and "_.-", for a URL's query. */
std::string url_escape(std::string_view s);

/* ClickHouse's message on one line (line feeds as spaces, no trailing
 * blank). */
std::string one_line(std::string s);

/* True when the URL carries user:password@ (refused: it would put the
 * password on the command line). */
bool url_has_credentials(const std::string &url);

/* The password: the first line of `file` without its line end. `warning`
 * is set when every user may read the file. False with a message in `err`
 * when it cannot be read. */
bool read_password_file(const std::string &file, std::string *out, std::string *warning, std::string *err);

/* The credential rules of every tool that talks to ClickHouse: `url` may
 * not carry user:password@ (`url_option` names the option in the message);
 * an empty `user` is taken from OMBRIX_CLICKHOUSE_USER (empty again when
 * unset: ClickHouse's "default"); the password is the first line of
 * `password_file` when one is named, else OMBRIX_CLICKHOUSE_PASSWORD, else
 * empty. `warning` is set when every user may read the file. False with a
 * message in `err` (without the tool's name) when the rules refuse. */
bool resolve_credentials(const std::string &url, const char *url_option, std::string *user,
                         const std::string &password_file, std::string *password, std::string *warning,
                         std::string *err);

} // namespace ombrix::clickhouse

#endif
