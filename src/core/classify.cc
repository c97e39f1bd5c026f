/*
 * Component classification and the process-wide class cache.
 */
#include "src/core/classify.h"

#include <cstdlib>
#include <cstring>

static_assert(sizeof(ombrix_class_slot_t) == 16);

namespace {

constexpr size_t kNameMax = OMBRIX_NAME_SIZE - 1;

struct segment {
    const char *p;
    size_t len;
};

/* The next segment that is followed by a '/', starting at `*pos`, skipping
 * empty ones. False when no such segment is left. `*pos` moves past the
 * segment's '/'. */
bool next_dir(const char *path, size_t len, size_t *pos, segment *out)
{
    while (*pos < len) {
        const char *start = path + *pos;
        const void *slash = memchr(start, '/', len - *pos);
        if (slash == nullptr) {
            return false;
        }
        size_t seg_len = static_cast<size_t>(static_cast<const char *>(slash) - start);
        *pos += seg_len + 1;
        if (seg_len > 0) {
            *out = {start, seg_len};
            return true;
        }
    }
    return false;
}

bool seg_is(const segment &s, const char *word, size_t word_len)
{
    return s.len == word_len && memcmp(s.p, word, word_len) == 0;
}

/* Appends up to `n` bytes of `src` to `name` at `*at`, never beyond `cap`. */
void append(char *name, size_t *at, size_t cap, const char *src, size_t n)
{
    if (*at >= cap) {
        return;
    }
    if (n > cap - *at) {
        n = cap - *at;
    }
    memcpy(name + *at, src, n);
    *at += n;
}

int wordpress_rule(const char *path, size_t len, size_t pos, char *name, size_t cap)
{
    segment kind;
    size_t after = pos;
    if (!next_dir(path, len, &after, &kind) || kind.p != path + pos) {
        return -1; /* the type must be the very next segment */
    }
    const char *prefix;
    size_t prefix_len;
    if (seg_is(kind, "plugins", 7)) {
        prefix = "plugins/";
        prefix_len = 8;
    } else if (seg_is(kind, "themes", 6)) {
        prefix = "themes/";
        prefix_len = 7;
    } else if (seg_is(kind, "mu-plugins", 10)) {
        prefix = "mu-plugins/";
        prefix_len = 11;
    } else {
        return -1;
    }
    if (after >= len) {
        return -1;
    }
    const char *slug = path + after;
    const void *slash = memchr(slug, '/', len - after);
    size_t slug_len = slash ? static_cast<size_t>(static_cast<const char *>(slash) - slug) : len - after;
    if (slug_len == 0) {
        return -1;
    }
    size_t at = 0;
    append(name, &at, cap, prefix, prefix_len);
    append(name, &at, cap, slug, slug_len);
    name[at] = '\0';
    return 0;
}

int composer_rule(const char *path, size_t len, size_t pos, char *name, size_t cap)
{
    /* The vendor segment starts right after "vendor/" and must be a
     * directory; the package must start before the end of the path. */
    const char *vendor = path + pos;
    if (pos >= len) {
        return -1;
    }
    const void *vslash = memchr(vendor, '/', len - pos);
    if (vslash == nullptr) {
        return -1;
    }
    size_t vendor_len = static_cast<size_t>(static_cast<const char *>(vslash) - vendor);
    size_t pkg_pos = pos + vendor_len + 1;
    if (vendor_len == 0 || pkg_pos >= len) {
        return -1;
    }
    const char *pkg = path + pkg_pos;
    const void *pslash = memchr(pkg, '/', len - pkg_pos);
    size_t pkg_len = pslash ? static_cast<size_t>(static_cast<const char *>(pslash) - pkg) : 0;

    size_t at = 0;
    append(name, &at, cap, "vendor/", 7);
    append(name, &at, cap, vendor, vendor_len);
    if (pkg_len > 0) {
        /* The whole package when it fits, else as much as fits; nothing,
         * not even the '/', when no character of it would fit. */
        if (at + 1 < cap) {
            append(name, &at, cap, "/", 1);
            append(name, &at, cap, pkg, pkg_len);
        }
    }
    name[at] = '\0';
    return 0;
}

inline uint32_t home_slot(uint64_t h)
{
    return static_cast<uint32_t>(h ^ (h >> 29));
}

} // namespace

extern "C" int ombrix_classify_path(const char *path, size_t len, char *name, size_t name_size)
{
    if (path == nullptr || name == nullptr || name_size == 0) {
        return -1;
    }
    size_t cap = name_size - 1 < kNameMax ? name_size - 1 : kNameMax;
    size_t pos = 0;
    segment s;
    while (next_dir(path, len, &pos, &s)) {
        if (seg_is(s, "wp-content", 10)) {
            return wordpress_rule(path, len, pos, name, cap);
        }
        if (seg_is(s, "vendor", 6)) {
            return composer_rule(path, len, pos, name, cap);
        }
    }
    return -1;
}

extern "C" uint16_t ombrix_names_intern(ombrix_class_cache_t *cc, const char *name)
{
    size_t n = strnlen(name, kNameMax);
    for (uint16_t i = 0; i < cc->name_count; i++) {
        const char *e = cc->names[i];
        if (memcmp(e, name, n) == 0 && e[n] == '\0') {
            return i;
        }
    }
    if (cc->name_count < OMBRIX_PIDX_OTHER) {
        uint16_t i = cc->name_count++;
        memcpy(cc->names[i], name, n);
        cc->names[i][n] = '\0';
        return i;
    }
    cc->name_overflow++;
    return OMBRIX_PIDX_OTHER;
}

extern "C" ombrix_class_cache_t *ombrix_class_cache_create(void)
{
    auto *cc = static_cast<ombrix_class_cache_t *>(calloc(1, sizeof(ombrix_class_cache_t)));
    if (cc == nullptr) {
        return nullptr;
    }
    cc->names = static_cast<char(*)[OMBRIX_NAME_SIZE]>(calloc(OMBRIX_NAMES_MAX, OMBRIX_NAME_SIZE));
    if (cc->names == nullptr) {
        free(cc);
        return nullptr;
    }
    memcpy(cc->names[OMBRIX_PIDX_OTHER], "other", 6);
    return cc;
}

extern "C" void ombrix_class_cache_destroy(ombrix_class_cache_t *cc)
{
    if (cc == nullptr) {
        return;
    }
    free(cc->names);
    free(cc);
}

extern "C" int ombrix_class_cache_find(const ombrix_class_cache_t *cc, uint64_t h, uint32_t len, uint16_t *pidx)
{
    uint32_t home = home_slot(h);
    for (uint32_t n = 0; n < OMBRIX_CLASS_PROBE; n++) {
        const ombrix_class_slot_t *s = &cc->slots[(home + n) % OMBRIX_CLASS_SLOTS];
        if (!s->used) {
            return 0;
        }
        if (s->h == h && s->len == len) {
            *pidx = s->pidx;
            return 1;
        }
    }
    return 0;
}

extern "C" void ombrix_class_cache_insert(ombrix_class_cache_t *cc, uint64_t h, uint32_t len, uint16_t pidx)
{
    uint32_t home = home_slot(h);
    ombrix_class_slot_t *victim = &cc->slots[home % OMBRIX_CLASS_SLOTS];
    for (uint32_t n = 0; n < OMBRIX_CLASS_PROBE; n++) {
        ombrix_class_slot_t *s = &cc->slots[(home + n) % OMBRIX_CLASS_SLOTS];
        if (!s->used) {
            victim = s;
            break;
        }
    }
    if (victim->used) {
        cc->evictions++;
    }
    victim->h = h;
    victim->len = len;
    victim->pidx = pidx;
    victim->used = 1;
}

extern "C" uint16_t ombrix_class_cache_resolve(ombrix_class_cache_t *cc, uint64_t h, const char *path, uint32_t len)
{
    uint16_t pidx;
    if (ombrix_class_cache_find(cc, h, len, &pidx)) {
        cc->hits++;
        return pidx;
    }
    cc->misses++;
    pidx = OMBRIX_PIDX_NONE;
    char name[OMBRIX_NAME_SIZE];
    if (ombrix_classify_path(path, len, name, sizeof name) == 0) {
        pidx = ombrix_names_intern(cc, name);
    }
    ombrix_class_cache_insert(cc, h, len, pidx);
    return pidx;
}
