#include "src/core/filecheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace {

uint64_t path_hash(const char *path)
{
    uint64_t h = 0xcbf29ce484222325ull; /* FNV-1a */
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path != nullptr ? path : ""); *p != '\0';
         p++) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    return h;
}

void put(char *out, size_t n, const char *text)
{
    if (n == 0) {
        return;
    }
    std::snprintf(out, n, "%s", text);
}

} // namespace

extern "C" {

int ombrix_file_refusal(const struct stat *st, uid_t euid, unsigned rules)
{
    if (S_ISLNK(st->st_mode)) {
        return OMBRIX_FILE_SYMLINK;
    }
    if (!S_ISREG(st->st_mode)) {
        return OMBRIX_FILE_NOT_REGULAR;
    }
    if (st->st_uid != euid && !((rules & OMBRIX_FILE_ROOT_OK) != 0 && st->st_uid == 0)) {
        return OMBRIX_FILE_FOREIGN_OWNER;
    }
    if ((rules & OMBRIX_FILE_ANY_MODE) == 0) {
        const mode_t others = (rules & OMBRIX_FILE_GROUP_WRITE_OK) != 0 ? S_IWOTH : (S_IWGRP | S_IWOTH);
        if ((st->st_mode & others) != 0) {
            return OMBRIX_FILE_WRITABLE_BY_OTHERS;
        }
    }
    return OMBRIX_FILE_OK;
}

void ombrix_file_reason(int refusal, uint32_t owner, int err, char *out, size_t n)
{
    switch (refusal) {
    case OMBRIX_FILE_SYMLINK: put(out, n, "a symbolic link"); return;
    case OMBRIX_FILE_NOT_REGULAR: put(out, n, "not a regular file"); return;
    case OMBRIX_FILE_FOREIGN_OWNER:
        if (n != 0) {
            std::snprintf(out, n, "owned by uid %u", static_cast<unsigned>(owner));
        }
        return;
    case OMBRIX_FILE_WRITABLE_BY_OTHERS: put(out, n, "writable by group or others"); return;
    default: put(out, n, err != 0 ? std::strerror(err) : "cannot be used"); return;
    }
}

int ombrix_file_describe(const char *path, uid_t euid, unsigned rules, int err, int missing_ok, char *out, size_t n)
{
    struct stat st;
    if (path == nullptr || lstat(path, &st) != 0) {
        const int lerr = path == nullptr ? EINVAL : errno;
        if (missing_ok && lerr == ENOENT) {
            return 0;
        }
        ombrix_file_reason(OMBRIX_FILE_OK, 0, err != 0 ? err : lerr, out, n);
        return 1;
    }
    /* Link, type and owner first: they name the file's fault better than
     * the error the failed call left; the mode last, since not every file
     * is refused for it. */
    int refusal = ombrix_file_refusal(&st, euid, rules | OMBRIX_FILE_ANY_MODE);
    if (refusal == OMBRIX_FILE_OK && err == 0) {
        refusal = ombrix_file_refusal(&st, euid, rules);
    }
    ombrix_file_reason(refusal, static_cast<uint32_t>(st.st_uid), err, out, n);
    return 1;
}

int ombrix_file_state(const char *path, uid_t euid, unsigned rules, char *out, size_t n)
{
    put(out, n, "");
    struct stat st;
    if (path == nullptr || path[0] == '\0') {
        return OMBRIX_FILE_STATE_ABSENT;
    }
    if (lstat(path, &st) != 0) {
        const int err = errno;
        if (err != ENOENT) {
            ombrix_file_reason(OMBRIX_FILE_OK, 0, err, out, n);
            return OMBRIX_FILE_STATE_UNKNOWN;
        }
        const char *slash = std::strrchr(path, '/');
        if (slash != nullptr && slash != path) {
            char dir[4096];
            const size_t len = static_cast<size_t>(slash - path);
            if (len < sizeof dir) {
                std::memcpy(dir, path, len);
                dir[len] = '\0';
                if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
                    return OMBRIX_FILE_STATE_NO_DIR;
                }
            }
        }
        return OMBRIX_FILE_STATE_ABSENT;
    }
    const int refusal = ombrix_file_refusal(&st, euid, rules);
    if (refusal == OMBRIX_FILE_OK) {
        return OMBRIX_FILE_STATE_USABLE;
    }
    ombrix_file_reason(refusal, static_cast<uint32_t>(st.st_uid), 0, out, n);
    return OMBRIX_FILE_STATE_REFUSED;
}

int ombrix_warn_gate_open(const ombrix_warn_gate_t *g, const char *path, int64_t now, int64_t interval)
{
    if (!g->used || g->path_hash != path_hash(path)) {
        return 1;
    }
    return now - g->last >= interval ? 1 : 0;
}

void ombrix_warn_gate_mark(ombrix_warn_gate_t *g, const char *path, int64_t now)
{
    g->path_hash = path_hash(path);
    g->last = now;
    g->used = 1;
}

} // extern "C"
