// The module driven by the Emacs stand-in against a real libmpv: on Windows the libmpv-2.dll
// beside the module (cross-built from Debian's sources by scripts/libmpv-win.sh), on Linux the
// system's. Each scenario runs in a process of its own:
//
//   trel_real_host SCENARIO MODULE WORKDIR MEDIA [REFERENCE | OUTPUT]
//
// MODULE is the module file; MEDIA the directory of files that real-media.sh makes. The scenario
// makes WORKDIR/SCENARIO afresh and works there (it is also the current directory). The
// scenarios that write frames (frames, provider) put them in WORKDIR/SCENARIO/out, and given
// REFERENCE, the WORKDIR of a run of the same program built for another system, compare them
// with REFERENCE/SCENARIO/out: the same source at the same time must give the same bytes. The
// window scenario (Windows) has libmpv draw into a window through the video OUTPUT named.
#include "emacs_host.h"
#include "host_checks.h"
#include "host_env.h"

#include "platform/platform.h"
#include "real_window.h"

#include "unit/support/eventually.h"
#include "unit/support/tiff.h"

#include <mpv/client.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// libmpv's texts of the errors the scenarios provoke.
std::string mpv_error_text(int code) {
    switch (code) {
    case MPV_ERROR_INVALID_PARAMETER:
        return "invalid parameter";
    case MPV_ERROR_PROPERTY_NOT_FOUND:
        return "property not found";
    case MPV_ERROR_PROPERTY_FORMAT:
        return "unsupported format for accessing property";
    default:
        return "?";
    }
}

const char *const testsrc = "av://lavfi:testsrc2=size=320x240:rate=30";

struct session {
    lisp_host h;
    fs::path module, dir, media, reference;
    std::string extra; // the scenario's last argument, as given

    static std::string text(fs::path p) { return p.make_preferred().u8string(); }
    emacs_value str(const std::string &s) { return h.string(s); }
    emacs_value path(const fs::path &p) { return h.string(text(p)); }
    emacs_value prim(const char *name, const std::vector<emacs_value> &args = {}) {
        return h.call(std::string("trel-video-mpv--native-") + name, args);
    }
    emacs_value options(const std::vector<std::pair<std::string, std::string>> &pairs) {
        std::vector<emacs_value> items;
        for (const auto &kv : pairs)
            items.push_back(h.cons(str(kv.first), str(kv.second)));
        return h.list(items);
    }

    // Loads the module as Emacs's module-load does.
    bool load_module() {
        void *lib = trel_lib_open_path(text(module).c_str());
        if (!CHECK_MSG(lib != nullptr, text(module))) return false;
        auto init =
            reinterpret_cast<int (*)(emacs_runtime *)>(trel_lib_symbol(lib, "emacs_module_init"));
        return CHECK(init != nullptr) && CHECK(init(h.runtime()) == 0) &&
               CHECK(h.fboundp("trel-video-mpv--native-create"));
    }

    // The module, with libmpv found by its own search.
    bool load() { return load_module() && CHECK(prim("available-p") == h.t()); }

    // A new player that plays nothing aloud; nil-checked.
    emacs_value player(std::vector<std::pair<std::string, std::string>> more = {}) {
        more.insert(more.begin(), {"ao", "null"});
        emacs_value p = prim("create", {options(more)});
        CHECK_MSG(h.is(p, lisp_kind::user_ptr), h.print(p));
        return p;
    }

    emacs_value command(emacs_value p, const std::vector<std::string> &args) {
        std::vector<emacs_value> items;
        for (const std::string &a : args)
            items.push_back(str(a));
        return prim("command", {p, h.list(items)});
    }
    bool command_ok(emacs_value p, const std::vector<std::string> &args) {
        emacs_value r = command(p, args);
        return CHECK_MSG(h.is(r, lisp_kind::integer) && r->integer == 0,
                         args[0] + " answered " + h.print(r));
    }

    emacs_value get(emacs_value p, const char *name, const char *type = nullptr) {
        return type ? prim("get-property", {p, str(name), h.sym(type)})
                    : prim("get-property", {p, str(name)});
    }
    std::string get_string(emacs_value p, const char *name) {
        emacs_value v = get(p, name, "string");
        return h.is(v, lisp_kind::string) ? v->text : "<" + h.print(v) + ">";
    }

    // The name of an event plist (:event NAME ...) and one of its other values.
    std::string event_name(emacs_value ev) { return plist_get(ev, ":event"); }
    std::string plist_get(emacs_value plist, const char *key) {
        std::vector<emacs_value> items = h.elements(plist);
        for (std::size_t i = 0; i + 1 < items.size(); i += 2)
            if (h.is(items[i], lisp_kind::symbol) && items[i]->text == key)
                return h.is(items[i + 1], lisp_kind::string) ? items[i + 1]->text
                                                             : h.print(items[i + 1]);
        return {};
    }

    // Polls p's events until one named name comes, keeping every event seen in seen. False
    // when it has not come within the limit.
    std::vector<emacs_value> seen;
    bool wait_event(emacs_value p, const std::string &name, long long limit_ms = 30000) {
        bool found = false;
        eventually(
            [&] {
                for (emacs_value ev : h.elements(prim("poll-events", {p}))) {
                    seen.push_back(ev);
                    if (event_name(ev) == name) found = true;
                }
                return found;
            },
            limit_ms);
        if (!found) {
            std::string names;
            for (emacs_value ev : seen)
                names += " " + event_name(ev);
            CHECK_MSG(found, "no " + name + " event; seen:" + names);
        }
        return found;
    }

    // A paused player showing source's frame at seconds (an exact seek), that frame ready.
    emacs_value still(const std::string &source, const std::string &at) {
        emacs_value p = player({{"pause", "yes"}});
        if (!command_ok(p, {"loadfile", source, "replace", "start=" + at})) return p;
        wait_event(p, "playback-restart");
        CHECK_MSG(eventually([&] { return prim("frame-ready-p", {p}) == h.t(); }),
                  source + ": no frame at " + at);
        return p;
    }
};

fs::path out_dir(session &s) {
    fs::path out = s.dir / "out";
    fs::create_directories(out);
    return out;
}

void write_file(const fs::path &file, const std::string &bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Compares the file name in s's out directory with the reference's, byte for byte. Where they
// differ, says how much: the share of bytes that differ and the largest difference.
void compare_with_reference(session &s, const std::string &name) {
    if (s.reference.empty()) return;
    fs::path ref = s.reference / s.dir.filename() / "out" / name;
    std::string mine = read_file(s.dir / "out" / name), theirs = read_file(ref);
    if (!CHECK_MSG(!theirs.empty(), "no reference " + session::text(ref))) return;
    if (mine == theirs) return;
    std::size_t differing = 0;
    int largest = 0;
    for (std::size_t i = 0; i < std::min(mine.size(), theirs.size()); ++i)
        if (mine[i] != theirs[i]) {
            ++differing;
            largest = std::max(largest,
                               std::abs(int(std::uint8_t(mine[i])) - int(std::uint8_t(theirs[i]))));
        }
    char detail[200];
    std::snprintf(detail, sizeof detail,
                  "%s: %zu bytes against the reference's %zu; %zu bytes differ, by at most %d",
                  name.c_str(), mine.size(), theirs.size(), differing, largest);
    check(false, "the same bytes as the reference", __LINE__, detail);
}

// ---------------------------------------------------------------------------------------------
// Where libmpv comes from
// ---------------------------------------------------------------------------------------------

// The module finds libmpv by itself: on Windows the libmpv-2.dll beside it.
void scenario_load(session &s) {
    if (!s.load()) return;
    std::string lib = host_loaded_library("libmpv");
    std::printf("libmpv: %s\n", lib.c_str());
    CHECK_MSG(!lib.empty(), "no libmpv among the loaded libraries");
#ifdef _WIN32
    CHECK_MSG(fs::path(lib) == s.module.parent_path() / "libmpv-2.dll", lib);
#endif
    lisp_host &h = s.h;
    emacs_value v = s.prim("version");
    CHECK_MSG(h.is(v, lisp_kind::integer) && v->integer == MPV_MAKE_VERSION(2, 0), h.print(v));
    emacs_value p = s.player();
    std::string version = s.get_string(p, "mpv-version");
    std::printf("%s\n", version.c_str());
    CHECK_MSG(version.rfind("mpv 0.35.", 0) == 0, version);
    CHECK(s.prim("destroy", {p}) == h.t());
}

// ---------------------------------------------------------------------------------------------
// A player's life
// ---------------------------------------------------------------------------------------------

// Plays the test pattern until its first frame.
void play(session &s, emacs_value p) {
    if (s.command_ok(p, {"loadfile", testsrc})) s.wait_event(p, "playback-restart");
}

bool threads_back_to(int expected) {
    int now = 0;
    bool back = eventually([&] { return (now = host_thread_count()) == expected; });
    return check(back, "no thread left behind", __LINE__,
                 std::to_string(now) + " threads, " + std::to_string(expected) + " before");
}

bool no_ring_files(const std::string &prefix) {
    for (int slot = 0; slot < 12; ++slot)
        if (fs::exists(fs::u8path(prefix + "-" + std::to_string(slot) + ".tif"))) return false;
    return true;
}

// Destroyed, collected without destroy, and collected with a running ring: each player takes
// libmpv's threads and its own with it. The first player's life comes before the count, as
// the system may start threads of its own the first time (Windows's thread pool).
void scenario_life(session &s) {
    lisp_host &h = s.h;
    if (!s.load()) return;
    emacs_value first = s.player();
    play(s, first);
    CHECK(s.prim("destroy", {first}) == h.t());
    const int base = host_thread_count();
    std::printf("%d threads without a player\n", base);

    emacs_value p = s.player();
    play(s, p);
    CHECK(eventually([&] { return s.prim("frame-ready-p", {p}) == h.t(); }));
    CHECK_MSG(host_thread_count() > base, "libmpv plays on threads of its own");
    CHECK(s.prim("destroy", {p}) == h.t());
    threads_back_to(base);
    // Closed: the primitives answer their failure values, and libmpv is not called.
    CHECK(s.prim("destroy", {p}) == h.t());
    CHECK(s.prim("get-property", {p, s.str("pause")}) == h.nil());
    CHECK(s.prim("render-raw", {p, h.integer(8), h.integer(8), h.sym("rgb")}) == h.nil());
    h.collect(p);

    emacs_value q = s.player();
    play(s, q);
    h.collect(q);
    threads_back_to(base);

    emacs_value r = s.player();
    play(s, r);
    std::string prefix = session::text(fs::absolute(s.dir / "ring"));
    CHECK(s.prim("async-start", {r, s.str(prefix), h.integer(64), h.integer(48)}) == h.t());
    CHECK(eventually([&] { return s.prim("async-take", {r}) != h.nil(); }));
    CHECK(!no_ring_files(prefix));
    h.collect(r);
    CHECK(no_ring_files(prefix));
    threads_back_to(base);
}

// ---------------------------------------------------------------------------------------------
// Commands, properties, events
// ---------------------------------------------------------------------------------------------

void scenario_control(session &s) {
    lisp_host &h = s.h;
    if (!s.load()) return;
    emacs_value p = s.player({{"pause", "yes"}, {"speed", "2"}});
    CHECK(s.get(p, "speed", "float")->real == 2.0);
    CHECK(s.command_ok(p, {"loadfile", testsrc}));
    s.wait_event(p, "file-loaded");
    s.wait_event(p, "playback-restart");
    // start-file comes first.
    CHECK_MSG(!s.seen.empty() && s.event_name(s.seen.front()) == "start-file",
              s.seen.empty() ? "none" : h.print(s.seen.front()));

    CHECK(h.equal(s.get(p, "width", "int"), h.integer(320)));
    CHECK(h.equal(s.get(p, "height", "int"), h.integer(240)));
    CHECK(s.get(p, "pause", "bool") == h.t());
    CHECK_MSG(s.get_string(p, "path") == testsrc, s.get_string(p, "path"));

    // Each Lisp type through its own format, read back through it.
    struct row {
        const char *name;
        emacs_value value;
        const char *selector;
    } rows[] = {
        {"pause", h.nil(), "bool"},
        {"mute", h.t(), "bool"},
        {"volume", h.integer(55), "int"},
        {"speed", h.real(1.5), "float"},
        {"title", s.str("Caf\xc3\xa9 \xe2\x9c\x93"), "string"},
    };
    for (const row &w : rows) {
        CHECK_MSG(s.prim("set-property", {p, s.str(w.name), w.value}) == h.t(), w.name);
        emacs_value got = s.get(p, w.name, w.selector);
        CHECK_MSG(h.equal(got, w.value), std::string(w.name) + " read back " + h.print(got));
    }
    CHECK(s.prim("set-property", {p, s.str("pause"), h.t()}) == h.t());

    // libmpv's own refusals, as error pairs.
    auto is_error = [&](emacs_value v, int code) {
        return CHECK_MSG(h.is(v, lisp_kind::cons) && h.is(v->car, lisp_kind::integer) &&
                             v->car->integer == code && h.is(v->cdr, lisp_kind::string) &&
                             v->cdr->text == mpv_error_text(code),
                         h.print(v));
    };
    is_error(s.command(p, {"no-such-command"}), MPV_ERROR_INVALID_PARAMETER);
    is_error(s.prim("set-property", {p, s.str("no-such-property"), h.integer(1)}),
             MPV_ERROR_PROPERTY_NOT_FOUND);
    is_error(s.prim("set-property", {p, s.str("volume"), s.str("loud")}),
             MPV_ERROR_PROPERTY_FORMAT);
    CHECK(s.get(p, "no-such-property") == h.nil());
    CHECK(s.get(p, "no-such-property", "string") == h.nil());

    // The node form: the track list, a list of alists.
    emacs_value tracks = s.get(p, "track-list");
    std::vector<emacs_value> list = h.elements(tracks);
    bool video = false;
    for (emacs_value track : list)
        for (emacs_value kv : h.elements(track))
            if (h.is(kv, lisp_kind::cons) && h.is(kv->car, lisp_kind::string) &&
                kv->car->text == "type" && h.is(kv->cdr, lisp_kind::string))
                video = video || kv->cdr->text == "video";
    CHECK_MSG(video, h.print(tracks));

    // An exact seek while paused lands on its time and brings a frame.
    while (s.prim("frame-ready-p", {p}) == h.t()) {
    }
    CHECK(s.command_ok(p, {"seek", "1.5", "absolute", "exact"}));
    s.wait_event(p, "playback-restart");
    emacs_value pos = s.get(p, "time-pos", "float");
    CHECK_MSG(h.is(pos, lisp_kind::real) && std::fabs(pos->real - 1.5) < 0.001, h.print(pos));
    CHECK(eventually([&] { return s.prim("frame-ready-p", {p}) == h.t(); }));

    // Stopped: the file ends with its reason.
    s.seen.clear();
    CHECK(s.command_ok(p, {"stop"}));
    s.wait_event(p, "end-file");
    for (emacs_value ev : s.seen)
        if (s.event_name(ev) == "end-file")
            CHECK_MSG(s.plist_get(ev, ":reason") == "stop", h.print(ev));
    CHECK(s.prim("destroy", {p}) == h.t());
}

// ---------------------------------------------------------------------------------------------
// Files of every codec an ordinary user plays
// ---------------------------------------------------------------------------------------------

void scenario_codecs(session &s) {
    lisp_host &h = s.h;
    if (!s.load()) return;
    struct row {
        const char *file, *video, *audio;
    } rows[] = {
        {"h264-aac.mp4", "h264", "aac"},       {"hevc-aac.mkv", "hevc", "aac"},
        {"vp9-opus.webm", "vp9", "opus"},      {"av1-opus.mkv", "av1", "opus"},
        {"h264-mp3.mkv", "h264", "mp3"},       {"vp9-vorbis.webm", "vp9", "vorbis"},
        {"mpeg2-ac3.ts", "mpeg2video", "ac3"}, {"mpeg2-mp2.mpg", "mpeg2video", "mp2"},
        {"mpeg4-mp3.avi", "mpeg4", "mp3"},     {"tone.mp3", nullptr, "mp3"},
        {"tone.flac", nullptr, "flac"},        {"tone.opus", nullptr, "opus"},
        {"tone.m4a", nullptr, "aac"},
    };
    for (const row &w : rows) {
        std::printf("%s\n", w.file);
        std::fflush(stdout);
        s.seen.clear();
        // Played through at four times the speed, to the end, which keep-open holds.
        emacs_value p = s.player({{"speed", "4"}});
        if (!s.command_ok(p, {"loadfile", session::text(s.media / w.file)})) continue;
        s.wait_event(p, "file-loaded");
        CHECK_MSG(s.get_string(p, "audio-codec-name") == w.audio,
                  std::string(w.file) + ": " + s.get_string(p, "audio-codec-name"));
        if (w.video) {
            CHECK_MSG(s.get_string(p, "video-format") == w.video,
                      std::string(w.file) + ": " + s.get_string(p, "video-format"));
            CHECK(h.equal(s.get(p, "width", "int"), h.integer(320)));
            CHECK(eventually([&] { return s.prim("frame-ready-p", {p}) == h.t(); }));
        }
        emacs_value duration = s.get(p, "duration", "float");
        CHECK_MSG(h.is(duration, lisp_kind::real) && std::fabs(duration->real - 2.0) < 0.1,
                  std::string(w.file) + ": " + h.print(duration));
        CHECK_MSG(eventually([&] { return s.get(p, "eof-reached", "bool") == h.t(); }),
                  std::string(w.file) + " never reached its end");
        for (emacs_value ev : s.seen)
            CHECK_MSG(s.event_name(ev) != "end-file", h.print(ev));
        if (w.video) {
            // Decoded to the end: the last frame, not the first.
            emacs_value pos = s.get(p, "time-pos", "float");
            CHECK_MSG(h.is(pos, lisp_kind::real) && pos->real > 1.9, h.print(pos));
        }
        CHECK(s.prim("destroy", {p}) == h.t());
    }
}

// ---------------------------------------------------------------------------------------------
// Synchronous frames, against the reference
// ---------------------------------------------------------------------------------------------

struct frame_form {
    const char *form; // render-ppm, render-tiff, rgb, gray, render-tiff-file
    int w, h;
};

std::string render(session &s, emacs_value p, const frame_form &f, const fs::path &out) {
    lisp_host &h = s.h;
    std::string name = std::string(f.form) + "-" + std::to_string(f.w) + "x" + std::to_string(f.h);
    emacs_value w = h.integer(f.w), hh = h.integer(f.h);
    std::string form = f.form;
    emacs_value v;
    if (form == "rgb" || form == "gray")
        v = s.prim("render-raw", {p, w, hh, h.sym(f.form)});
    else if (form == "render-tiff-file")
        v = s.prim("render-tiff-file", {p, s.path(out / (name + ".tif")), w, hh});
    else
        v = s.prim(f.form, {p, w, hh});
    if (form == "render-tiff-file") {
        CHECK_MSG(v == h.t(), name);
        return name + ".tif";
    }
    if (!CHECK_MSG(h.is(v, lisp_kind::string) && !v->multibyte, name + ": " + h.print(v)))
        return {};
    write_file(out / name, v->text);
    return name;
}

void scenario_frames(session &s) {
    lisp_host &h = s.h;
    if (!s.load()) return;
    fs::path out = out_dir(s);
    // Every form of the test pattern, at its own size, smaller, larger and odd.
    const frame_form forms[] = {
        {"render-ppm", 320, 240},     {"render-ppm", 160, 120}, {"render-tiff", 320, 240},
        {"render-tiff", 480, 360},    {"rgb", 320, 240},        {"rgb", 101, 77},
        {"gray", 320, 240},           {"gray", 200, 150},       {"render-tiff-file", 320, 240},
        {"render-tiff-file", 64, 48},
    };
    struct source {
        std::string name, url, at;
        bool all_forms;
    } sources[] = {
        {"testsrc2", testsrc, "1", true},
        {"h264", session::text(s.media / "h264-aac.mp4"), "1.5", false},
        {"hevc", session::text(s.media / "hevc-aac.mkv"), "1.5", false},
        {"vp9", session::text(s.media / "vp9-opus.webm"), "1.5", false},
        {"av1", session::text(s.media / "av1-opus.mkv"), "1.5", false},
    };
    for (const source &src : sources) {
        fs::path dir = out / src.name;
        fs::create_directories(dir);
        emacs_value p = s.still(src.url, src.at);
        // Where the frame was taken, in the words of each build.
        char where[160];
        emacs_value pos = s.get(p, "time-pos", "float");
        std::snprintf(where, sizeof where, "time-pos %.6f, %s, %lldx%lld\n",
                      h.is(pos, lisp_kind::real) ? pos->real : -1.0,
                      s.get_string(p, "video-format").c_str(),
                      static_cast<long long>(s.get(p, "width", "int")->integer),
                      static_cast<long long>(s.get(p, "height", "int")->integer));
        write_file(dir / "where.txt", where);
        compare_with_reference(s, src.name + "/where.txt");
        for (const frame_form &f : forms) {
            if (!src.all_forms && std::string(f.form) != "rgb") continue;
            std::string name = render(s, p, f, dir);
            if (!name.empty()) compare_with_reference(s, src.name + "/" + name);
        }
        CHECK(s.prim("destroy", {p}) == h.t());
    }
}

// ---------------------------------------------------------------------------------------------
// Names outside ASCII, through the module and through libmpv
// ---------------------------------------------------------------------------------------------

void scenario_utf8(session &s) {
    lisp_host &h = s.h;
    if (!s.load()) return;
    const std::string dir = session::text(s.dir) + session::text(fs::path("/"));
    const std::string video = dir + "vid\xc3\xa9o-\xe6\x97\xa5\xe6\x9c\xac.mp4";
    fs::copy_file(s.media / "h264-aac.mp4", fs::u8path(video));

    emacs_value p = s.player({{"pause", "yes"}});
    CHECK(s.command_ok(p, {"loadfile", video}));
    s.wait_event(p, "file-loaded");
    CHECK(h.equal(s.get(p, "path", "string"), s.str(video)));
    CHECK(h.equal(s.get(p, "filename", "string"),
                  s.str("vid\xc3\xa9o-\xe6\x97\xa5\xe6\x9c\xac.mp4")));
    CHECK(eventually([&] { return s.prim("frame-ready-p", {p}) == h.t(); }));

    std::string file = dir + "frame-\xc3\xa9\xe2\x82\xac.tif";
    CHECK(s.prim("render-tiff-file", {p, s.str(file), h.integer(64), h.integer(48)}) == h.t());
    tiff_file t = read_tiff(fs::u8path(file));
    CHECK_MSG(t.whole && t.width == 64 && t.height == 48, file);

    std::string prefix = dir + "ring-\xc3\xbc\xe6\x97\xa5";
    CHECK(s.prim("set-property", {p, s.str("pause"), h.nil()}) == h.t());
    CHECK(s.prim("async-start", {p, s.str(prefix), h.integer(32), h.integer(24)}) == h.t());
    for (int n = 0; n < 3; ++n) {
        emacs_value take = nullptr;
        CHECK(eventually([&] { return (take = s.prim("async-take", {p})) != h.nil(); }));
        std::vector<emacs_value> items = h.elements(take);
        if (!CHECK_MSG(items.size() == 3 && h.is(items[1], lisp_kind::string), h.print(take)))
            break;
        CHECK_MSG(items[1]->text == prefix + "-" + std::to_string(items[0]->integer) + ".tif",
                  items[1]->text);
        tiff_file ring = read_tiff(fs::u8path(items[1]->text));
        CHECK_MSG(ring.whole && ring.width == 32 && ring.height == 24, items[1]->text);
    }
    CHECK(s.prim("destroy", {p}) == h.t());
    CHECK(no_ring_files(prefix));
    // Nothing under a name mangled by a code page: the video and the frame alone.
    std::vector<std::string> names;
    for (const fs::directory_entry &e : fs::directory_iterator(s.dir))
        names.push_back(e.path().filename().u8string());
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string &n : names)
        listing += " " + n;
    CHECK_MSG(names.size() == 2, listing);
}

// ---------------------------------------------------------------------------------------------
// The provider, with this program as the graphics host
// ---------------------------------------------------------------------------------------------

// The host's records, laid out from their byte offsets.
struct api_record {
    std::uint32_t version = 3, size = 88;
    bool (*register_provider)(const void *vtable);
    unsigned char rest[104] = {};
};
struct provider_table {
    std::uint64_t version;
    const char *name;
    void *(*create)(void *host_ctx, const void *host_ops, const void *target, const char *token);
    void *word24;
    bool (*render)(void *provider, std::int32_t width, std::int32_t height, bool visible);
    void *word40, *word48;
    void (*destroy)(void *provider);
};
struct target_record {
    std::uint32_t kind = 1; // software
    unsigned char unread[20] = {};
    void *device = nullptr, *context = nullptr, *swap_chain = nullptr;
};
struct host_ops_record {
    void *word0 = nullptr, *word8 = nullptr;
    void (*notify_update)(void *) = nullptr;
    void (*request_redraw)(void *) = nullptr;
    void *word32 = nullptr;
    void (*present_pixels)(void *, const void *, std::int32_t, std::int32_t, std::int32_t,
                           std::int32_t) = nullptr;
    void *words[4] = {};
    void (*query_scale)(void *, void *) = nullptr;
    void *word88 = nullptr;
};
static_assert(offsetof(host_ops_record, present_pixels) == 40 &&
                  offsetof(host_ops_record, query_scale) == 80 &&
                  offsetof(target_record, device) == 24 && offsetof(provider_table, render) == 32 &&
                  offsetof(provider_table, destroy) == 56,
              "the host's records");

const provider_table *g_table = nullptr;
bool register_provider(const void *vtable) {
    g_table = static_cast<const provider_table *>(vtable);
    return true;
}

// The last frame presented (on the thread that renders, which is this one).
struct presented {
    std::string pixels;
    std::int32_t width = 0, height = 0, stride = 0;
    int count = 0;
};
void on_present(void *ctx, const void *pixels, std::int32_t w, std::int32_t h, std::int32_t stride,
                std::int32_t) {
    auto *p = static_cast<presented *>(ctx);
    p->pixels.assign(static_cast<const char *>(pixels), std::size_t(h) * std::size_t(stride));
    p->width = w;
    p->height = h;
    p->stride = stride;
    ++p->count;
}
void on_nothing(void *) {}

void scenario_provider(session &s) {
    lisp_host &h = s.h;
    if (!s.load()) return;
    fs::path out = out_dir(s);
    static api_record api;
    api.register_provider = register_provider;
    CHECK(s.prim("register-ovix", {h.user_ptr(nullptr, &api)}) == h.t());
    if (!CHECK(g_table && std::string(g_table->name) == "trel-mpv")) return;

    // The test pattern at 1 s, paused, as the host renders it at its own size: the rows of the
    // frame presented, without the stride's padding.
    auto provide = [&](const target_record &target) -> std::string {
        emacs_value pair = s.prim("create-ovix", {s.options({{"ao", "null"}, {"pause", "yes"}})});
        if (!CHECK_MSG(h.is(pair, lisp_kind::cons) && h.is(pair->cdr, lisp_kind::string),
                       h.print(pair)))
            return {};
        emacs_value p = pair->car;
        presented frame;
        host_ops_record ops;
        ops.notify_update = on_nothing;
        ops.present_pixels = on_present;
        void *pv = g_table->create(&frame, &ops, &target, pair->cdr->text.c_str());
        if (!CHECK(pv != nullptr)) return {};
        CHECK(s.command_ok(p, {"loadfile", testsrc, "replace", "start=1"}));
        s.wait_event(p, "playback-restart");
        // Rendered until the frame is the video's rather than the black one before it.
        CHECK(eventually([&] {
            g_table->render(pv, 320, 240, true);
            bool coloured = false;
            for (std::size_t i = 0; i < frame.pixels.size() && !coloured; ++i)
                coloured = i % 4 != 3 && frame.pixels[i] != 0;
            return coloured && s.get(p, "time-pos", "float")->real == 1.0;
        }));
        CHECK(frame.width == 320 && frame.height == 240 && frame.stride >= 320 * 4);
        std::string rows;
        for (int y = 0; y < frame.height; ++y)
            rows.append(frame.pixels, std::size_t(y) * frame.stride, std::size_t(frame.width) * 4);
        g_table->destroy(pv);
        CHECK(s.prim("destroy", {p}) == h.t());
        return rows;
    };
    target_record software;
    std::string rows = provide(software);
    write_file(out / "provider-320x240.rgba", rows);
    compare_with_reference(s, "provider-320x240.rgba");

    // A Direct3D 11 target: libmpv 0.35's render API offers OpenGL and software alone, so it
    // refuses the device by its API name, without touching it, and the provider renders the
    // same frame in software.
    static unsigned char device[64], context[64], swap_chain[64];
    target_record d3d11;
    d3d11.kind = 2;
    d3d11.device = device;
    d3d11.context = context;
    d3d11.swap_chain = swap_chain;
    CHECK_MSG(provide(d3d11) == rows, "the Direct3D 11 target's frame, in software");
}

// ---------------------------------------------------------------------------------------------
// libmpv's own window, in a window of this program
// ---------------------------------------------------------------------------------------------

#ifdef _WIN32
// The options that have libmpv draw into a window through each output: as the package sets them
// in a frame of Windows ("package"), and each of its outputs alone.
std::vector<std::pair<std::string, std::string>> window_output(const std::string &name) {
    std::vector<std::pair<std::string, std::string>> o;
    if (name == "package")
        o = {{"vo", "gpu,direct3d"}};
    else if (name == "d3d11")
        o = {{"vo", "gpu"}, {"gpu-context", "d3d11"}};
    else if (name == "opengl")
        o = {{"vo", "gpu"}, {"gpu-context", "win"}};
    else if (name == "direct3d")
        o = {{"vo", "direct3d"}};
    if (!o.empty()) {
        o.push_back({"video-timing-offset", "0.050"});
        o.push_back({"dither", "auto"});
        o.push_back({"fbo-format", "auto"});
    }
    return o;
}

// A line of what the scenario is doing, for the test that reads it to show.
void say(const std::string &what) {
    std::printf("%s\n", what.c_str());
    std::fflush(stdout);
}

// The lines of libmpv's log that say which GPU context it tried and why an output failed.
std::vector<std::string> log_lines(const fs::path &log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
        if (line.find("][e][") != std::string::npos || line.find("][f][") != std::string::npos ||
            line.find("Initializing GPU context") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// libmpv draws into this program's window through "wid", with the output named by the
// scenario's argument. The display test that runs it (real_window_test.py) reads the screen; the
// lines between them: "ready X Y W H OUTPUT [CONTEXT]" once the picture plays; "hide" (the
// output off, as for a buffer no window shows) answered by "hidden"; "show" answered by "shown";
// "close", after which the player is closed, with no thread of it left behind, and the program
// ends. An output that does not play says "failed" after the lines of libmpv's log that say why.
void scenario_window(session &s) {
    lisp_host &h = s.h;
    auto output = window_output(s.extra);
    if (!CHECK_MSG(!output.empty(), "no output " + s.extra) || !s.load()) return;
    input_line(); // its thread starts before the count
    const int x = 40, y = 40, width = 320, height = 240;
    test_window *win = window_open(x, y, width, height);
    if (!CHECK(win != nullptr)) return;
    const std::string vo = output.front().second;
    output.push_back({"wid", window_id(win)});

    auto playing = [&](emacs_value p) {
        return eventually([&] {
            h.elements(s.prim("poll-events", {p}));
            return s.get(p, "vo-configured", "bool") == h.t() &&
                   s.get_string(p, "current-vo") != "null";
        });
    };
    // A first player, before the count: the system's graphics start threads of their own once.
    {
        emacs_value first = s.player(output);
        s.command_ok(first, {"loadfile", testsrc});
        say(playing(first) ? "a first player played" : "a first player did not play");
        CHECK(s.prim("destroy", {first}) == h.t());
    }
    const int base = host_thread_count();

    fs::path log = s.dir / "mpv.log";
    auto options = output;
    options.push_back({"log-file", session::text(log)});
    emacs_value p = s.player(options);
    CHECK(s.command_ok(p, {"loadfile", testsrc}));
    if (!CHECK_MSG(playing(p), "no output of " + vo + " plays")) {
        for (const std::string &line : log_lines(log))
            say("  log: " + line);
        say("failed");
        CHECK(s.prim("destroy", {p}) == h.t());
        window_close(win);
        return;
    }
    // The GPU contexts libmpv tried, in order: the one that plays is the last.
    std::vector<std::string> contexts;
    for (const std::string &line : log_lines(log)) {
        std::size_t at = line.find("Initializing GPU context '");
        if (at != std::string::npos)
            contexts.push_back(line.substr(at + 26, line.find('\'', at + 26) - at - 26));
    }
    std::string current = s.get_string(p, "current-vo");
    if (current == "gpu" && CHECK(!contexts.empty())) current += " " + contexts.back();
    if (s.extra == "package")
        CHECK_MSG(!contexts.empty() && contexts.front() == "d3d11",
                  "the GPU output tries Direct3D 11 first");
    // libmpv's own window, a child of this one, fills it.
    auto child_is = [&](int w, int hh) {
        return eventually([&] {
            window_size c = window_mpv_child(win);
            return c.width == w && c.height == hh;
        });
    };
    CHECK_MSG(child_is(width, height), "libmpv's window fills this one");
    say("ready " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
        std::to_string(height) + " " + current);

    bool open = true;
    eventually(
        [&] {
            h.elements(s.prim("poll-events", {p}));
            std::string line = input_line();
            if (line == "hide") {
                CHECK(s.prim("set-property", {p, s.str("vo"), s.str("null")}) == h.t());
                CHECK(eventually([&] { return s.get_string(p, "current-vo") == "null"; }));
                CHECK_MSG(child_is(0, 0), "libmpv's window has gone");
                say("hidden");
            } else if (line == "show") {
                CHECK(s.prim("set-property", {p, s.str("vo"), s.str(vo)}) == h.t());
                CHECK(playing(p));
                CHECK_MSG(s.get_string(p, "current-vo") == current.substr(0, current.find(' ')),
                          s.get_string(p, "current-vo"));
                CHECK_MSG(child_is(width, height), "libmpv's window is back");
                say("shown");
            } else if (line == "close" || line == "eof") {
                CHECK(s.prim("destroy", {p}) == h.t());
                CHECK_MSG(child_is(0, 0), "closed, libmpv's window has gone");
                open = false;
            }
            return !open;
        },
        120000);
    CHECK_MSG(!open, "no close came");
    if (open) s.prim("destroy", {p});
    threads_back_to(base);
    window_close(win);
    for (const std::string &line : log_lines(log))
        say("  log: " + line);
}

// Whether this Wine shows OpenGL in a child window at all: the display test compares.
void scenario_gl_probe(session &) {
    CHECK(gl_probe(40, 40, 320, 240) == 0);
}
#endif

// ---------------------------------------------------------------------------------------------

struct scenario {
    const char *name;
    void (*run)(session &);
};

const scenario scenarios[] = {
    {"load", scenario_load},         {"life", scenario_life},         {"control", scenario_control},
    {"codecs", scenario_codecs},     {"frames", scenario_frames},     {"utf8", scenario_utf8},
    {"provider", scenario_provider},
#ifdef _WIN32
    {"window", scenario_window},     {"gl-probe", scenario_gl_probe},
#endif
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: %s SCENARIO MODULE WORKDIR MEDIA [REFERENCE | OUTPUT]\n",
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
        s.dir = fs::absolute(fs::path(argv[3]) / chosen->name);
        s.media = fs::absolute(argv[4]);
        if (argc > 5) {
            s.extra = argv[5];
            s.reference = fs::absolute(argv[5]);
        }
        std::error_code ignored;
        fs::remove_all(s.dir, ignored);
        fs::create_directories(s.dir);
        fs::current_path(s.dir);

        chosen->run(s);
        s.h.collect_all();
        if (std::string sig = s.h.take_signal(); !sig.empty())
            check(false, "no exit left pending", __LINE__, sig);
        for (const std::string &f : s.h.faults())
            check(false, "environment misuse", __LINE__, f);
        result = g_failures == 0 ? 0 : 1;
    }
    std::printf("%s: %d checks, %d failed\n", chosen->name, g_checks, g_failures);
    return result;
}
