// The module driven by the Emacs stand-in, against the fake libmpv. Each scenario runs in a
// process of its own, because libmpv, once loaded, stays for the life of the process:
//
//   trel_emacs_host SCENARIO MODULE FAKE FAKE_MISSING_ONE WORKDIR [FAKE_WITH_DEP]
//
// MODULE is the built module, FAKE the fake libmpv, FAKE_MISSING_ONE the fake that lacks an
// entry point, and FAKE_WITH_DEP (Windows) a fake that imports trel_probe_dep.dll, which sits
// beside it. The scenario makes WORKDIR/SCENARIO afresh, works there (it is also the current
// directory, which Windows searches for bare library names) and lays out copies of the module
// and the fake as it needs them. The scenarios named load-* with Windows library names are
// meant for Windows; the others run anywhere.
#include "emacs_host.h"
#include "host_checks.h"
#include "host_env.h"

#include "platform/platform.h"
#include "unit/support/eventually.h"
#include "unit/support/tiff.h"

#include <mpv/client.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The fake libmpv's own control functions, from one copy of it.
struct fake_api {
    void *lib = nullptr;
    long long (*count_fn)(const char *) = nullptr;
    void (*set_fn)(const char *, long long) = nullptr;
    void (*reset_fn)() = nullptr;
    void (*push_event_fn)(int, int, int, int) = nullptr;
    int (*fire_update_fn)(void *, int, int) = nullptr;
    int (*log_line_fn)(const char *, int, char *, int) = nullptr;

    template <typename F> void get(F &slot, const char *name) {
        slot = reinterpret_cast<F>(trel_lib_symbol(lib, name));
    }
    bool open(const fs::path &file) {
        lib = trel_lib_open_path(file.string().c_str());
        if (!lib) return false;
        get(count_fn, "fake_mpv_count");
        get(set_fn, "fake_mpv_set");
        get(reset_fn, "fake_mpv_reset");
        get(push_event_fn, "fake_mpv_push_event");
        get(fire_update_fn, "fake_mpv_fire_update");
        get(log_line_fn, "fake_mpv_log_line");
        return count_fn && set_fn && reset_fn && push_event_fn && fire_update_fn && log_line_fn;
    }
    long long count(const char *name) const { return count_fn(name); }
    void set(const char *name, long long v) const { set_fn(name, v); }
    std::vector<std::string> log(const char *name) const {
        std::vector<std::string> lines;
        char buf[512];
        for (int i = 0; log_line_fn(name, i, buf, sizeof buf) >= 0; ++i)
            lines.push_back(buf);
        return lines;
    }
    bool logged(const char *name, const std::string &line) const {
        for (const std::string &l : log(name))
            if (l == line) return true;
        return false;
    }
};

const char *const primitive_names[] = {
    "available-p",   "version",    "create",        "register-ovix",    "create-ovix",
    "destroy",       "command",    "set-property",  "get-property",     "poll-events",
    "frame-ready-p", "render-ppm", "render-tiff",   "render-tiff-file", "async-start",
    "async-resize",  "async-take", "render-canvas", "render-raw"};

unsigned foreign_finalized = 0;
void foreign_finalizer(void *) noexcept {
    ++foreign_finalized;
}

struct session {
    lisp_host h;
    fs::path module, fake, fake_missing, fake_with_dep, dir;
    fake_api fk;

    // The text of a path as this platform writes it (backslashes on Windows).
    static std::string text(fs::path p) { return p.make_preferred().string(); }
    emacs_value str(const std::string &s) { return h.string(s); }
    emacs_value path(const fs::path &p) { return h.string(text(p)); }

    emacs_value prim(const char *name, const std::vector<emacs_value> &args = {}) {
        return h.call(std::string("trel-video-mpv--native-") + name, args);
    }

    // Loads a module file as Emacs's module-load does.
    bool load_module(const fs::path &file) {
        void *lib = trel_lib_open_path(text(file).c_str());
        if (!CHECK_MSG(lib != nullptr, text(file))) return false;
        auto init =
            reinterpret_cast<int (*)(emacs_runtime *)>(trel_lib_symbol(lib, "emacs_module_init"));
        if (!CHECK(init != nullptr) || !CHECK(trel_lib_symbol(lib, "plugin_is_GPL_compatible")))
            return false;
        CHECK(init(h.runtime()) == 0);
        bool all = true;
        for (const char *n : primitive_names)
            all = CHECK_MSG(h.fboundp(std::string("trel-video-mpv--native-") + n), n) && all;
        return all;
    }

    // The built module, and libmpv from the fake by explicit path, as most scenarios want it.
    bool use_fake() {
        if (!load_module(module)) return false;
        if (!CHECK(prim("available-p", {path(fake)}) == h.t())) return false;
        if (!CHECK(fk.open(fake))) return false;
        fk.reset_fn();
        return true;
    }

    // Whether the module took libmpv from this copy of the fake: the copy is told to answer an
    // API version of its own, which only the loaded copy can then report through the module.
    bool loaded_from(const fs::path &copy) {
        fake_api api;
        if (!CHECK_MSG(api.open(copy), text(copy))) return false;
        static long long mark = (2LL << 16) | 0x100;
        ++mark;
        api.set("api-version", mark);
        emacs_value v = prim("version");
        if (!CHECK_MSG(h.is(v, lisp_kind::integer) && v->integer == mark,
                       "loaded from another copy than " + text(copy)))
            return false;
        fk = api;
        fk.reset_fn();
        fk.set("api-version", mark);
        return true;
    }

    // A copy of a file under a new path, its directories made as needed.
    fs::path place(const fs::path &source, const fs::path &target) {
        fs::create_directories(target.parent_path());
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        return target;
    }

    void *render_ctx(emacs_value player) {
        // The record's second field is its render context, as the fake's Lisp side reads it.
        return static_cast<void **>(player->ptr)[1];
    }

    bool is_error_pair(emacs_value v, int code, const std::string &message) {
        return h.is(v, lisp_kind::cons) && h.is(v->car, lisp_kind::integer) &&
               v->car->integer == code && h.is(v->cdr, lisp_kind::string) &&
               v->cdr->text == message;
    }

    // async-take, polled until it names a frame.
    emacs_value take_frame() {
        emacs_value got = nullptr;
        eventually([&] {
            got = prim("async-take", {current});
            return got && got != h.nil();
        });
        return got;
    }
    emacs_value current = nullptr;
};

// ---------------------------------------------------------------------------------------------
// A player's life
// ---------------------------------------------------------------------------------------------

void scenario_life(session &s) {
    lisp_host &h = s.h;
    if (!s.use_fake()) return;
    emacs_value p = s.prim("create");
    CHECK(h.is(p, lisp_kind::user_ptr));
    CHECK(s.fk.count("create") == 1 && s.fk.count("initialize") == 1);
    CHECK(s.fk.count("render-create") == 1 && s.fk.count("set-update-callback") == 1);
    CHECK(s.fk.count("live-cores") == 1 && s.fk.count("live-render-contexts") == 1);
    CHECK(s.fk.logged("options", "vo=libmpv") && s.fk.logged("options", "hwdec=auto-copy"));

    CHECK(s.prim("destroy", {p}) == h.t());
    CHECK(s.fk.count("clear-update-callback") == 1);
    CHECK(s.fk.count("terminate-destroy") == 1 && s.fk.count("render-free") == 1);
    CHECK(s.fk.count("live-cores") == 0 && s.fk.count("live-render-contexts") == 0);
    // Closed: a second destroy changes nothing, and every primitive answers its failure value.
    CHECK(s.prim("destroy", {p}) == h.t());
    CHECK(s.fk.count("terminate-destroy") == 1 && s.fk.count("clear-update-callback") == 1);
    CHECK(s.is_error_pair(s.prim("command", {p, h.list({s.str("stop")})}), MPV_ERROR_UNINITIALIZED,
                          "uninitialized"));
    CHECK(s.prim("set-property", {p, s.str("pause"), h.t()}) == h.nil());
    CHECK(s.prim("get-property", {p, s.str("volume")}) == h.nil());
    CHECK(s.prim("poll-events", {p}) == h.nil());
    CHECK(s.prim("frame-ready-p", {p}) == h.nil());
    CHECK(s.prim("render-ppm", {p, h.integer(8), h.integer(8)}) == h.nil());
    CHECK(s.prim("async-start", {p, s.str("ring"), h.integer(8), h.integer(8)}) == h.nil());
    // The collector's finalizer after destroy frees the record without a second teardown.
    h.collect(p);
    CHECK(s.fk.count("terminate-destroy") == 1);

    // Never destroyed: the finalizer does the whole teardown.
    emacs_value q = s.prim("create");
    CHECK(h.is(q, lisp_kind::user_ptr));
    CHECK(s.fk.count("live-cores") == 1);
    h.collect(q);
    CHECK(s.fk.count("terminate-destroy") == 2 && s.fk.count("render-free") == 2);
    CHECK(s.fk.count("live-cores") == 0 && s.fk.count("live-render-contexts") == 0);

    // Another module's user pointer is no player, whatever it points to.
    void *lookalike[8] = {};
    emacs_value foreign = h.user_ptr(foreign_finalizer, lookalike);
    CHECK(s.is_error_pair(s.prim("command", {foreign, h.list({s.str("stop")})}),
                          MPV_ERROR_UNINITIALIZED, "uninitialized"));
    CHECK(s.prim("destroy", {foreign}) == h.t());
    CHECK(s.fk.count("terminate-destroy") == 2);
    h.collect(foreign);
    CHECK(foreign_finalized == 1);

    // Not a user pointer: destroy answers t and Emacs raises the type error afterwards.
    CHECK(s.prim("destroy", {h.integer(5)}) == nullptr);
    CHECK(h.take_signal() == "wrong-type-argument");
}

// ---------------------------------------------------------------------------------------------
// Commands, properties, events
// ---------------------------------------------------------------------------------------------

void scenario_control(session &s) {
    lisp_host &h = s.h;
    if (!s.use_fake()) return;
    emacs_value options = h.list({h.cons(s.str("speed"), s.str("2")), h.integer(7),
                                  h.cons(s.str("no-such-option"), s.str("x"))});
    emacs_value p = s.prim("create", {options});
    s.current = p;
    CHECK(h.is(p, lisp_kind::user_ptr));
    CHECK(s.fk.logged("options", "speed=2") && s.fk.logged("options", "no-such-option=x"));

    const char *url = "av://lavfi:color=c=red:size=64x64";
    emacs_value r = s.prim("command", {p, h.list({s.str("loadfile"), s.str(url)})});
    CHECK_MSG(h.is(r, lisp_kind::integer) && r->integer == 0, h.print(r));
    CHECK(s.fk.logged("commands", std::string("loadfile ") + url));
    CHECK(s.is_error_pair(s.prim("command", {p, h.nil()}), MPV_ERROR_INVALID_PARAMETER,
                          "invalid command length"));
    // A non-string argument: the copy's type error stays pending and libmpv is not called.
    CHECK(s.prim("command", {p, h.list({s.str("seek"), h.integer(5)})}) == nullptr);
    CHECK(h.take_signal() == "wrong-type-argument");
    CHECK(s.fk.count("command") == 1);
    s.fk.set("command-result", MPV_ERROR_LOADING_FAILED);
    CHECK(s.is_error_pair(s.prim("command", {p, h.list({s.str("stop")})}), MPV_ERROR_LOADING_FAILED,
                          "loading failed"));

    // Each kind of Lisp value goes through its own format, and comes back through it.
    struct row {
        const char *name;
        emacs_value value;
        const char *logged;
        const char *selector;
        emacs_value expected;
    } rows[] = {
        {"pause", h.t(), "pause=flag:1", "bool", h.t()},
        {"mute", h.nil(), "mute=flag:0", "bool", h.nil()},
        {"volume", h.integer(-50), "volume=int64:-50", "int", h.integer(-50)},
        {"speed", h.real(1.5), "speed=double:1.5", "float", h.real(1.5)},
        {"title", s.str("Caf\xc3\xa9 \xe2\x9c\x93"), "title=string:Caf\xc3\xa9 \xe2\x9c\x93",
         "string", s.str("Caf\xc3\xa9 \xe2\x9c\x93")},
    };
    for (const row &w : rows) {
        CHECK_MSG(s.prim("set-property", {p, s.str(w.name), w.value}) == h.t(), w.name);
        CHECK_MSG(s.fk.logged("properties", w.logged), w.logged);
        emacs_value got = s.prim("get-property", {p, s.str(w.name), h.sym(w.selector)});
        CHECK_MSG(h.equal(got, w.expected), std::string(w.name) + " read back " + h.print(got));
    }
    s.fk.set("set-property-result", MPV_ERROR_PROPERTY_NOT_FOUND);
    CHECK(s.is_error_pair(s.prim("set-property", {p, s.str("nothing"), h.integer(1)}),
                          MPV_ERROR_PROPERTY_NOT_FOUND, "property not found"));

    // Text that is not UTF-8 arrives as a unibyte string; UTF-8 as a multibyte one.
    CHECK(h.equal(s.prim("get-property", {p, s.str("fake-latin1"), h.sym("string")}),
                  h.unibyte("Caf\xe9")));
    CHECK(h.equal(s.prim("get-property", {p, s.str("fake-utf8"), h.sym("string")}),
                  s.str("Caf\xc3\xa9")));
    CHECK(s.prim("get-property", {p, s.str("missing"), h.sym("string")}) == h.nil());
    CHECK(s.prim("get-property", {p, s.str("missing")}) == h.nil());

    // A node tree of every format as Lisp data.
    auto kv = [&](const char *k, emacs_value v) { return h.cons(s.str(k), v); };
    emacs_value nil = h.nil();
    emacs_value expected = h.list({
        kv("none", nil),
        kv("string", s.str("text")),
        kv("osd", s.str("osd text")),
        kv("flag-no", nil),
        kv("flag-yes", h.t()),
        kv("int", h.integer(-9007199254740993LL)),
        kv("double", h.real(2.5)),
        kv("node", nil),
        kv("array", h.list({nil, h.t(), nil, nil})),
        kv("map", h.list({kv("k", h.integer(7)), kv("k", s.str("again"))})),
        kv("bytes", h.unibyte(std::string("\x00\xff\x80", 3))),
        kv("bytes-empty", h.unibyte("")),
        kv("bytes-null", nil),
        kv("format-10", nil),
        kv("format-neg", nil),
        kv("empty-array", nil),
        kv("empty-map", nil),
        kv("null-string", nil),
        kv("null-list", nil),
        kv("null-bytes", nil),
    });
    emacs_value nodes = s.prim("get-property", {p, s.str("fake-nodes")});
    CHECK_MSG(h.equal(nodes, expected), h.print(nodes));
    CHECK(s.fk.count("free-node-contents") == 1);

    // Events as property lists, in libmpv's order; events Lisp is not told about are dropped.
    s.fk.push_event_fn(MPV_EVENT_END_FILE, MPV_END_FILE_REASON_ERROR, MPV_ERROR_LOADING_FAILED, 1);
    s.fk.push_event_fn(MPV_EVENT_LOG_MESSAGE, 0, 0, 0);
    s.fk.push_event_fn(MPV_EVENT_FILE_LOADED, 0, 0, 0);
    emacs_value events = s.prim("poll-events", {p});
    emacs_value want = h.list({h.list({h.sym(":event"), h.sym("end-file"), h.sym(":reason"),
                                       h.sym("error"), h.sym(":error"), s.str("loading failed")}),
                               h.list({h.sym(":event"), h.sym("file-loaded")})});
    CHECK_MSG(h.equal(events, want), h.print(events));
    CHECK(s.prim("poll-events", {p}) == h.nil());

    // Frame readiness follows the update callback, once per announcement.
    CHECK(s.prim("frame-ready-p", {p}) == h.nil());
    CHECK(s.fk.fire_update_fn(s.render_ctx(p), 1, 1) == 1);
    CHECK(s.prim("frame-ready-p", {p}) == h.t());
    CHECK(s.prim("frame-ready-p", {p}) == h.nil());

    CHECK(s.prim("destroy", {p}) == h.t());
    CHECK(s.fk.count("live-cores") == 0);
}

// ---------------------------------------------------------------------------------------------
// Synchronous frames
// ---------------------------------------------------------------------------------------------

void scenario_tiff_file(session &s) {
    lisp_host &h = s.h;
    if (!s.use_fake()) return;
    s.fk.set("fill", 0x102030);
    emacs_value p = s.prim("create");
    CHECK(h.is(p, lisp_kind::user_ptr));

    // An absolute path in the platform's own form: drive and backslashes on Windows.
    fs::path file = fs::absolute(s.dir / "frames" / "frame.tif");
    fs::create_directories(file.parent_path());
    CHECK(s.prim("render-tiff-file", {p, s.path(file), h.integer(33), h.integer(17)}) == h.t());
    CHECK_MSG(is_tiff(read_file(file), 33, 17, 0x102030), session::text(file));
    CHECK(!s.fk.log("renders").empty() &&
          s.fk.log("renders").back().rfind("sw 33x17 rgb0 stride=192 ", 0) == 0);
    // Over an existing file, and under a relative name (the current directory).
    CHECK(s.prim("render-tiff-file", {p, s.path(file), h.integer(2), h.integer(3)}) == h.t());
    CHECK(is_tiff(read_file(file), 2, 3, 0x102030));
    CHECK(s.prim("render-tiff-file", {p, s.str("relative.tif"), h.integer(4), h.integer(4)}) ==
          h.t());
    CHECK(is_tiff(read_file(s.dir / "relative.tif"), 4, 4, 0x102030));

    // A name outside ASCII, in the UTF-8 form Emacs hands over: on Windows it must reach the
    // file system as the same characters, not as the ANSI code page's reading of its bytes.
    fs::path accented = fs::absolute(s.dir / "frames" / fs::u8path("caf\xc3\xa9-\xe2\x82\xac.tif"));
    CHECK(s.prim("render-tiff-file",
                 {p, h.string(accented.u8string()), h.integer(5), h.integer(4)}) == h.t());
    CHECK_MSG(is_tiff(read_file(accented), 5, 4, 0x102030), accented.u8string());

    fs::path nowhere = s.dir / "no-such-dir" / "frame.tif";
    CHECK(s.prim("render-tiff-file", {p, s.path(nowhere), h.integer(8), h.integer(8)}) == h.nil());
    CHECK(!fs::exists(nowhere));
    CHECK(s.prim("render-tiff-file", {p, s.path(file), h.integer(0), h.integer(8)}) == h.nil());
    CHECK(s.prim("render-tiff-file", {p, h.integer(1), h.integer(8), h.integer(8)}) == nullptr);
    CHECK(h.take_signal() == "wrong-type-argument");

    std::string pixels;
    for (int i = 0; i < 8; ++i)
        pixels += "\x10\x20\x30";
    CHECK(h.equal(s.prim("render-ppm", {p, h.integer(4), h.integer(2)}),
                  h.unibyte("P6\n4 2\n255\n" + pixels)));
    CHECK(h.equal(s.prim("render-raw", {p, h.integer(4), h.integer(2), h.sym("rgb")}),
                  h.unibyte(pixels)));
    // (77 R + 150 G + 29 B) >> 8
    CHECK(h.equal(s.prim("render-raw", {p, h.integer(4), h.integer(2), h.sym("gray")}),
                  h.unibyte(std::string(8, char((77 * 0x10 + 150 * 0x20 + 29 * 0x30) >> 8)))));
    emacs_value tiff = s.prim("render-tiff", {p, h.integer(5), h.integer(3)});
    CHECK(h.is(tiff, lisp_kind::string) && !tiff->multibyte && is_tiff(tiff->text, 5, 3, 0x102030));
    CHECK(s.prim("render-raw", {p, h.integer(2049), h.integer(1), h.sym("rgb")}) == h.nil());

    CHECK(s.prim("destroy", {p}) == h.t());
    CHECK(s.fk.count("live-cores") == 0);
}

// ---------------------------------------------------------------------------------------------
// The background pipeline
// ---------------------------------------------------------------------------------------------

fs::path ring_file(const fs::path &prefix, long long slot) {
    return fs::path(session::text(prefix) + "-" + std::to_string(slot) + ".tif");
}

// Checks one async-take answer (SLOT PATH COUNT) and answers its slot, or -1.
long long check_take(session &s, emacs_value take, const fs::path &prefix, long long count,
                     std::uint32_t w, std::uint32_t h) {
    std::vector<emacs_value> items = s.h.elements(take);
    if (!CHECK_MSG(items.size() == 3, s.h.print(take))) return -1;
    if (!CHECK(s.h.is(items[0], lisp_kind::integer) && s.h.is(items[1], lisp_kind::string) &&
               s.h.is(items[2], lisp_kind::integer)))
        return -1;
    long long slot = items[0]->integer;
    CHECK(slot >= 0 && slot < 12);
    CHECK_MSG(items[1]->text == session::text(ring_file(prefix, slot)), items[1]->text);
    CHECK_MSG(items[2]->integer == count, s.h.print(take));
    CHECK_MSG(is_tiff(read_file(items[1]->text), w, h, 0x405060), items[1]->text);
    return slot;
}

bool no_ring_files(const fs::path &prefix) {
    for (int slot = 0; slot < 12; ++slot)
        if (fs::exists(ring_file(prefix, slot))) return false;
    return true;
}

void scenario_pipeline(session &s) {
    lisp_host &h = s.h;
    if (!s.use_fake()) return;
    s.fk.set("fill", 0x405060);
    emacs_value p = s.current = s.prim("create");
    fs::path prefix = fs::absolute(s.dir / "ring");
    CHECK(s.prim("async-start", {p, s.path(prefix), h.integer(32), h.integer(24)}) == h.t());
    // Started twice: answers t and changes nothing.
    CHECK(s.prim("async-start", {p, s.path(prefix), h.integer(8), h.integer(8)}) == h.t());
    // The worker alone renders while it runs.
    CHECK(s.prim("render-tiff", {p, h.integer(8), h.integer(8)}) == h.nil());
    CHECK(s.prim("frame-ready-p", {p}) == h.nil());
    CHECK(s.prim("async-take", {p}) == h.nil());

    // libmpv announces a frame on a thread of its own.
    CHECK(s.fk.fire_update_fn(s.render_ctx(p), 1, 1) == 1);
    long long first = check_take(s, s.take_frame(), prefix, 1, 32, 24);
    CHECK(s.prim("async-take", {p}) == h.nil());

    // A resize renders at once, without a new frame from libmpv.
    CHECK(s.prim("async-resize", {p, h.integer(16), h.integer(8)}) == h.t());
    long long second = check_take(s, s.take_frame(), prefix, 2, 16, 8);
    CHECK(second != first);

    // More frames: never into the newest or the two slots last handed out.
    long long shown = second, prev_shown = first;
    for (long long n = 3; n <= 8; ++n) {
        CHECK(s.fk.fire_update_fn(s.render_ctx(p), 1, 1) == 1);
        long long slot = check_take(s, s.take_frame(), prefix, n, 16, 8);
        CHECK_MSG(slot != shown && slot != prev_shown, std::to_string(slot));
        prev_shown = shown;
        shown = slot;
    }
    CHECK(!no_ring_files(prefix));

    CHECK(s.prim("destroy", {p}) == h.t());
    CHECK(no_ring_files(prefix));
    CHECK(s.fk.count("live-cores") == 0 && s.fk.count("live-render-contexts") == 0);
    CHECK(s.prim("async-take", {p}) == h.nil());
    CHECK(s.prim("async-resize", {p, h.integer(8), h.integer(8)}) == h.nil());
    h.collect(p);
}

void scenario_pipeline_finalizer(session &s) {
    lisp_host &h = s.h;
    if (!s.use_fake()) return;
    s.fk.set("fill", 0x405060);
    emacs_value p = s.current = s.prim("create");
    fs::path prefix = fs::absolute(s.dir / "frames" / "ring");
    fs::create_directories(prefix.parent_path());
    // One frame a second: the second frame comes too early and waits once, at most 100 ms,
    // for a signal that never comes, so only the wait's time-out lets it through.
    CHECK(s.prim("async-start", {p, s.path(prefix), h.integer(8), h.integer(6), h.integer(1)}) ==
          h.t());
    CHECK(s.fk.fire_update_fn(s.render_ctx(p), 1, 1) == 1);
    check_take(s, s.take_frame(), prefix, 1, 8, 6);
    CHECK(s.fk.fire_update_fn(s.render_ctx(p), 1, 1) == 1);
    check_take(s, s.take_frame(), prefix, 2, 8, 6);
    // The collector closes a player whose pipeline still runs.
    h.collect(p);
    CHECK(no_ring_files(prefix));
    CHECK(s.fk.count("live-cores") == 0 && s.fk.count("live-render-contexts") == 0);
}

// Lisp hands file names over as UTF-8, whatever the system's code page: a name outside ASCII
// (a profile directory such as C:\Users\José) must name that file, on Windows too.
void scenario_utf8_paths(session &s) {
    lisp_host &h = s.h;
    if (!s.use_fake()) return;
    s.fk.set("fill", 0x405060);
    emacs_value p = s.current = s.prim("create");
    const std::string dir = session::text(s.dir / "");
    const std::string name = "caf\xc3\xa9-\xe6\x97\xa5";
    auto native = [](const std::string &utf8) { return fs::u8path(utf8); };

    std::string file = dir + name + ".tif";
    CHECK(s.prim("render-tiff-file", {p, h.string(file), h.integer(3), h.integer(2)}) == h.t());
    CHECK_MSG(is_tiff(read_file(native(file)), 3, 2, 0x405060), file);

    std::string prefix = dir + name;
    CHECK(s.prim("async-start", {p, h.string(prefix), h.integer(4), h.integer(4)}) == h.t());
    CHECK(s.fk.fire_update_fn(s.render_ctx(p), 1, 1) == 1);
    std::vector<emacs_value> items = h.elements(s.take_frame());
    if (CHECK(items.size() == 3 && h.is(items[1], lisp_kind::string))) {
        std::string ring = prefix + "-" + std::to_string(items[0]->integer) + ".tif";
        CHECK_MSG(items[1]->text == ring, items[1]->text);
        CHECK_MSG(is_tiff(read_file(native(ring)), 4, 4, 0x405060), ring);
    }
    CHECK(s.prim("destroy", {p}) == h.t());
    bool ring_left = false;
    for (int slot = 0; slot < 12; ++slot)
        ring_left = ring_left || fs::exists(native(prefix + "-" + std::to_string(slot) + ".tif"));
    CHECK(!ring_left);
    // Nothing was written under a name mangled by a code page.
    std::size_t entries = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(s.dir)) {
        (void)e;
        ++entries;
    }
    CHECK_MSG(entries == 1, std::to_string(entries) + " entries");
    h.collect(p);
}

// ---------------------------------------------------------------------------------------------
// Failures that real Emacs cannot be made to produce on demand
// ---------------------------------------------------------------------------------------------

void scenario_user_ptr_fails(session &s) {
    lisp_host &h = s.h;
    if (!s.use_fake()) return;
    h.fail_next_make_user_ptr = true;
    CHECK(s.prim("create") == nullptr);
    CHECK(h.take_signal() == "memory-full");
    CHECK(s.fk.count("create") == 1 && s.fk.count("terminate-destroy") == 1);
    CHECK(s.fk.count("live-cores") == 0 && s.fk.count("live-render-contexts") == 0);

    // A waiting player leaves no slot behind: its core goes at once.
    h.fail_next_make_user_ptr = true;
    CHECK(s.prim("create-ovix") == nullptr);
    CHECK(h.take_signal() == "memory-full");
    CHECK(s.fk.count("create") == 2 && s.fk.count("live-cores") == 0);

    // And the next creation works.
    emacs_value p = s.prim("create");
    CHECK(h.is(p, lisp_kind::user_ptr));
    CHECK(s.prim("destroy", {p}) == h.t());
    CHECK(s.fk.count("live-cores") == 0);
}

void scenario_pending_exit(session &s) {
    lisp_host &h = s.h;
    if (!s.use_fake()) return;
    // A non-string option value: the type error stays pending, every later environment call
    // fails, and the player that no Lisp value can hold is closed again at once.
    emacs_value options = h.list({h.cons(s.str("speed"), h.integer(2))});
    CHECK(s.prim("create", {options}) == nullptr);
    CHECK(h.take_signal() == "wrong-type-argument");
    CHECK(s.fk.count("create") == 1 && s.fk.count("terminate-destroy") == 1);
    CHECK(s.fk.count("live-cores") == 0 && s.fk.count("live-render-contexts") == 0);

    emacs_value pair = s.prim("create-ovix", {options});
    CHECK(pair == nullptr);
    CHECK(h.take_signal() == "wrong-type-argument");
    CHECK(s.fk.count("live-cores") == 0);

    // Loaded already: a non-string path changes nothing, and its type error reaches Lisp.
    CHECK(s.prim("available-p", {h.integer(3)}) == nullptr);
    CHECK(h.take_signal() == "wrong-type-argument");
    CHECK(s.prim("available-p") == h.t());
}

// ---------------------------------------------------------------------------------------------
// Where libmpv comes from
// ---------------------------------------------------------------------------------------------

const char *const env_name = "TREL_VIDEO_MPV_LIBRARY";

void scenario_load_explicit(session &s) {
    fs::path a = s.place(s.fake, s.dir / "a" / s.fake.filename());
    fs::path b = s.place(s.fake, s.dir / "b" / s.fake.filename());
    CHECK(host_setenv(env_name, session::text(b).c_str()));
    if (!s.load_module(s.module)) return;
    CHECK(s.prim("available-p", {s.path(a)}) == s.h.t());
    CHECK(s.loaded_from(a));
    // Once loaded, an explicit path is ignored, whatever it names.
    CHECK(s.prim("available-p", {s.path(b)}) == s.h.t());
    CHECK(s.prim("available-p", {s.path(s.dir / "nothing-here")}) == s.h.t());
    CHECK(s.loaded_from(a));
}

void scenario_load_env(session &s) {
    fs::path b = s.place(s.fake, s.dir / "b" / s.fake.filename());
    CHECK(host_setenv(env_name, session::text(b).c_str()));
    if (!s.load_module(s.module)) return;
    // A bad explicit path does not end the search.
    CHECK(s.prim("available-p", {s.path(s.dir / "missing" / s.fake.filename())}) == s.h.t());
    CHECK(s.loaded_from(b));
}

// Windows: a library whose own dependency sits beside it loads by path, because the loader asks
// for that directory to be searched (a real libmpv keeps its FFmpeg libraries there).
void scenario_load_dependency(session &s) {
    if (!CHECK_MSG(!s.fake_with_dep.empty(), "no fake with a dependency given")) return;
    fs::path copy = s.place(s.fake_with_dep, s.dir / "mpv" / "libmpv-2.dll");
    s.place(s.fake_with_dep.parent_path() / "trel_probe_dep.dll",
            s.dir / "mpv" / "trel_probe_dep.dll");
    if (!s.load_module(s.module)) return;
    CHECK(s.prim("available-p", {s.path(copy)}) == s.h.t());
    CHECK(s.loaded_from(copy));
}

// Windows: a bare name in the variable goes through the standard search, which covers the
// current directory. The name is none of the candidates, so only the variable can find it.
void scenario_load_env_bare_name(session &s) {
    fs::path here = s.place(s.fake, s.dir / "trel-test-mpv.dll");
    CHECK(host_setenv(env_name, "trel-test-mpv.dll"));
    if (!s.load_module(s.module)) return;
    CHECK(s.prim("available-p") == s.h.t());
    CHECK(s.loaded_from(here));
}

// Windows: the module's own directory, with the names in their order, before the candidates
// (which would find libmpv-2.dll in the current directory).
void scenario_load_module_dir(session &s) {
    fs::path mod = s.place(s.module, s.dir / "m" / s.module.filename());
    s.place(s.fake, s.dir / "libmpv-2.dll");
    fs::path second = s.place(s.fake, s.dir / "m" / "mpv-2.dll");
    s.place(s.fake, s.dir / "m" / "libmpv.dll");
    if (!s.load_module(mod)) return;
    CHECK(s.prim("available-p") == s.h.t());
    CHECK(s.loaded_from(second));
}

void scenario_load_module_dir_first_name(session &s) {
    fs::path mod = s.place(s.module, s.dir / "m" / s.module.filename());
    fs::path first = s.place(s.fake, s.dir / "m" / "libmpv-2.dll");
    s.place(s.fake, s.dir / "m" / "mpv-2.dll");
    s.place(s.fake, s.dir / "m" / "libmpv.dll");
    if (!s.load_module(mod)) return;
    CHECK(s.prim("available-p") == s.h.t());
    CHECK(s.loaded_from(first));
}

// Windows: a library that lacks one entry point is released and the search goes on.
void scenario_load_incomplete(session &s) {
    fs::path mod = s.place(s.module, s.dir / "m" / s.module.filename());
    s.place(s.fake_missing, s.dir / "m" / "libmpv-2.dll");
    fs::path complete = s.place(s.fake, s.dir / "m" / "mpv-2.dll");
    if (!s.load_module(mod)) return;
    CHECK(s.prim("available-p") == s.h.t());
    CHECK(s.loaded_from(complete));
}

// The module copied to a path of exactly total bytes, in directories made for that length.
fs::path module_at_length(session &s, std::size_t total) {
    const std::string name = session::text(s.module.filename());
    std::string dir = session::text(fs::absolute(s.dir / "deep"));
    std::size_t need = total - (dir.size() + 1 + name.size());
    while (need > 0) {
        std::size_t len = need - 1 > 100 ? 100 : need - 1;
        if (need - (len + 1) == 1) len -= 1;
        dir += session::text(fs::path("/")) + std::string(len, 'd');
        need -= len + 1;
    }
    fs::path mod = s.place(s.module, fs::path(dir) / name);
    CHECK(session::text(mod).size() == total);
    return mod;
}

// Windows: a 259-byte module path fits the loader's 260-byte buffer with its NUL.
void scenario_load_module_path_259(session &s) {
    fs::path mod = module_at_length(s, 259);
    fs::path beside = s.place(s.fake, mod.parent_path() / "libmpv-2.dll");
    if (!s.load_module(mod)) return;
    CHECK(s.prim("available-p") == s.h.t());
    CHECK(s.loaded_from(beside));
}

// Windows: a 260-byte path comes back truncated, so the module's directory is skipped, but the
// candidates are still tried (a bare name, found in the current directory).
void scenario_load_module_path_260(session &s) {
    fs::path mod = module_at_length(s, 260);
    s.place(s.fake, mod.parent_path() / "libmpv-2.dll");
    fs::path candidate = s.place(s.fake, s.dir / "libmpv.dll");
    if (!s.load_module(mod)) return;
    CHECK(s.prim("available-p") == s.h.t());
    CHECK(s.loaded_from(candidate));
}

// Windows: the fixed MSYS2 paths on drive C, the last of the candidates.
const fs::path msys_root = "C:\\msys64";

void clear_msys() {
    std::error_code ignored;
    fs::remove_all(msys_root, ignored);
}

void scenario_load_candidates(session &s) {
    clear_msys();
    fs::path last = s.place(s.fake, msys_root / "mingw64" / "bin" / "libmpv-2.dll");
    if (!s.load_module(s.module)) return;
    CHECK(s.prim("available-p") == s.h.t());
    CHECK(s.loaded_from(last));
}

void scenario_load_candidates_order(session &s) {
    clear_msys();
    fs::path ucrt = s.place(s.fake, msys_root / "ucrt64" / "bin" / "libmpv-2.dll");
    s.place(s.fake, msys_root / "mingw64" / "bin" / "libmpv-2.dll");
    if (!s.load_module(s.module)) return;
    CHECK(s.prim("available-p") == s.h.t());
    CHECK(s.loaded_from(ucrt));
}

// Windows: no library anywhere. Every primitive still answers, and a failed search is not
// remembered.
void scenario_load_none(session &s) {
    lisp_host &h = s.h;
    clear_msys();
    fs::path mod = s.place(s.module, s.dir / "m" / s.module.filename());
    if (!s.load_module(mod)) return;
    CHECK(s.prim("render-canvas", {h.integer(1), s.str("two"), h.sym("three"), h.nil()}) ==
          h.nil());
    CHECK(s.prim("available-p") == h.nil());
    CHECK(s.prim("available-p", {s.path(s.dir / "libmpv-2.dll")}) == h.nil());
    CHECK(s.prim("version") == h.nil());
    CHECK(s.prim("create") == h.nil());
    CHECK(s.prim("create-ovix") == h.nil());
    fs::path late = s.place(s.fake, s.dir / "libmpv-2.dll");
    CHECK(s.prim("available-p") == h.t());
    CHECK(s.loaded_from(late));
}

struct scenario {
    const char *name;
    void (*run)(session &);
};

const scenario scenarios[] = {
    {"life", scenario_life},
    {"control", scenario_control},
    {"tiff-file", scenario_tiff_file},
    {"pipeline", scenario_pipeline},
    {"pipeline-finalizer", scenario_pipeline_finalizer},
    {"utf8-paths", scenario_utf8_paths},
    {"user-ptr-fails", scenario_user_ptr_fails},
    {"pending-exit", scenario_pending_exit},
    {"load-explicit", scenario_load_explicit},
    {"load-env", scenario_load_env},
    {"load-dependency", scenario_load_dependency},
    {"load-env-bare-name", scenario_load_env_bare_name},
    {"load-module-dir", scenario_load_module_dir},
    {"load-module-dir-first-name", scenario_load_module_dir_first_name},
    {"load-incomplete", scenario_load_incomplete},
    {"load-module-path-259", scenario_load_module_path_259},
    {"load-module-path-260", scenario_load_module_path_260},
    {"load-candidates", scenario_load_candidates},
    {"load-candidates-order", scenario_load_candidates_order},
    {"load-none", scenario_load_none},
};

} // namespace

int main(int argc, char **argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: %s SCENARIO MODULE FAKE FAKE_MISSING_ONE WORKDIR"
                     " [FAKE_WITH_DEP]\n",
                     argv[0]);
        return 2;
    }
    const scenario *chosen = nullptr;
    for (const scenario &sc : scenarios)
        if (std::strcmp(sc.name, argv[1]) == 0) chosen = &sc;
    if (!chosen) {
        std::fprintf(stderr, "no scenario %s\n", argv[1]);
        return 2;
    }

    std::printf("scenario %s\n", chosen->name);
    std::fflush(stdout);
    int result;
    {
        session s;
        s.module = fs::absolute(argv[2]);
        s.fake = fs::absolute(argv[3]);
        s.fake_missing = fs::absolute(argv[4]);
        s.dir = fs::absolute(fs::path(argv[5]) / chosen->name);
        if (argc > 6 && *argv[6]) s.fake_with_dep = fs::absolute(argv[6]);
        std::error_code ignored;
        fs::remove_all(s.dir, ignored);
        fs::create_directories(s.dir);
        fs::current_path(s.dir);

        chosen->run(s);
        // Emacs's exit: whatever is still alive is collected.
        s.h.collect_all();
        if (std::string sig = s.h.take_signal(); !sig.empty())
            check(false, "no exit left pending", __LINE__, sig);
        for (const std::string &f : s.h.faults())
            check(false, "environment misuse", __LINE__, f);
        if (s.fk.lib) CHECK(s.fk.count("live-cores") == 0);
        result = g_failures == 0 ? 0 : 1;
    }
    std::printf("%s: %d checks, %d failed\n", chosen->name, g_checks, g_failures);
    return result;
}
