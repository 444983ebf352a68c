// Event polling and frame readiness. The module never calls into Lisp on its own: Lisp polls.
#include "control.h"

#include "../mpvlib/mpvlib.h"
#include "../notify/notify.h"
#include "../player/player.h"

namespace {

const char *event_name(std::int32_t id) {
    switch (id) {
    case MPV_EVENT_SHUTDOWN:
        return "shutdown";
    case MPV_EVENT_START_FILE:
        return "start-file";
    case MPV_EVENT_END_FILE:
        return "end-file";
    case MPV_EVENT_FILE_LOADED:
        return "file-loaded";
    case MPV_EVENT_VIDEO_RECONFIG:
        return "video-reconfig";
    case MPV_EVENT_SEEK:
        return "seek";
    case MPV_EVENT_PLAYBACK_RESTART:
        return "playback-restart";
    default:
        return nullptr;
    }
}

const char *reason_name(const mpv_event_end_file *end) {
    if (!end) return "other";
    switch (static_cast<std::uint32_t>(trel_mpv_enum_value(end->reason))) {
    case MPV_END_FILE_REASON_EOF:
        return "eof";
    case MPV_END_FILE_REASON_STOP:
        return "stop";
    case MPV_END_FILE_REASON_QUIT:
        return "quit";
    case MPV_END_FILE_REASON_ERROR:
        return "error";
    case MPV_END_FILE_REASON_REDIRECT:
        return "redirect";
    default:
        return "other";
    }
}

// The event's property list, or nil for an event Lisp is not told about.
emacs_value event_item(trel_lisp l, const mpv_event *event) {
    std::int32_t id = trel_mpv_enum_value(event->event_id);
    const char *name = event_name(id);
    if (!name) return l.nil();
    if (id != MPV_EVENT_END_FILE) return l.call("list", {l.sym(":event"), l.sym(name)});
    auto *end = static_cast<const mpv_event_end_file *>(event->data);
    emacs_value error = l.nil();
    if (end && trel_mpv_enum_value(end->reason) == MPV_END_FILE_REASON_ERROR && end->error < 0)
        error = trel_make_str(l.env, g_mpv.mpv_error_string(end->error));
    return l.call("list", {l.sym(":event"), l.sym(name), l.sym(":reason"), l.sym(reason_name(end)),
                           l.sym(":error"), error});
}

} // namespace

emacs_value f_poll_events(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    if (!p) return l.nil();
    emacs_value items = l.nil();
    trel_notify_arm_events(p);
    // Bounded, so that a busy core cannot hold the Lisp thread; the rest waits for the next call.
    int pass = 0;
    for (; pass < 128; ++pass) {
        mpv_event *event = g_mpv.mpv_wait_event(p->mpv, 0.0);
        if (!event || trel_mpv_enum_value(event->event_id) == MPV_EVENT_NONE) break;
        emacs_value item = event_item(l, event);
        if (l.non_nil(item)) items = l.cons(item, items);
    }
    // Events left in the queue wake Lisp again, as new ones would.
    if (pass == 128) trel_notify_events(p);
    return l.call("nreverse", {items});
}

emacs_value f_frame_ready_p(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], true);
    // While a background pipeline runs, its worker alone talks to the render context, and it
    // reads frames through its own flag.
    if (!p || p->async_running.load()) return l.nil();
    trel_notify_arm_frame(p);
    if (p->update_pending.exchange(0) == 0) return l.nil();
    return l.boolean(g_mpv.mpv_render_context_update(p->render_ctx) & MPV_RENDER_UPDATE_FRAME);
}
