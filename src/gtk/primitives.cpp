// Placing, hiding and releasing a player's GL widget, and its frame counts.
#include "gtk.h"

#include "view.h"

#include "../mpvlib/mpvlib.h"
#include "../player/player.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// One of the module's own error pairs, its text made from the literal.
template <std::size_t N> emacs_value error_pair(trel_lisp l, int code, const char (&text)[N]) {
    return l.cons(l.integer(code), l.env->make_string(l.env, text, N - 1));
}

emacs_value error_pair_text(trel_lisp l, int code, const char *text) {
    return l.cons(l.integer(code), trel_make_str(l.env, text));
}

// GTK belongs to Emacs's main thread; a Lisp thread of its own must not touch it.
bool on_main_thread(trel_lisp l) {
    if (!l.non_nil(l.call("boundp", {l.sym("main-thread")}))) return true;
    return l.eq(l.call("current-thread", {}), l.call("symbol-value", {l.sym("main-thread")}));
}

// The refusals that come before any toolkit object is touched: not the main thread, or no GTK
// in the process. Null when the primitive may go on.
emacs_value toolkit_refusal(trel_lisp l) {
    if (!on_main_thread(l)) return error_pair(l, MPV_ERROR_UNSUPPORTED, "not Emacs's main thread");
    if (!trel_gtk_load()) return error_pair(l, MPV_ERROR_UNSUPPORTED, "this Emacs has no GTK");
    trel_gtk_note_main_thread();
    return nullptr;
}

// The number a window-id string spells, decimal digits only; 0 for any other text.
std::uintptr_t parse_window_id(const char *text) {
    std::uintptr_t id = 0;
    if (!text[0]) return 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return 0;
        std::uintptr_t digit = static_cast<std::uintptr_t>(*c - '0');
        if (id > (UINTPTR_MAX - digit) / 10) return 0;
        id = id * 10 + digit;
    }
    return id;
}

// The toplevel GTK window that id names, found among GTK's own list: a number that is not the
// address of a live toplevel is never taken for one.
trel_gtk_widget *live_toplevel(std::uintptr_t id) {
    trel_gtk_widget *found = nullptr;
    trel_glist *list = g_gtk.gtk_window_list_toplevels();
    for (trel_glist *item = list; item; item = item->next)
        if (reinterpret_cast<std::uintptr_t>(item->data) == id)
            found = static_cast<trel_gtk_widget *>(item->data);
    g_gtk.g_list_free(list);
    return found;
}

// Emacs's drawing area in a frame's window: the widget of the type Emacs registers as
// "EmacsFixed", a GtkFixed that also holds its scroll bars and child frames.
trel_gtk_widget *emacs_area(trel_gtk_widget *widget, trel_gtype fixed_type, int depth) {
    if (g_gtk.g_type_check_instance_is_a(widget, fixed_type)) return widget;
    if (depth == 0 || !g_gtk.g_type_check_instance_is_a(widget, g_gtk.gtk_container_get_type()))
        return nullptr;
    trel_gtk_widget *found = nullptr;
    trel_glist *children = g_gtk.gtk_container_get_children(widget);
    for (trel_glist *item = children; item && !found; item = item->next)
        found = emacs_area(static_cast<trel_gtk_widget *>(item->data), fixed_type, depth - 1);
    g_gtk.g_list_free(children);
    return found;
}

trel_gtk_widget *emacs_area_of(trel_gtk_widget *toplevel) {
    trel_gtype fixed_type = g_gtk.g_type_from_name("EmacsFixed");
    // A type of that name that is no GtkFixed is not Emacs's.
    if (!fixed_type || !g_gtk.g_type_check_instance_is_a(toplevel, g_gtk.gtk_container_get_type()))
        return nullptr;
    trel_gtk_widget *area = emacs_area(toplevel, fixed_type, 6);
    return area && g_gtk.g_type_check_instance_is_a(area, g_gtk.gtk_fixed_get_type()) ? area
                                                                                      : nullptr;
}

enum class renderer { gl, software, automatic };

// The RENDERER argument: nil or `gl', `software', `auto'; false for anything else.
bool read_renderer(trel_lisp l, ptrdiff_t nargs, emacs_value *args, renderer *out) {
    *out = renderer::gl;
    if (nargs < 7 || !l.non_nil(args[6])) return true;
    if (l.eq(args[6], l.sym("gl"))) return true;
    if (l.eq(args[6], l.sym("software"))) {
        *out = renderer::software;
        return true;
    }
    if (l.eq(args[6], l.sym("auto"))) {
        *out = renderer::automatic;
        return true;
    }
    return false;
}

// Whether a widget made now paints frames of libmpv's software render: asked for, or, for
// `auto', where OpenGL itself renders on the processor or not at all.
bool software_for(renderer r) {
    if (r == renderer::automatic) return trel_gl_probe() != trel_gl_kind::hardware;
    return r == renderer::software;
}

// Reads an integer argument in [lo, hi]; false for another value or type.
bool read_in(trel_lisp l, emacs_value v, std::int64_t lo, std::int64_t hi, int *out) {
    std::int64_t n = 0;
    if (!l.read_int64(v, &n) || n < lo || n > hi) return false;
    *out = static_cast<int>(n);
    return true;
}

} // namespace

emacs_value f_gtk_place(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p || !l.non_nil(l.call("stringp", {args[1]}))) return l.nil();
    trel_owned_str id_text = trel_own_lisp_string(env, args[1]);
    int x = 0, y = 0, width = 0, height = 0;
    renderer asked = renderer::gl;
    if (!id_text || !read_in(l, args[2], 0, 32767, &x) || !read_in(l, args[3], 0, 32767, &y) ||
        !read_in(l, args[4], 1, 8192, &width) || !read_in(l, args[5], 1, 8192, &height) ||
        !read_renderer(l, nargs, args, &asked))
        return l.nil();
    if (emacs_value refusal = toolkit_refusal(l)) return refusal;

    if (std::strcmp(id_text.get(), "0") == 0)
        return error_pair(l, MPV_ERROR_INVALID_PARAMETER,
                          "a child frame has no GTK window of its own");
    trel_gtk_widget *toplevel = nullptr;
    if (std::uintptr_t id = parse_window_id(id_text.get())) toplevel = live_toplevel(id);
    if (!toplevel)
        return error_pair(l, MPV_ERROR_INVALID_PARAMETER,
                          "WINDOW-ID names no live GTK window of this Emacs");
    trel_gtk_widget *fixed = emacs_area_of(toplevel);
    if (!fixed)
        return error_pair(l, MPV_ERROR_INVALID_PARAMETER, "that GTK window holds no Emacs frame");
    if (!g_gtk.gtk_widget_get_realized(fixed))
        return error_pair(l, MPV_ERROR_INVALID_PARAMETER, "that frame has not been shown yet");

    trel_gtk_view *view = trel_gtk_view_of(p);
    bool fresh = !view;
    if (fresh) {
        // The ring's worker owns the software render context, and a player made for a
        // graphics host has none of its own to give up.
        if (p->async_running.load())
            return error_pair(l, MPV_ERROR_INVALID_PARAMETER,
                              "the player's background pipeline runs");
        if (!p->render_ctx)
            return error_pair(l, MPV_ERROR_INVALID_PARAMETER,
                              "the player has no render context of its own");
        view = trel_gtk_view_attach(p);
        if (!view) return error_pair(l, MPV_ERROR_NOMEM, "out of memory");
    }
    // Another frame has another GL context: the widget there gets a new render context. A
    // renderer named that is not the widget's has a new widget made too; `auto' keeps it.
    if (view->area &&
        (g_gtk.gtk_widget_get_parent(view->area) != fixed ||
         (asked != renderer::automatic && view->software != (asked == renderer::software))))
        trel_gtk_view_drop_widget(view);
    if (!view->area) {
        bool software = software_for(asked);
        if (!trel_gtk_view_put(view, toplevel, fixed, x, y, width, height, software)) {
            char why[sizeof view->gl_error + 32];
            std::snprintf(why, sizeof why, "no %s picture: %s", software ? "software" : "OpenGL",
                          view->gl_error);
            if (fresh) trel_gtk_view_detach(p);
            return error_pair_text(l, MPV_ERROR_UNSUPPORTED, why);
        }
        g_gtk.gtk_widget_show(view->area);
    } else {
        // Shown first: a size asked for while the widget is hidden is not laid out when it is
        // shown again. Nothing is drawn before the main loop runs.
        g_gtk.gtk_widget_show(view->area);
        g_gtk.gtk_fixed_move(fixed, view->area, x, y);
        g_gtk.gtk_widget_set_size_request(view->area, width, height);
    }
    return l.t();
}

emacs_value f_gtk_hide(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    trel_gtk_view *view = p ? trel_gtk_view_of(p) : nullptr;
    if (!view) return l.nil();
    if (emacs_value refusal = toolkit_refusal(l)) return refusal;
    if (!view->area) return l.nil();
    trel_gtk_view_hide(view);
    return l.t();
}

emacs_value f_gtk_release(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p || !trel_gtk_view_of(p)) return l.nil();
    if (emacs_value refusal = toolkit_refusal(l)) return refusal;
    if (!trel_gtk_view_detach(p))
        return error_pair(l, MPV_ERROR_UNSUPPORTED, "libmpv refused a software render context");
    return l.t();
}

emacs_value f_gtk_stats(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    trel_gtk_view *view = p ? trel_gtk_view_of(p) : nullptr;
    if (!view) return l.nil();
    auto count = [&](const char *property) {
        std::int64_t n = 0;
        if (g_mpv.mpv_get_property(p->mpv, property, MPV_FORMAT_INT64, &n) < 0) return l.nil();
        return l.integer(n);
    };
    auto whole = [&](std::uint64_t n) { return l.integer(static_cast<std::int64_t>(n)); };
    bool shown = view->area && g_gtk.gtk_widget_get_mapped(view->area);
    return l.call("list",
                  {l.sym(":frames"), whole(view->frames), l.sym(":redraws"), whole(view->redraws),
                   l.sym(":skipped"), whole(view->skipped), l.sym(":dropped"),
                   count("frame-drop-count"), l.sym(":decoder-dropped"),
                   count("decoder-frame-drop-count"), l.sym(":shown"), l.boolean(shown),
                   l.sym(":context"), l.boolean(view->gl != nullptr || view->sw != nullptr),
                   l.sym(":renderer"), l.sym(view->software ? "software" : "gl"), l.sym(":size"),
                   view->area ? l.cons(l.integer(g_gtk.gtk_widget_get_allocated_width(view->area)),
                                       l.integer(g_gtk.gtk_widget_get_allocated_height(view->area)))
                              : l.nil()});
}
