// A stand-in for the ovix graphics host, as a second Emacs module, so that the provider type can
// be driven from ERT: it hands Lisp an ovix_api record, records the provider table given to its
// register_provider, calls that table's create, render, grab_rgba and destroy on Lisp's request
// (on the Lisp thread, or on a host thread of its own), counts every host operation the provider
// calls, keeps the last software frame, and offers a stand-in COM swap chain.
//
// The records are laid out here from their byte offsets, independently of the module's own
// declarations, so that a wrong offset on either side fails a test rather than agreeing with
// itself.
//
// Lifetime: hosts and swap chains are never freed. A provider keeps pointers to both and libmpv
// may call notify_update on its threads until the provider is destroyed; a test that forgot to
// destroy one must not turn into a use after free.
#include <emacs-module.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define HOST_VISIBLE __attribute__((visibility("default")))

namespace {

// ---------------------------------------------------------------------------------------------
// The records
// ---------------------------------------------------------------------------------------------

struct api_record {
    std::uint32_t version;
    std::uint32_t size;
    bool (*register_provider)(const void *vtable);
    unsigned char rest[104]; // never read by the provider; filled with a marker
};
static_assert(offsetof(api_record, size) == 4 && offsetof(api_record, register_provider) == 8,
              "ovix_api");

struct provider_table {
    std::uint64_t version;
    const char *name;
    void *(*create)(void *host_ctx, const void *host_ops, const void *target, const char *token);
    void *word24;
    bool (*render)(void *provider, std::int32_t width, std::int32_t height, bool visible);
    std::int32_t (*grab_rgba)(void *provider, std::int32_t width, std::int32_t height, void *dst);
    void *word48;
    void (*destroy)(void *provider);
    void *word64;
    void *word72;
};
static_assert(sizeof(provider_table) == 80 && offsetof(provider_table, create) == 16 &&
                  offsetof(provider_table, render) == 32 &&
                  offsetof(provider_table, grab_rgba) == 40 &&
                  offsetof(provider_table, destroy) == 56,
              "ovix_provider_vtable");

struct target_record {
    std::uint32_t kind;
    unsigned char unread[20];
    void *device;
    void *context;
    void *swap_chain;
};
static_assert(offsetof(target_record, device) == 24 && offsetof(target_record, context) == 32 &&
                  offsetof(target_record, swap_chain) == 40,
              "ovix_target");

struct scale_record {
    unsigned char bytes[64]; // a double at byte 40
};

using notify_fn = void (*)(void *host_ctx);
using present_fn = void (*)(void *host_ctx, const void *pixels, std::int32_t width,
                            std::int32_t height, std::int32_t stride, std::int32_t one);
using query_fn = void (*)(void *host_ctx, scale_record *info);

// Words the provider must not call hold a marker that would crash if it did.
void *const unread_word = reinterpret_cast<void *>(std::uintptr_t(0xDEADBEEF0BADF00Dull));

struct host_ops_record {
    void *word0;
    void *word8;
    notify_fn notify_update;
    notify_fn request_redraw;
    void *word32;
    present_fn present_pixels;
    void *word48, *word56, *word64, *word72;
    query_fn query_scale;
    void *word88;
};
static_assert(offsetof(host_ops_record, notify_update) == 16 &&
                  offsetof(host_ops_record, request_redraw) == 24 &&
                  offsetof(host_ops_record, present_pixels) == 40 &&
                  offsetof(host_ops_record, query_scale) == 80,
              "ovix_host_ops");

// ---------------------------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------------------------

std::atomic<long> g_register_calls{0};
std::atomic<bool> g_register_answer{true};
std::atomic<const provider_table *> g_table{nullptr};

bool register_provider(const void *vtable) {
    g_register_calls.fetch_add(1);
    g_table.store(static_cast<const provider_table *>(vtable));
    return g_register_answer.load();
}

// ---------------------------------------------------------------------------------------------
// A host context and its operations
// ---------------------------------------------------------------------------------------------

struct host {
    host_ops_record ops;
    std::atomic<long> notify{0}, redraw{0}, present{0}, query{0};
    std::atomic<long> dirty_scale_info{0}; // scale records that were not zero-filled
    std::atomic<long> bad_one{0};          // present_pixels calls whose last argument was not 1
    double scale = 1.0;                    // the answer of query_scale
    std::mutex mu;                         // guards the frame below
    std::vector<unsigned char> frame;      // a copy of the last frame, height * stride bytes
    std::int32_t width = 0, height = 0, stride = 0;
    std::uintptr_t address = 0; // where the provider's pixels were
};

void on_notify(void *ctx) {
    static_cast<host *>(ctx)->notify.fetch_add(1);
}
void on_redraw(void *ctx) {
    static_cast<host *>(ctx)->redraw.fetch_add(1);
}

void on_present(void *ctx, const void *pixels, std::int32_t width, std::int32_t height,
                std::int32_t stride, std::int32_t one) {
    auto *h = static_cast<host *>(ctx);
    if (one != 1) h->bad_one.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(h->mu);
        auto bytes = static_cast<const unsigned char *>(pixels);
        h->frame.assign(bytes, bytes + std::size_t(height) * std::size_t(stride));
        h->width = width;
        h->height = height;
        h->stride = stride;
        h->address = reinterpret_cast<std::uintptr_t>(pixels);
    }
    h->present.fetch_add(1);
}

void on_query(void *ctx, scale_record *info) {
    auto *h = static_cast<host *>(ctx);
    for (unsigned char b : info->bytes)
        if (b) {
            h->dirty_scale_info.fetch_add(1);
            break;
        }
    std::memcpy(info->bytes + 40, &h->scale, sizeof h->scale);
    h->query.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------
// A stand-in COM swap chain: a pointer to a table of functions in the IDXGISwapChain order
// (IUnknown 0-2, IDXGIObject 3-6, IDXGIDeviceSubObject 7, Present 8, GetBuffer 9)
// ---------------------------------------------------------------------------------------------

struct guid {
    std::uint32_t d1;
    std::uint16_t d2, d3;
    unsigned char d4[8];
};
const guid iid_texture2d = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};

struct fake_texture {
    void *const *vtbl;
    std::atomic<long> refs_taken{0}, releases{0};
};

enum class buffer_mode { ok, fail, null_texture };

struct fake_swap_chain {
    void *const *vtbl;
    std::atomic<long> get_buffer{0}, present{0}, release{0}, bad_args{0}, other{0};
    std::atomic<int> mode{int(buffer_mode::ok)};
    std::atomic<long> last_sync{-1}, last_flags{-1};
    fake_texture texture;
};

constexpr std::int32_t e_fail = std::int32_t(0x80004005u);

unsigned long texture_add_ref(void *self) {
    return static_cast<unsigned long>(static_cast<fake_texture *>(self)->refs_taken.fetch_add(1) +
                                      1);
}
unsigned long texture_release(void *self) {
    static_cast<fake_texture *>(self)->releases.fetch_add(1);
    return 1;
}
long texture_other(void *) {
    std::abort();
} // nothing but Release may be called on it

unsigned long chain_release(void *self) {
    static_cast<fake_swap_chain *>(self)->release.fetch_add(1);
    return 1;
}
long chain_other(void *self) {
    static_cast<fake_swap_chain *>(self)->other.fetch_add(1);
    return e_fail;
}
std::int32_t chain_present(void *self, unsigned sync_interval, unsigned flags) {
    auto *c = static_cast<fake_swap_chain *>(self);
    c->last_sync.store(long(sync_interval));
    c->last_flags.store(long(flags));
    c->present.fetch_add(1);
    return 0;
}
std::int32_t chain_get_buffer(void *self, unsigned index, const guid *iid, void **out) {
    auto *c = static_cast<fake_swap_chain *>(self);
    c->get_buffer.fetch_add(1);
    if (index != 0 || !iid || std::memcmp(iid, &iid_texture2d, sizeof(guid)) != 0 || !out) {
        c->bad_args.fetch_add(1);
        return e_fail;
    }
    switch (buffer_mode(c->mode.load())) {
    case buffer_mode::fail:
        return e_fail;
    case buffer_mode::null_texture:
        *out = nullptr;
        return 0;
    case buffer_mode::ok:
        break;
    }
    c->texture.refs_taken.fetch_add(1); // GetBuffer hands out a reference, as COM does
    *out = &c->texture;
    return 0;
}

void *const texture_vtbl[] = {reinterpret_cast<void *>(texture_other),
                              reinterpret_cast<void *>(texture_add_ref),
                              reinterpret_cast<void *>(texture_release)};
void *const chain_vtbl[] = {
    reinterpret_cast<void *>(chain_other),   reinterpret_cast<void *>(chain_other),
    reinterpret_cast<void *>(chain_release), reinterpret_cast<void *>(chain_other),
    reinterpret_cast<void *>(chain_other),   reinterpret_cast<void *>(chain_other),
    reinterpret_cast<void *>(chain_other),   reinterpret_cast<void *>(chain_other),
    reinterpret_cast<void *>(chain_present), reinterpret_cast<void *>(chain_get_buffer),
    reinterpret_cast<void *>(chain_other),   reinterpret_cast<void *>(chain_other),
};

// Device and context are never called by the provider; their addresses are all it passes on.
unsigned char g_device[16], g_context[16];

// ---------------------------------------------------------------------------------------------
// Lisp plumbing
// ---------------------------------------------------------------------------------------------

emacs_value sym(emacs_env *env, const char *name) {
    return env->intern(env, name);
}
emacs_value nil(emacs_env *env) {
    return sym(env, "nil");
}
emacs_value boolean(emacs_env *env, bool b) {
    return sym(env, b ? "t" : "nil");
}
emacs_value integer(emacs_env *env, long long i) {
    return env->make_integer(env, i);
}
bool non_nil(emacs_env *env, emacs_value v) {
    return env->is_not_nil(env, v);
}

emacs_value call(emacs_env *env, const char *fn, std::vector<emacs_value> args) {
    return env->funcall(env, sym(env, fn), ptrdiff_t(args.size()), args.data());
}

emacs_value list(emacs_env *env, std::vector<emacs_value> items) {
    return call(env, "list", std::move(items));
}

// Signals (error MESSAGE); the host module, unlike the module under test, may signal.
emacs_value fail(emacs_env *env, const char *message) {
    emacs_value data = list(env, {env->make_string(env, message, ptrdiff_t(std::strlen(message)))});
    env->non_local_exit_signal(env, sym(env, "error"), data);
    return nullptr;
}

bool text_arg(emacs_env *env, emacs_value v, std::string *out) {
    ptrdiff_t size = 0;
    if (!env->copy_string_contents(env, v, nullptr, &size) || size <= 0) return false;
    out->assign(std::size_t(size), '\0');
    if (!env->copy_string_contents(env, v, &(*out)[0], &size)) return false;
    out->resize(std::size_t(size - 1));
    return true;
}

std::string pointer_text(const void *p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

emacs_value str(emacs_env *env, const std::string &s) {
    return env->make_string(env, s.data(), ptrdiff_t(s.size()));
}

void free_api(void *p) noexcept {
    std::free(p);
}

template <class T> T *ptr_arg(emacs_env *env, emacs_value v) {
    return non_nil(env, v) ? static_cast<T *>(env->get_user_ptr(env, v)) : nullptr;
}

const provider_table *table_or_fail(emacs_env *env) {
    const provider_table *t = g_table.load();
    if (!t) fail(env, "no provider table registered");
    return t;
}

bool member(emacs_env *env, const char *name, emacs_value items) {
    return non_nil(env, call(env, "memq", {sym(env, name), items}));
}

// The arguments of create: NULLS names the ones to pass as null.
struct create_args {
    void *host_ctx;
    const void *host_ops;
    const target_record *target;
    const char *token;
};

// (ovix-test-make-api VERSION SIZE ANSWER): a new ovix_api record as a user pointer. ANSWER is
// what register_provider answers from now on; the symbol `null' leaves register_provider null.
emacs_value make_api(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    auto *api = static_cast<api_record *>(std::calloc(1, sizeof(api_record)));
    if (!api) return fail(env, "out of memory");
    api->version = std::uint32_t(env->extract_integer(env, args[0]));
    api->size = std::uint32_t(env->extract_integer(env, args[1]));
    std::memset(api->rest, 0xA5, sizeof api->rest);
    if (!env->eq(env, args[2], sym(env, "null"))) {
        api->register_provider = register_provider;
        g_register_answer.store(non_nil(env, args[2]));
    }
    return env->make_user_ptr(env, free_api, api);
}

emacs_value register_calls(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    return integer(env, g_register_calls.load());
}

// (ovix-test-table): (VERSION NAME NULL-WORDS) of the recorded provider table, NULL-WORDS being
// the byte offsets of its null words; nil when none was recorded.
emacs_value table_info(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    const provider_table *t = g_table.load();
    if (!t) return nil(env);
    void *words[10];
    std::memcpy(words, t, sizeof words);
    std::vector<emacs_value> nulls;
    for (int i = 0; i < 10; ++i)
        if (!words[i]) nulls.push_back(integer(env, i * 8));
    return list(env, {integer(env, (long long)t->version), t->name ? str(env, t->name) : nil(env),
                      list(env, nulls)});
}

// (ovix-test-host-new &optional SCALE NULL-OPS): a host context. SCALE is what query_scale
// answers (nil: no query_scale); NULL-OPS lists operations to leave null among `notify',
// `redraw' and `present'.
emacs_value host_new(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    auto *h = new host;
    h->ops = host_ops_record{unread_word, unread_word, on_notify,   on_redraw,
                             unread_word, on_present,  unread_word, unread_word,
                             unread_word, unread_word, on_query,    unread_word};
    emacs_value scale = nargs > 0 ? args[0] : nil(env);
    if (non_nil(env, scale))
        h->scale = env->extract_float(env, scale);
    else
        h->ops.query_scale = nullptr;
    if (nargs > 1) {
        if (member(env, "notify", args[1])) h->ops.notify_update = nullptr;
        if (member(env, "redraw", args[1])) h->ops.request_redraw = nullptr;
        if (member(env, "present", args[1])) h->ops.present_pixels = nullptr;
    }
    return env->make_user_ptr(env, nullptr, h);
}

// (ovix-test-host-set-scale HOST SCALE): SCALE a float, NaN included.
emacs_value host_set_scale(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    host *h = ptr_arg<host>(env, args[0]);
    if (!h) return fail(env, "not a host");
    h->scale = env->extract_float(env, args[1]);
    return nil(env);
}

// (ovix-test-host-stats HOST): a property list of the host's counts and its last frame's shape.
emacs_value host_stats(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    host *h = ptr_arg<host>(env, args[0]);
    if (!h) return fail(env, "not a host");
    std::int32_t w, hh, stride;
    std::uintptr_t address;
    {
        std::lock_guard<std::mutex> g(h->mu);
        w = h->width, hh = h->height, stride = h->stride, address = h->address;
    }
    return list(env, {sym(env, ":notify"),
                      integer(env, h->notify.load()),
                      sym(env, ":redraw"),
                      integer(env, h->redraw.load()),
                      sym(env, ":present"),
                      integer(env, h->present.load()),
                      sym(env, ":query"),
                      integer(env, h->query.load()),
                      sym(env, ":dirty-scale-info"),
                      integer(env, h->dirty_scale_info.load()),
                      sym(env, ":bad-one"),
                      integer(env, h->bad_one.load()),
                      sym(env, ":width"),
                      integer(env, w),
                      sym(env, ":height"),
                      integer(env, hh),
                      sym(env, ":stride"),
                      integer(env, stride),
                      sym(env, ":aligned"),
                      boolean(env, address % 64 == 0),
                      sym(env, ":address"),
                      integer(env, (long long)address)});
}

// (ovix-test-host-pixel HOST X Y): the four bytes of pixel (X, Y) of the last frame, or nil.
emacs_value host_pixel(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    host *h = ptr_arg<host>(env, args[0]);
    if (!h) return fail(env, "not a host");
    long long x = env->extract_integer(env, args[1]), y = env->extract_integer(env, args[2]);
    unsigned char px[4];
    {
        std::lock_guard<std::mutex> g(h->mu);
        if (x < 0 || y < 0 || x >= h->width || y >= h->height) return nil(env);
        std::memcpy(px, &h->frame[std::size_t(y) * std::size_t(h->stride) + std::size_t(x) * 4], 4);
    }
    return list(
        env, {integer(env, px[0]), integer(env, px[1]), integer(env, px[2]), integer(env, px[3])});
}

emacs_value swap_chain_new(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    auto *c = new fake_swap_chain;
    c->vtbl = chain_vtbl;
    c->texture.vtbl = texture_vtbl;
    return env->make_user_ptr(env, nullptr, c);
}

// (ovix-test-swap-chain-mode CHAIN MODE): what GetBuffer does from now on: `ok', `fail' (an
// error result) or `null' (success without a texture).
emacs_value swap_chain_mode(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    auto *c = ptr_arg<fake_swap_chain>(env, args[0]);
    if (!c) return fail(env, "not a swap chain");
    buffer_mode m = buffer_mode::ok;
    if (env->eq(env, args[1], sym(env, "fail")))
        m = buffer_mode::fail;
    else if (env->eq(env, args[1], sym(env, "null")))
        m = buffer_mode::null_texture;
    c->mode.store(int(m));
    return nil(env);
}

emacs_value swap_chain_stats(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    auto *c = ptr_arg<fake_swap_chain>(env, args[0]);
    if (!c) return fail(env, "not a swap chain");
    return list(env,
                {sym(env, ":get-buffer"), integer(env, c->get_buffer.load()), sym(env, ":present"),
                 integer(env, c->present.load()), sym(env, ":release"),
                 integer(env, c->release.load()), sym(env, ":bad-args"),
                 integer(env, c->bad_args.load()), sym(env, ":other"),
                 integer(env, c->other.load()), sym(env, ":texture-refs"),
                 integer(env, c->texture.refs_taken.load()), sym(env, ":texture-releases"),
                 integer(env, c->texture.releases.load()), sym(env, ":present-args"),
                 list(env, {integer(env, c->last_sync.load()), integer(env, c->last_flags.load())}),
                 sym(env, ":texture"), str(env, pointer_text(&c->texture))});
}

// (ovix-test-device): the address of the stand-in device, as the fake libmpv logs it.
emacs_value device_text(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    return str(env, pointer_text(g_device));
}

// (ovix-test-create HOST KIND TOKEN &optional SWAP-CHAIN NULLS): calls the recorded create with
// a target of KIND. A swap chain, when given, comes with the stand-in device and context. TOKEN
// is a string or nil (a null token). NULLS lists arguments or target words to pass as null:
// `host-ctx', `host-ops', `target', `device', `context'. Answers the provider as a user pointer
// (whose pointer is the provider itself), or nil.
emacs_value create(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    const provider_table *t = table_or_fail(env);
    if (!t) return nullptr;
    host *h = ptr_arg<host>(env, args[0]);
    if (!h) return fail(env, "not a host");
    std::string token;
    bool has_token = non_nil(env, args[2]);
    if (has_token && !text_arg(env, args[2], &token)) token.clear();
    auto *chain = nargs > 3 ? ptr_arg<fake_swap_chain>(env, args[3]) : nullptr;
    emacs_value nulls = nargs > 4 ? args[4] : nil(env);

    target_record target;
    std::memset(&target, 0xAB, sizeof target);
    target.kind = std::uint32_t(env->extract_integer(env, args[1]));
    target.device = chain ? g_device : nullptr;
    target.context = chain ? g_context : nullptr;
    target.swap_chain = chain;
    if (member(env, "device", nulls)) target.device = nullptr;
    if (member(env, "context", nulls)) target.context = nullptr;

    void *provider = t->create(member(env, "host-ctx", nulls) ? nullptr : h,
                               member(env, "host-ops", nulls) ? nullptr : &h->ops,
                               member(env, "target", nulls) ? nullptr : &target,
                               has_token ? token.c_str() : nullptr);
    return provider ? env->make_user_ptr(env, nullptr, provider) : nil(env);
}

// (ovix-test-render PROVIDER WIDTH HEIGHT VISIBLE): the result of render, t or nil. A
// destroyed provider is passed as null.
emacs_value render(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    const provider_table *t = table_or_fail(env);
    if (!t) return nullptr;
    void *p = ptr_arg<void>(env, args[0]);
    auto w = std::int32_t(env->extract_integer(env, args[1]));
    auto h = std::int32_t(env->extract_integer(env, args[2]));
    return boolean(env, t->render(p, w, h, non_nil(env, args[3])));
}

// (ovix-test-grab PROVIDER WIDTH HEIGHT): (RESULT UNTOUCHED), UNTOUCHED telling whether the
// destination kept its bytes.
emacs_value grab(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    const provider_table *t = table_or_fail(env);
    if (!t) return nullptr;
    void *p = ptr_arg<void>(env, args[0]);
    std::vector<unsigned char> dst(64 * 64 * 4, 0x5A);
    std::int32_t r = t->grab_rgba(p, std::int32_t(env->extract_integer(env, args[1])),
                                  std::int32_t(env->extract_integer(env, args[2])), dst.data());
    bool untouched = true;
    for (unsigned char b : dst)
        untouched = untouched && b == 0x5A;
    return list(env, {integer(env, r), boolean(env, untouched)});
}

// (ovix-test-destroy PROVIDER): destroys it and clears the user pointer; nil destroys null.
emacs_value destroy(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    const provider_table *t = table_or_fail(env);
    if (!t) return nullptr;
    void *p = ptr_arg<void>(env, args[0]);
    t->destroy(p);
    if (p) env->set_user_ptr(env, args[0], nullptr);
    return nil(env);
}

// ---------------------------------------------------------------------------------------------
// A host thread: create, render for a while, destroy, all off the Lisp thread
// ---------------------------------------------------------------------------------------------

struct host_run {
    const provider_table *table;
    host *h;
    std::string token;
    std::int32_t width, height;
    int frames;
    std::thread thread;
    bool created = false;
};

// (ovix-test-thread-start HOST KIND TOKEN WIDTH HEIGHT FRAMES): on a new thread, creates a
// provider with TOKEN and a target of KIND, renders FRAMES times about a millisecond apart
// (every fourth call hidden), then destroys it. Answers a handle for ovix-test-thread-join.
emacs_value thread_start(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    const provider_table *t = table_or_fail(env);
    if (!t) return nullptr;
    host *h = ptr_arg<host>(env, args[0]);
    if (!h) return fail(env, "not a host");
    auto *run = new host_run{t, h, {}, 0, 0, 0, {}, false};
    if (!text_arg(env, args[2], &run->token)) {
        delete run;
        return nullptr;
    }
    auto kind = std::uint32_t(env->extract_integer(env, args[1]));
    run->width = std::int32_t(env->extract_integer(env, args[3]));
    run->height = std::int32_t(env->extract_integer(env, args[4]));
    run->frames = int(env->extract_integer(env, args[5]));
    run->thread = std::thread([run, kind] {
        target_record target;
        std::memset(&target, 0, sizeof target);
        target.kind = kind;
        void *p = run->table->create(run->h, &run->h->ops, &target, run->token.c_str());
        run->created = p != nullptr;
        if (!p) return;
        for (int i = 0; i < run->frames; ++i) {
            run->table->render(p, run->width, run->height, i % 4 != 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run->table->destroy(p);
    });
    return env->make_user_ptr(env, nullptr, run);
}

// (ovix-test-thread-join HANDLE): waits for the host thread; answers CREATED, t or nil.
emacs_value thread_join(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    auto *run = ptr_arg<host_run>(env, args[0]);
    if (!run) return fail(env, "not a host thread");
    run->thread.join();
    bool created = run->created;
    delete run;
    env->set_user_ptr(env, args[0], nullptr);
    return boolean(env, created);
}

void defun(emacs_env *env, const char *name, ptrdiff_t min, ptrdiff_t max,
           emacs_value (*fn)(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept) {
    emacs_value args[2] = {sym(env, name), env->make_function(env, min, max, fn, "", nullptr)};
    env->funcall(env, sym(env, "defalias"), 2, args);
}

} // namespace

// Braced, so that this defines the symbol rather than only declaring it.
extern "C" {
HOST_VISIBLE int plugin_is_GPL_compatible;
}

extern "C" HOST_VISIBLE int emacs_module_init(struct emacs_runtime *runtime) noexcept {
    emacs_env *env = runtime->get_environment(runtime);
    defun(env, "ovix-test-make-api", 3, 3, make_api);
    defun(env, "ovix-test-register-calls", 0, 0, register_calls);
    defun(env, "ovix-test-table", 0, 0, table_info);
    defun(env, "ovix-test-host-new", 0, 2, host_new);
    defun(env, "ovix-test-host-set-scale", 2, 2, host_set_scale);
    defun(env, "ovix-test-host-stats", 1, 1, host_stats);
    defun(env, "ovix-test-host-pixel", 3, 3, host_pixel);
    defun(env, "ovix-test-swap-chain-new", 0, 0, swap_chain_new);
    defun(env, "ovix-test-swap-chain-mode", 2, 2, swap_chain_mode);
    defun(env, "ovix-test-swap-chain-stats", 1, 1, swap_chain_stats);
    defun(env, "ovix-test-device", 0, 0, device_text);
    defun(env, "ovix-test-create", 3, 5, create);
    defun(env, "ovix-test-render", 4, 4, render);
    defun(env, "ovix-test-grab", 3, 3, grab);
    defun(env, "ovix-test-destroy", 1, 1, destroy);
    defun(env, "ovix-test-thread-start", 6, 6, thread_start);
    defun(env, "ovix-test-thread-join", 1, 1, thread_join);
    return 0;
}
