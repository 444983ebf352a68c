// Player creation: the core with its fixed options, the create primitives, and the bind tokens
// through which a graphics-host provider claims a waiting player.
#include "lifecycle.h"

#include "../mpvlib/mpvlib.h"
#include "../platform/platform.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::uint64_t g_next_bind_token = 1;

namespace {

// A silent, embedded frame source: no window, terminal, configuration files, key bindings or
// on-screen controls, and a core that stays alive while idle and at the end of a file.
const trel_core_option fixed_options[] = {
    {"vo", "libmpv"},
    {"hwdec", nullptr},
    {"video-timing-offset", "0"},
    {"scale", "bilinear"},
    {"dscale", "bilinear"},
    {"cscale", "bilinear"},
    {"dither", "no"},
    {"fbo-format", "rgba8"},
    {"correct-downscaling", "no"},
    {"linear-downscaling", "no"},
    {"sigmoid-upscaling", "no"},
    {"idle", "yes"},
    {"keep-open", "yes"},
    {"osc", "no"},
    {"osd-level", "0"},
    {"terminal", "no"},
    {"config", "no"},
    {"input-default-bindings", "no"},
    {"input-vo-keyboard", "no"},
    {"sub-auto", "fuzzy"},
    {"ytdl", "yes"},
    {"audio-client-name", "TREL Video Player"},
};

// The number of distinct cells in the chain of cdrs from list: its length for a proper or an
// improper list, and for a circular one the cells before the cycle plus the cycle's own. Brent's
// cycle search finds the cycle's length, and two walkers that far apart then meet at its start.
std::int64_t distinct_cells(trel_lisp l, emacs_value list, emacs_value consp, emacs_value cdr) {
    auto is_cons = [&](emacs_value v) { return l.non_nil(l.call(consp, {v})); };
    if (!is_cons(list)) return 0;
    emacs_value tortoise = list, hare = l.call(cdr, {list});
    std::int64_t power = 1, cycle = 1, cells = 1;
    for (;;) {
        if (!is_cons(hare)) return cells;
        if (l.eq(tortoise, hare)) break;
        if (power == cycle) {
            tortoise = hare;
            power *= 2;
            cycle = 0;
        }
        hare = l.call(cdr, {hare});
        ++cycle;
        ++cells;
    }
    emacs_value a = list, b = list;
    for (std::int64_t i = 0; i < cycle; ++i)
        b = l.call(cdr, {b});
    std::int64_t before = 0;
    while (!l.eq(a, b)) {
        a = l.call(cdr, {a});
        b = l.call(cdr, {b});
        ++before;
    }
    return before + cycle;
}

// Sets each (NAME . VALUE) pair of the list; entries that are not pairs of strings set nothing.
// The walk ends at the first cell that is not a cons and, in a circular list, once every cell has
// been seen: a cycle ends it where an improper tail would.
void apply_lisp_options(emacs_env *env, mpv_handle *core, emacs_value list) {
    emacs_value car = env->intern(env, "car");
    emacs_value cdr = env->intern(env, "cdr");
    emacs_value consp = env->intern(env, "consp");
    trel_lisp l{env};
    std::int64_t cells = distinct_cells(l, list, consp, cdr);
    for (std::int64_t i = 0; i < cells; ++i) {
        emacs_value entry = l.call(car, {list});
        list = l.call(cdr, {list});
        if (!l.non_nil(l.call(consp, {entry}))) continue;
        trel_owned_str name = trel_own_lisp_string(env, l.call(car, {entry}));
        trel_owned_str value = trel_own_lisp_string(env, l.call(cdr, {entry}));
        if (name && value) g_mpv.mpv_set_option_string(core, name.get(), value.get());
    }
}

} // namespace

void trel_mpv_set_fixed_options(mpv_handle *core, const char *hwdec) {
    for (const trel_core_option &o : fixed_options)
        g_mpv.mpv_set_option_string(core, o.name, o.value ? o.value : hwdec);
}

mpv_handle *trel_mpv_init_handle(emacs_env *env, ptrdiff_t nargs, emacs_value *args,
                                 const char *hwdec) {
    // libmpv parses numbers with the C library and needs the "C" numeric locale.
    std::setlocale(LC_NUMERIC, "C");
    trel_display_errors_adopt();
    mpv_handle *core = g_mpv.mpv_create();
    if (!core) return nullptr;
    trel_mpv_set_fixed_options(core, hwdec);
    if (nargs > 0 && env->is_not_nil(env, args[0])) apply_lisp_options(env, core, args[0]);
    if (g_mpv.mpv_initialize(core) < 0) {
        g_mpv.mpv_terminate_destroy(core);
        return nullptr;
    }
    return core;
}

// The first steps of both create primitives: libmpv loaded, a core initialised with the fixed
// and the Lisp options, and a record that owns it. Null on any failure, with nothing left.
static trel_mpv_player *new_player(emacs_env *env, ptrdiff_t nargs, emacs_value *args,
                                   const char *hwdec) {
    if (!trel_mpv_ensure_loaded(nullptr)) return nullptr;
    mpv_handle *core = trel_mpv_init_handle(env, nargs, args, hwdec);
    if (!core) return nullptr;
    trel_mpv_player *p = trel_mpv_player_new(core);
    if (!p) g_mpv.mpv_terminate_destroy(core);
    return p;
}

emacs_value f_create(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = new_player(env, nargs, args, "auto-copy");
    if (!p) return l.nil();

    if (!trel_mpv_attach_sw_render(p)) {
        trel_mpv_teardown(p);
        trel_mpv_drop_ref(p);
        return l.nil();
    }
    return trel_mpv_player_to_lisp(env, p);
}

// Parks p in the first free slot under a fresh token; false when all slots are taken. On
// success the slot holds one core and one record reference.
static std::uint64_t park(trel_mpv_player *p) {
    std::uint64_t token = 0;
    trel_static_lock_acquire(&g_pending_mu);
    for (pending_bind &slot : g_pending_binds) {
        if (slot.token != 0) continue;
        token = g_next_bind_token ? g_next_bind_token : 1;
        g_next_bind_token = token + 1;
        p->mpv_refs.fetch_add(1);
        p->refs.fetch_add(1);
        p->bind_token = token;
        slot.token = token;
        slot.player = p;
        break;
    }
    trel_static_lock_release(&g_pending_mu);
    return token;
}

emacs_value f_create_ovix(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = new_player(env, nargs, args, "auto-safe");
    if (!p) return l.nil();

    std::uint64_t token = park(p);
    if (token == 0) {
        trel_mpv_teardown(p);
        trel_mpv_drop_ref(p);
        return l.nil();
    }
    char digits[32];
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(token));
    emacs_value ptr = trel_mpv_player_to_lisp(env, p);
    if (!ptr) return nullptr; // torn down, which also emptied its slot
    emacs_value text = trel_make_str(env, digits);
    emacs_value pair = text ? l.cons(ptr, text) : nullptr;
    if (!pair) {
        // The user pointer exists and its finalizer will give back the owner's record
        // reference; closing now empties the slot so that no one can claim a player that Lisp
        // never received.
        trel_mpv_teardown(p);
        return nullptr;
    }
    return pair;
}

trel_mpv_player *trel_mpv_claim(const char *token_text) {
    std::uint64_t token = std::strtoull(token_text, nullptr, 10);
    if (token == 0) return nullptr;
    trel_mpv_player *p = nullptr;
    bool closed = false;
    bool found = false;
    trel_static_lock_acquire(&g_pending_mu);
    for (pending_bind &slot : g_pending_binds) {
        if (slot.token != token) continue;
        found = true;
        p = slot.player;
        slot.token = 0;
        slot.player = nullptr;
        if (p) {
            p->bind_token = 0;
            closed = p->closed.load() != 0;
        }
        break;
    }
    trel_static_lock_release(&g_pending_mu);
    if (!found || !p) return nullptr;
    if (closed || !p->mpv) {
        trel_mpv_drop_mpv_ref(p);
        trel_mpv_drop_ref(p);
        return nullptr;
    }
    return p;
}
