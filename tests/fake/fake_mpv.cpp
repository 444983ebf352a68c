// A stand-in libmpv with scripted behaviour, for the cases the real library cannot produce on
// demand: a failing mpv_initialize or render context, hundreds of queued events, node trees of
// every format, text that is not UTF-8, a Direct3D 11 render API, a user pointer that is not a
// player.
//
// It exports the 20 entry points the module resolves (19 when built with FAKE_MPV_MISSING_ONE)
// and is an Emacs module too: loaded with module-load it defines fake-mpv-* functions through
// which tests script it and read its counters. The C functions fake_mpv_* serve test programs
// that are not Emacs.
//
// Only one core is scripted at a time: events, properties and logs are process-wide.
#include <emacs-module.h>
#include <mpv/client.h>
#include <mpv/render.h>

#include "../../src/platform/platform.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#define FAKE_VISIBLE __declspec(dllexport)
#else
#define FAKE_VISIBLE __attribute__((visibility("default")))
#endif
#define FAKE_EXPORT extern "C" FAKE_VISIBLE

namespace {

struct fake_event {
    int id, reason, error;
    bool has_data;
};

struct state {
    trel_static_lock mu{};
    std::map<std::string, long long> counts; // calls and objects
    std::map<std::string, long long> knobs;  // scripted answers
    std::map<std::string, std::vector<std::string>> logs;
    std::map<std::string, std::string> props; // set_property* values as text
    std::deque<fake_event> events;
    // Cores and render contexts that exist, so that a release of anything else (a second
    // release, a handle the fake never made) is counted instead of freed. Not cleared by reset:
    // the objects outlive it.
    std::set<const void *> live_objects;
    mpv_event current{};
    mpv_event_end_file current_end{};
    std::string last_render;
};

state &S() {
    static state s;
    return s;
}

struct lock_guard {
    lock_guard() { trel_static_lock_acquire(&S().mu); }
    ~lock_guard() { trel_static_lock_release(&S().mu); }
};

long long knob(const char *name, long long dflt = 0) {
    lock_guard g;
    auto it = S().knobs.find(name);
    return it == S().knobs.end() ? dflt : it->second;
}

void count(const std::string &name, long long by = 1) {
    lock_guard g;
    S().counts[name] += by;
}

void log_line(const std::string &log, const std::string &line) {
    lock_guard g;
    S().logs[log].push_back(line);
}

// libmpv is C, and its enumeration fields may hold any int; in C++ only bytes may carry a value
// outside an enumeration's range, so such fields are written and read as raw 32-bit numbers.
template <typename E> void set_raw(E *field, int value) {
    static_assert(sizeof(E) == sizeof value, "libmpv's enumerations are 32-bit");
    std::memcpy(field, &value, sizeof value);
}
template <typename E> int raw(const E &field) {
    int value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

// Set on the thread that loaded the fake as an Emacs module: the Lisp thread.
thread_local bool t_lisp_thread = false;

// Adds obj to the live objects; removes it and answers true when it was live.
void track(const void *obj) {
    lock_guard g;
    S().live_objects.insert(obj);
}
bool untrack(const void *obj) {
    lock_guard g;
    return S().live_objects.erase(obj) != 0;
}

// A sleep on the platform layer's timed wait: the Windows toolchain has no std::this_thread.
void sleep_ms(std::uint32_t ms) {
    trel_mutex mu;
    trel_cond cv;
    trel_mutex_init(&mu);
    trel_cond_init(&cv);
    trel_mutex_lock(&mu);
    std::int64_t until = trel_clock_ns() + std::int64_t(ms) * 1000000;
    for (std::int64_t left = until - trel_clock_ns(); left > 0; left = until - trel_clock_ns())
        trel_cond_wait_ms(&cv, &mu, static_cast<std::uint32_t>((left + 999999) / 1000000));
    trel_mutex_unlock(&mu);
    trel_cond_destroy(&cv);
    trel_mutex_destroy(&mu);
}

} // namespace

struct mpv_handle {
    int id;
};
// As in libmpv, the update callback is called with the context's own lock held, and setting a
// callback takes that lock, so that once a callback is replaced or cleared it is not running and
// never runs again.
struct mpv_render_context {
    mpv_handle *core = nullptr;
    bool d3d11 = false;
    mpv_render_update_fn cb = nullptr;
    void *cb_ctx = nullptr;
    trel_mutex cb_mu;
    // A thread that calls the callback over and over, as libmpv's threads would while playing;
    // the context stops and waits for it before it is freed. firer_mu and firer_wake pace it.
    trel_thread *firer = nullptr;
    trel_mutex firer_mu;
    trel_cond firer_wake;
    std::atomic<int> stop_firing{0};

    mpv_render_context(mpv_handle *c, bool d) : core(c), d3d11(d) {
        trel_mutex_init(&cb_mu);
        trel_mutex_init(&firer_mu);
        trel_cond_init(&firer_wake);
    }
    ~mpv_render_context() {
        stop_firer();
        trel_cond_destroy(&firer_wake);
        trel_mutex_destroy(&firer_mu);
        trel_mutex_destroy(&cb_mu);
    }

    void stop_firer() {
        if (!firer) return;
        trel_mutex_lock(&firer_mu);
        stop_firing.store(1);
        trel_cond_signal(&firer_wake);
        trel_mutex_unlock(&firer_mu);
        trel_thread_join(firer, 0xFFFFFFFFu);
        trel_thread_close(firer);
        firer = nullptr;
    }

    // One update signal; false when no callback is installed.
    bool fire() {
        trel_mutex_lock(&cb_mu);
        bool any = cb != nullptr;
        if (any) cb(cb_ctx);
        trel_mutex_unlock(&cb_mu);
        return any;
    }
};

// ---------------------------------------------------------------------------------------------
// The client API
// ---------------------------------------------------------------------------------------------

FAKE_EXPORT unsigned long mpv_client_api_version(void) {
    return static_cast<unsigned long>(knob("api-version", (2UL << 16) | 0xFA));
}

FAKE_EXPORT const char *mpv_error_string(int error) {
    switch (error) {
    case -4:
        return "invalid parameter";
    case -8:
        return "property not found";
    case -12:
        return "unknown format";
    case -13:
        return "loading failed";
    case -20:
        return "unsupported";
    default:
        return error < 0 ? "fake error" : "success";
    }
}

FAKE_EXPORT void mpv_free(void *data) {
    std::free(data);
}

static void free_node(mpv_node *node) {
    switch (raw(node->format)) {
    case MPV_FORMAT_STRING:
    case MPV_FORMAT_OSD_STRING:
        std::free(node->u.string);
        break;
    case MPV_FORMAT_NODE_ARRAY:
    case MPV_FORMAT_NODE_MAP:
        if (node->u.list) {
            for (int i = 0; i < node->u.list->num; ++i) {
                free_node(&node->u.list->values[i]);
                if (node->u.list->keys) std::free(node->u.list->keys[i]);
            }
            std::free(node->u.list->values);
            std::free(node->u.list->keys);
            std::free(node->u.list);
        }
        break;
    case MPV_FORMAT_BYTE_ARRAY:
        if (node->u.ba) {
            std::free(node->u.ba->data);
            std::free(node->u.ba);
        }
        break;
    default:
        break;
    }
}

FAKE_EXPORT void mpv_free_node_contents(mpv_node *node) {
    count("free-node-contents");
    if (node) free_node(node);
    if (node) std::memset(node, 0, sizeof *node);
}

FAKE_EXPORT mpv_handle *mpv_create(void) {
    count("create");
    if (knob("fail-create")) return nullptr;
    static int next_id = 1;
    count("live-cores");
    auto *core = new mpv_handle{next_id++};
    track(core);
    return core;
}

FAKE_EXPORT int mpv_initialize(mpv_handle *) {
    count("initialize");
    return knob("fail-initialize") ? MPV_ERROR_INVALID_PARAMETER : 0;
}

FAKE_EXPORT void mpv_terminate_destroy(mpv_handle *core) {
    if (!core) return;
    count("terminate-destroy");
    if (!untrack(core)) {
        count("destroy-unknown-core");
        return;
    }
    count("live-cores", -1);
    delete core;
}

FAKE_EXPORT int mpv_set_option_string(mpv_handle *, const char *name, const char *value) {
    log_line("options", std::string(name) + "=" + value);
    // libmpv refuses options it does not know; the fake knows every name but this one.
    return std::strcmp(name, "no-such-option") == 0 ? MPV_ERROR_OPTION_NOT_FOUND : 0;
}

FAKE_EXPORT int mpv_command(mpv_handle *, const char **args) {
    std::string line;
    int n = 0;
    for (; args[n]; ++n)
        line += (n ? " " : "") + std::string(args[n]);
    log_line("commands", line);
    count("command");
    return static_cast<int>(knob("command-result", 0));
}

static std::string format_value(mpv_format format, void *data) {
    char buf[64];
    switch (format) {
    case MPV_FORMAT_FLAG:
        return std::string("flag:") + (*static_cast<int *>(data) ? "1" : "0");
    case MPV_FORMAT_INT64:
        std::snprintf(buf, sizeof buf, "int64:%lld",
                      static_cast<long long>(*static_cast<int64_t *>(data)));
        return buf;
    case MPV_FORMAT_DOUBLE:
        std::snprintf(buf, sizeof buf, "double:%g", *static_cast<double *>(data));
        return buf;
    default:
        return "other";
    }
}

FAKE_EXPORT int mpv_set_property(mpv_handle *, const char *name, mpv_format format, void *data) {
    std::string v = format_value(format, data);
    log_line("properties", std::string(name) + "=" + v);
    {
        lock_guard g;
        S().props[name] = v;
    }
    return static_cast<int>(knob("set-property-result", 0));
}

FAKE_EXPORT int mpv_set_property_string(mpv_handle *, const char *name, const char *value) {
    std::string v = std::string("string:") + value;
    log_line("properties", std::string(name) + "=" + v);
    {
        lock_guard g;
        S().props[name] = v;
    }
    return static_cast<int>(knob("set-property-result", 0));
}

static char *dup(const char *s) {
    size_t n = std::strlen(s) + 1;
    char *d = static_cast<char *>(std::malloc(n));
    std::memcpy(d, s, n);
    return d;
}

static mpv_node_list *new_list(int num, bool map) {
    auto *list = static_cast<mpv_node_list *>(std::calloc(1, sizeof(mpv_node_list)));
    list->num = num;
    list->values = static_cast<mpv_node *>(std::calloc(num ? num : 1, sizeof(mpv_node)));
    if (map) list->keys = static_cast<char **>(std::calloc(num ? num : 1, sizeof(char *)));
    return list;
}

static mpv_byte_array *new_bytes(const char *data, size_t size) {
    auto *ba = static_cast<mpv_byte_array *>(std::calloc(1, sizeof(mpv_byte_array)));
    ba->size = size;
    if (data) {
        ba->data = std::malloc(size ? size : 1);
        std::memcpy(ba->data, data, size);
    }
    return ba;
}

// Canned node trees, chosen by property name.
static bool canned_node(const char *name, mpv_node *out) {
    std::string n = name;
    if (n == "fake-nodes") {
        // A map holding one value of every format, in format order, plus edge cases.
        const char *keys[] = {"none",       "string",      "osd",        "flag-no",
                              "flag-yes",   "int",         "double",     "node",
                              "array",      "map",         "bytes",      "bytes-empty",
                              "bytes-null", "format-10",   "format-neg", "empty-array",
                              "empty-map",  "null-string", "null-list",  "null-bytes"};
        int num = sizeof keys / sizeof keys[0];
        mpv_node_list *m = new_list(num, true);
        for (int i = 0; i < num; ++i)
            m->keys[i] = dup(keys[i]);
        mpv_node *v = m->values;
        v[0].format = MPV_FORMAT_NONE;
        v[1].format = MPV_FORMAT_STRING, v[1].u.string = dup("text");
        v[2].format = MPV_FORMAT_OSD_STRING, v[2].u.string = dup("osd text");
        v[3].format = MPV_FORMAT_FLAG, v[3].u.flag = 0;
        v[4].format = MPV_FORMAT_FLAG, v[4].u.flag = 1;
        v[5].format = MPV_FORMAT_INT64, v[5].u.int64 = -9007199254740993LL;
        v[6].format = MPV_FORMAT_DOUBLE, v[6].u.double_ = 2.5;
        v[7].format = MPV_FORMAT_NODE;
        mpv_node_list *a = new_list(4, false);
        a->values[0].format = MPV_FORMAT_FLAG, a->values[0].u.flag = 0;
        a->values[1].format = MPV_FORMAT_FLAG, a->values[1].u.flag = 1;
        a->values[2].format = MPV_FORMAT_NODE;
        set_raw(&a->values[3].format, 10);
        v[8].format = MPV_FORMAT_NODE_ARRAY, v[8].u.list = a;
        mpv_node_list *inner = new_list(2, true);
        inner->keys[0] = dup("k");
        inner->values[0].format = MPV_FORMAT_INT64, inner->values[0].u.int64 = 7;
        inner->keys[1] = dup("k");
        inner->values[1].format = MPV_FORMAT_STRING, inner->values[1].u.string = dup("again");
        v[9].format = MPV_FORMAT_NODE_MAP, v[9].u.list = inner;
        v[10].format = MPV_FORMAT_BYTE_ARRAY, v[10].u.ba = new_bytes("\x00\xff\x80", 3);
        v[11].format = MPV_FORMAT_BYTE_ARRAY, v[11].u.ba = new_bytes("", 0);
        v[12].format = MPV_FORMAT_BYTE_ARRAY, v[12].u.ba = new_bytes(nullptr, 0);
        set_raw(&v[13].format, 10);
        set_raw(&v[14].format, -1);
        v[15].format = MPV_FORMAT_NODE_ARRAY, v[15].u.list = new_list(0, false);
        v[16].format = MPV_FORMAT_NODE_MAP, v[16].u.list = new_list(0, true);
        v[17].format = MPV_FORMAT_STRING, v[17].u.string = nullptr;
        v[18].format = MPV_FORMAT_NODE_ARRAY, v[18].u.list = nullptr;
        v[19].format = MPV_FORMAT_BYTE_ARRAY, v[19].u.ba = nullptr;
        out->format = MPV_FORMAT_NODE_MAP;
        out->u.list = m;
        return true;
    }
    if (n == "fake-latin1-metadata") {
        // A tag written in Latin-1 beside a proper UTF-8 one; one key is Latin-1 too.
        mpv_node_list *m = new_list(3, true);
        m->keys[0] = dup("title");
        m->values[0].format = MPV_FORMAT_STRING, m->values[0].u.string = dup("Caf\xe9 au lait");
        m->keys[1] = dup("artist");
        m->values[1].format = MPV_FORMAT_STRING, m->values[1].u.string = dup("Caf\xc3\xa9");
        m->keys[2] = dup("comm\xe9nt");
        m->values[2].format = MPV_FORMAT_STRING, m->values[2].u.string = dup("ok");
        out->format = MPV_FORMAT_NODE_MAP;
        out->u.list = m;
        return true;
    }
    if (n == "fake-nodes-more") {
        // Nesting and the rarer shapes: an integer then an array holding a map, a map whose
        // list is null, an array that claims a negative count over one real entry (which must
        // never be read), a key that is a null pointer, formats far outside the table, and text
        // that is and is not UTF-8.
        const char *keys[] = {"count", "items",      "null-map",   "negative-count",
                              nullptr, "format-big", "format-min", "empty-string",
                              "utf8",  "latin1"};
        int num = sizeof keys / sizeof keys[0];
        mpv_node_list *m = new_list(num, true);
        for (int i = 0; i < num; ++i)
            m->keys[i] = keys[i] ? dup(keys[i]) : nullptr;
        mpv_node *v = m->values;
        v[0].format = MPV_FORMAT_INT64, v[0].u.int64 = 3;
        mpv_node_list *items = new_list(3, false);
        items->values[0].format = MPV_FORMAT_STRING, items->values[0].u.string = dup("a");
        items->values[1].format = MPV_FORMAT_DOUBLE, items->values[1].u.double_ = -1.5;
        mpv_node_list *inner = new_list(1, true);
        inner->keys[0] = dup("deep");
        inner->values[0].format = MPV_FORMAT_FLAG, inner->values[0].u.flag = 1;
        items->values[2].format = MPV_FORMAT_NODE_MAP, items->values[2].u.list = inner;
        v[1].format = MPV_FORMAT_NODE_ARRAY, v[1].u.list = items;
        v[2].format = MPV_FORMAT_NODE_MAP, v[2].u.list = nullptr;
        mpv_node_list *negative = new_list(1, false);
        negative->values[0].format = MPV_FORMAT_INT64, negative->values[0].u.int64 = 7;
        negative->num = -1; // nothing inside needs freeing, so free_node may skip the entry
        v[3].format = MPV_FORMAT_NODE_ARRAY, v[3].u.list = negative;
        v[4].format = MPV_FORMAT_INT64, v[4].u.int64 = 1;
        set_raw(&v[5].format, 1000);
        set_raw(&v[6].format, -2147483647 - 1);
        v[7].format = MPV_FORMAT_STRING, v[7].u.string = dup("");
        v[8].format = MPV_FORMAT_STRING, v[8].u.string = dup("Caf\xc3\xa9 \xe2\x9c\x93");
        v[9].format = MPV_FORMAT_STRING, v[9].u.string = dup("Caf\xe9");
        out->format = MPV_FORMAT_NODE_MAP;
        out->u.list = m;
        return true;
    }
    if (n == "fake-map-null-keys") {
        // A map whose list has values but no keys array at all.
        mpv_node_list *m = new_list(2, false);
        m->values[0].format = MPV_FORMAT_INT64, m->values[0].u.int64 = 1;
        m->values[1].format = MPV_FORMAT_STRING, m->values[1].u.string = dup("two");
        out->format = MPV_FORMAT_NODE_MAP;
        out->u.list = m;
        return true;
    }
    if (n == "fake-node-format-10") {
        set_raw(&out->format, 10);
        return true;
    }
    if (n == "fake-int-node") {
        out->format = MPV_FORMAT_INT64;
        out->u.int64 = 42;
        return true;
    }
    return false;
}

FAKE_EXPORT int mpv_get_property(mpv_handle *, const char *name, mpv_format format, void *data) {
    count("get-property");
    if (format == MPV_FORMAT_NODE)
        return canned_node(name, static_cast<mpv_node *>(data)) ? 0 : MPV_ERROR_PROPERTY_NOT_FOUND;
    std::string v;
    {
        lock_guard g;
        auto it = S().props.find(name);
        if (it == S().props.end()) return MPV_ERROR_PROPERTY_NOT_FOUND;
        v = it->second;
    }
    if (format == MPV_FORMAT_FLAG && v.rfind("flag:", 0) == 0) {
        *static_cast<int *>(data) = v[5] == '1';
        return 0;
    }
    if (format == MPV_FORMAT_INT64 && v.rfind("int64:", 0) == 0) {
        *static_cast<int64_t *>(data) = std::strtoll(v.c_str() + 6, nullptr, 10);
        return 0;
    }
    if (format == MPV_FORMAT_DOUBLE && v.rfind("double:", 0) == 0) {
        *static_cast<double *>(data) = std::strtod(v.c_str() + 7, nullptr);
        return 0;
    }
    return MPV_ERROR_PROPERTY_FORMAT;
}

FAKE_EXPORT char *mpv_get_property_string(mpv_handle *, const char *name) {
    count("get-property-string");
    if (std::strcmp(name, "fake-latin1") == 0) return dup("Caf\xe9");
    if (std::strcmp(name, "fake-utf8") == 0) return dup("Caf\xc3\xa9");
    lock_guard g;
    auto it = S().props.find(name);
    if (it == S().props.end()) return nullptr;
    size_t colon = it->second.find(':');
    return dup(it->second.c_str() + colon + 1);
}

FAKE_EXPORT mpv_event *mpv_wait_event(mpv_handle *, double) {
    count("wait-event");
    if (knob("wait-event-null")) return nullptr; // as a broken or future libmpv might
    lock_guard g;
    state &s = S();
    s.current = mpv_event{};
    if (s.events.empty()) return &s.current;
    fake_event e = s.events.front();
    s.events.pop_front();
    set_raw(&s.current.event_id, e.id);
    if (e.has_data) {
        s.current_end = mpv_event_end_file{};
        set_raw(&s.current_end.reason, e.reason);
        s.current_end.error = e.error;
        s.current.data = &s.current_end;
    }
    return &s.current;
}

// ---------------------------------------------------------------------------------------------
// The render API
// ---------------------------------------------------------------------------------------------

static void *param(mpv_render_param *params, int type) {
    for (; params && params->type; ++params)
        if (params->type == type) return params->data;
    return nullptr;
}

FAKE_EXPORT int mpv_render_context_create(mpv_render_context **res, mpv_handle *core,
                                          mpv_render_param *params) {
    count("render-create");
    const char *api = static_cast<const char *>(param(params, MPV_RENDER_PARAM_API_TYPE));
    log_line("render-api", api ? api : "(null)");
    bool d3d11 = api && std::strcmp(api, "d3d11") == 0;
    bool ok = api && (std::strcmp(api, "sw") == 0 || (d3d11 && knob("accept-d3d11")));
    if (d3d11) {
        // The device arrives as a record holding one pointer.
        void **device = static_cast<void **>(param(params, 21));
        char line[64];
        std::snprintf(line, sizeof line, "%p", device ? *device : nullptr);
        log_line("render-devices", line);
        if (ok) ok = device && *device;
    }
    if (!ok || knob("fail-render-create")) {
        *res = nullptr;
        return MPV_ERROR_NOT_IMPLEMENTED;
    }
    count("live-render-contexts");
    *res = new mpv_render_context(core, d3d11);
    track(*res);
    return 0;
}

FAKE_EXPORT void mpv_render_context_set_update_callback(mpv_render_context *ctx,
                                                        mpv_render_update_fn cb, void *cb_ctx) {
    count(cb ? "set-update-callback" : "clear-update-callback");
    trel_mutex_lock(&ctx->cb_mu);
    ctx->cb = cb;
    ctx->cb_ctx = cb_ctx;
    trel_mutex_unlock(&ctx->cb_mu);
}

// Each call reads its knobs before it counts itself, so that a test which sees the count move
// may change the knobs at once without changing this call's answer.
FAKE_EXPORT uint64_t mpv_render_context_update(mpv_render_context *) {
    auto flags = static_cast<uint64_t>(knob("update-flags", MPV_RENDER_UPDATE_FRAME));
    count("render-update");
    // Asked from the Lisp thread, as opposed to a pipeline's worker.
    if (t_lisp_thread) count("render-update-lisp-thread");
    return flags;
}

// The parameter types of a render call in order, with the values of the two integer flags
// (12 block-for-target-time, 13 skip-rendering): "17 18 19 20 12=0".
static std::string param_types(mpv_render_param *params) {
    std::string line;
    for (; params && params->type; ++params) {
        if (!line.empty()) line += ' ';
        line += std::to_string(static_cast<int>(params->type));
        if (params->type == MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME ||
            params->type == MPV_RENDER_PARAM_SKIP_RENDERING)
            line += "=" + std::to_string(params->data ? *static_cast<int *>(params->data) : -1);
    }
    return line;
}

FAKE_EXPORT int mpv_render_context_render(mpv_render_context *ctx, mpv_render_param *params) {
    log_line("render-params", param_types(params));
    int result = static_cast<int>(knob("render-result", 0));
    auto fill = static_cast<unsigned long>(knob("fill", 0x112233));
    count("render");
    // A render that takes its time ("render-delay-ms"), or one held for as long as the knob
    // "render-hold" is non-zero: the case of a teardown that comes during a render.
    if (long long ms = knob("render-delay-ms")) sleep_ms(static_cast<std::uint32_t>(ms));
    while (knob("render-hold"))
        sleep_ms(1);
    // One render alone held, the next to start after "hold-next-render" was set (which it
    // clears), until "release-held-render" is set; other renders go on meanwhile.
    bool hold = false;
    {
        lock_guard g;
        auto it = S().knobs.find("hold-next-render");
        if (it != S().knobs.end() && it->second) {
            it->second = 0;
            hold = true;
        }
    }
    if (hold) {
        count("render-held");
        while (!knob("release-held-render"))
            sleep_ms(1);
        count("render-released");
    }
    char line[256];
    if (param(params, MPV_RENDER_PARAM_SKIP_RENDERING)) {
        std::snprintf(line, sizeof line, "skip");
    } else if (ctx->d3d11) {
        void **target = static_cast<void **>(param(params, 22));
        std::snprintf(line, sizeof line, "d3d11 texture=%p", target ? *target : nullptr);
    } else {
        int *size = static_cast<int *>(param(params, MPV_RENDER_PARAM_SW_SIZE));
        const char *fmt = static_cast<const char *>(param(params, MPV_RENDER_PARAM_SW_FORMAT));
        size_t *stride = static_cast<size_t *>(param(params, MPV_RENDER_PARAM_SW_STRIDE));
        auto *pixels = static_cast<unsigned char *>(param(params, MPV_RENDER_PARAM_SW_POINTER));
        int *block = static_cast<int *>(param(params, MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME));
        if (!size || !fmt || !stride || !pixels) return MPV_ERROR_INVALID_PARAMETER;
        std::snprintf(line, sizeof line, "sw %dx%d %s stride=%zu block=%d aligned=%d", size[0],
                      size[1], fmt, *stride, block ? *block : -1,
                      int(reinterpret_cast<uintptr_t>(pixels) % 64 == 0));
        if (result >= 0) {
            // Every pixel gets the scripted colour; byte 3 carries a marker that no encoder may
            // let through.
            unsigned char px[4] = {static_cast<unsigned char>(fill >> 16),
                                   static_cast<unsigned char>(fill >> 8),
                                   static_cast<unsigned char>(fill), 0xEE};
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x)
                    std::memcpy(pixels + size_t(y) * *stride + size_t(x) * 4, px, 4);
        }
    }
    {
        lock_guard g;
        S().last_render = line;
    }
    log_line("renders", line);
    return result;
}

FAKE_EXPORT void mpv_render_context_report_swap(mpv_render_context *) {
    count("report-swap");
}

#ifndef FAKE_MPV_MISSING_ONE
FAKE_EXPORT void mpv_render_context_free(mpv_render_context *ctx) {
    if (!ctx) return;
    count("render-free");
    if (!untrack(ctx)) {
        count("free-unknown-render-context");
        return;
    }
    count("live-render-contexts", -1);
    delete ctx;
}
#endif

// ---------------------------------------------------------------------------------------------
// Control, for test programs
// ---------------------------------------------------------------------------------------------

FAKE_EXPORT long long fake_mpv_count(const char *name) {
    lock_guard g;
    auto it = S().counts.find(name);
    return it == S().counts.end() ? 0 : it->second;
}

FAKE_EXPORT void fake_mpv_set(const char *name, long long value) {
    lock_guard g;
    S().knobs[name] = value;
}

FAKE_EXPORT void fake_mpv_reset(void) {
    lock_guard g;
    state &s = S();
    s.counts.clear();
    s.knobs.clear();
    s.logs.clear();
    s.props.clear();
    s.events.clear();
    s.last_render.clear();
}

// Copies line index of the named log (options, commands, properties, render-api, renders) into
// buf, cut to cap - 1 bytes; answers the line's full length, or -1 when there is no such line.
FAKE_EXPORT int fake_mpv_log_line(const char *log, int index, char *buf, int cap) {
    lock_guard g;
    auto it = S().logs.find(log);
    if (it == S().logs.end() || index < 0 || index >= static_cast<int>(it->second.size()))
        return -1;
    const std::string &line = it->second[static_cast<size_t>(index)];
    if (buf && cap > 0) std::snprintf(buf, static_cast<size_t>(cap), "%s", line.c_str());
    return static_cast<int>(line.size());
}

FAKE_EXPORT void fake_mpv_push_event(int id, int reason, int error, int has_data) {
    lock_guard g;
    S().events.push_back({id, reason, error, has_data != 0});
}

namespace {
struct fire_job {
    mpv_render_context *ctx;
    int times;
};
unsigned fire_thread(void *p) {
    auto *job = static_cast<fire_job *>(p);
    for (int i = 0; i < job->times; ++i)
        job->ctx->fire();
    delete job;
    return 0;
}
} // namespace

// Calls ctx's update callback as libmpv would (under the context's lock): times calls, on a new
// thread when threaded (the call waits for that thread). Answers false when no callback is
// installed.
FAKE_EXPORT int fake_mpv_fire_update(mpv_render_context *ctx, int times, int threaded) {
    if (!ctx) return 0;
    trel_mutex_lock(&ctx->cb_mu);
    bool installed = ctx->cb != nullptr;
    trel_mutex_unlock(&ctx->cb_mu);
    if (!installed) return 0;
    if (!threaded) {
        for (int i = 0; i < times; ++i)
            ctx->fire();
        return 1;
    }
    trel_thread *t = trel_thread_start(fire_thread, new fire_job{ctx, times});
    trel_thread_join(t, 10000);
    trel_thread_close(t);
    return 1;
}

namespace {
unsigned firer_thread(void *p) {
    auto *ctx = static_cast<mpv_render_context *>(p);
    while (!ctx->stop_firing.load()) {
        if (ctx->fire()) count("fired");
        // A short pause leaves the callback lock free for the thread that replaces the callback.
        trel_mutex_lock(&ctx->firer_mu);
        if (!ctx->stop_firing.load()) trel_cond_wait_ms(&ctx->firer_wake, &ctx->firer_mu, 1);
        trel_mutex_unlock(&ctx->firer_mu);
    }
    return 0;
}
} // namespace

// Starts a thread that keeps calling ctx's update callback (whichever is installed at the time,
// under the context's lock) until fake_mpv_fire_update_stop or mpv_render_context_free; each
// call that found a callback counts as "fired". Answers false when one already runs.
FAKE_EXPORT int fake_mpv_fire_update_start(mpv_render_context *ctx) {
    if (!ctx || ctx->firer) return 0;
    ctx->stop_firing.store(0);
    ctx->firer = trel_thread_start(firer_thread, ctx);
    return ctx->firer != nullptr;
}

FAKE_EXPORT void fake_mpv_fire_update_stop(mpv_render_context *ctx) {
    if (ctx) ctx->stop_firer();
}

// ---------------------------------------------------------------------------------------------
// Control, for Lisp
// ---------------------------------------------------------------------------------------------

// Braced, so that this is a definition: `extern "C" int x;' alone only declares x, and Emacs
// would then refuse to load the fake as a module.
extern "C" {
FAKE_VISIBLE int plugin_is_GPL_compatible;
}

namespace {

std::string text_arg(emacs_env *env, emacs_value v) {
    ptrdiff_t size = 0;
    if (!env->copy_string_contents(env, v, nullptr, &size) || size <= 0) return {};
    std::string s(static_cast<size_t>(size), '\0');
    env->copy_string_contents(env, v, &s[0], &size);
    s.resize(static_cast<size_t>(size - 1));
    return s;
}

emacs_value nil(emacs_env *env) {
    return env->intern(env, "nil");
}

emacs_value lisp_count(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    return env->make_integer(env, fake_mpv_count(text_arg(env, args[0]).c_str()));
}

emacs_value lisp_set(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    fake_mpv_set(text_arg(env, args[0]).c_str(), env->extract_integer(env, args[1]));
    return nil(env);
}

emacs_value lisp_reset(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    fake_mpv_reset();
    return nil(env);
}

emacs_value lisp_log(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    std::vector<std::string> lines;
    {
        lock_guard g;
        lines = S().logs[text_arg(env, args[0])];
    }
    emacs_value list = nil(env);
    emacs_value cons = env->intern(env, "cons");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        emacs_value pair[2] = {env->make_unibyte_string(env, it->data(), ptrdiff_t(it->size())),
                               list};
        list = env->funcall(env, cons, 2, pair);
    }
    return list;
}

emacs_value lisp_push_event(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    int id = int(env->extract_integer(env, args[0]));
    bool data = nargs > 1;
    int reason =
        data && env->is_not_nil(env, args[1]) ? int(env->extract_integer(env, args[1])) : 0;
    int error = nargs > 2 ? int(env->extract_integer(env, args[2])) : 0;
    if (nargs > 1 && !env->is_not_nil(env, args[1])) data = false;
    fake_mpv_push_event(id, reason, error, data);
    return nil(env);
}

// The render context behind a player or provider user pointer: both records hold it in their
// second word. Null when the pointer is null (a destroyed provider).
mpv_render_context *render_context_of(emacs_env *env, emacs_value v) {
    void **record = static_cast<void **>(env->get_user_ptr(env, v));
    return record ? static_cast<mpv_render_context *>(record[1]) : nullptr;
}

// (fake-mpv-fire-update PLAYER-OR-PROVIDER &optional TIMES THREADED)
emacs_value lisp_fire_update(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    mpv_render_context *ctx = render_context_of(env, args[0]);
    int times =
        nargs > 1 && env->is_not_nil(env, args[1]) ? int(env->extract_integer(env, args[1])) : 1;
    int threaded = nargs > 2 && env->is_not_nil(env, args[2]);
    return fake_mpv_fire_update(ctx, times, threaded) ? env->intern(env, "t") : nil(env);
}

// (fake-mpv-fire-update-start PLAYER-OR-PROVIDER), (fake-mpv-fire-update-stop ...): a thread
// that keeps signalling updates, as libmpv's do during playback.
emacs_value lisp_fire_update_start(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    return fake_mpv_fire_update_start(render_context_of(env, args[0])) ? env->intern(env, "t")
                                                                       : nil(env);
}

emacs_value lisp_fire_update_stop(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    fake_mpv_fire_update_stop(render_context_of(env, args[0]));
    return nil(env);
}

emacs_value lisp_last_render(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    std::string line;
    {
        lock_guard g;
        line = S().last_render;
    }
    return env->make_string(env, line.data(), ptrdiff_t(line.size()));
}

// A user pointer that another module made. Its block is shaped like an open player of the module
// under test (a core in the first word, a render context in the second, an update pending in the
// 32-bit field after them, everything else zero), so that a module taking it for one of its own
// players would reach this fake's entry points and show in the counts. Neither object is among
// the live ones: releasing them is counted as a release of something unknown.
void foreign_finalize(void *ptr) noexcept {
    auto **words = static_cast<void **>(ptr);
    delete static_cast<mpv_render_context *>(words[1]);
    delete static_cast<mpv_handle *>(words[0]);
    std::free(ptr);
    count("foreign-finalized");
}

emacs_value lisp_foreign_user_ptr(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    void *block = std::calloc(1, 4096);
    auto **words = static_cast<void **>(block);
    auto *core = new mpv_handle{-1};
    words[0] = core;
    words[1] = new mpv_render_context(core, false);
    std::int32_t pending = 1;
    std::memcpy(static_cast<char *>(block) + 2 * sizeof(void *), &pending, sizeof pending);
    return env->make_user_ptr(env, foreign_finalize, block);
}

void defun(emacs_env *env, const char *name, ptrdiff_t min, ptrdiff_t max,
           emacs_value (*fn)(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept) {
    emacs_value args[2] = {env->intern(env, name),
                           env->make_function(env, min, max, fn, "", nullptr)};
    env->funcall(env, env->intern(env, "defalias"), 2, args);
}

} // namespace

FAKE_EXPORT int emacs_module_init(struct emacs_runtime *runtime) noexcept {
    emacs_env *env = runtime->get_environment(runtime);
    t_lisp_thread = true;
    defun(env, "fake-mpv-count", 1, 1, lisp_count);
    defun(env, "fake-mpv-set", 2, 2, lisp_set);
    defun(env, "fake-mpv-reset", 0, 0, lisp_reset);
    defun(env, "fake-mpv-log", 1, 1, lisp_log);
    defun(env, "fake-mpv-push-event", 1, 3, lisp_push_event);
    defun(env, "fake-mpv-fire-update", 1, 3, lisp_fire_update);
    defun(env, "fake-mpv-last-render", 0, 0, lisp_last_render);
    defun(env, "fake-mpv-fire-update-start", 1, 1, lisp_fire_update_start);
    defun(env, "fake-mpv-fire-update-stop", 1, 1, lisp_fire_update_stop);
    defun(env, "fake-mpv-foreign-user-ptr", 0, 0, lisp_foreign_user_ptr);
    return 0;
}
