// Wake-ups through a pipe process that Emacs watches.
#include "notify.h"

#include "../mpvlib/mpvlib.h"
#include "../platform/platform.h"
#include "../player/player.h"

#include <cstdlib>
#include <vector>

namespace {

void on_mpv_wakeup(void *ctx) {
    trel_notify_events(static_cast<trel_mpv_player *>(ctx));
}

void poke(trel_mpv_player *p, std::atomic<std::int32_t> &outstanding, char byte) {
    int fd = p->wakeups.notify_fd.load() - 1;
    if (fd < 0 || outstanding.exchange(1) != 0) return;
    // A byte that could not be written (the reader is gone) stays "outstanding": nothing is
    // reading, and nothing is retried.
    trel_channel_poke(fd, byte);
}

} // namespace

bool trel_notify_wire(trel_mpv_player *p, int fd, char *const *observe, int count) {
    // A descriptor that cannot be taken over may not be ours to close.
    if (trel_channel_adopt(fd) < 0) return false;
    if (p->wakeups.notify_fd.load() != 0) {
        trel_channel_close(fd);
        return false;
    }
    // The first byte, for whatever came before the wiring, also shows that the descriptor can
    // be written from here.
    if (!trel_channel_poke(fd, 'e')) {
        trel_channel_close(fd);
        return false;
    }
    p->wakeups.frame_poked.store(0);
    p->wakeups.events_poked.store(0);
    p->wakeups.notify_fd.store(fd + 1);
    if (g_mpv_optional.mpv_observe_property)
        for (int i = 0; i < count; ++i)
            if (observe[i])
                g_mpv_optional.mpv_observe_property(p->mpv, 0, observe[i], MPV_FORMAT_NONE);
    if (g_mpv_optional.mpv_set_wakeup_callback)
        g_mpv_optional.mpv_set_wakeup_callback(p->mpv, on_mpv_wakeup, p);
    return true;
}

bool trel_notify_events_wake() {
    return g_mpv_optional.mpv_set_wakeup_callback != nullptr;
}

void trel_notify_frame(trel_mpv_player *p) {
    poke(p, p->wakeups.frame_poked, 'f');
}

void trel_notify_events(trel_mpv_player *p) {
    poke(p, p->wakeups.events_poked, 'e');
}

void trel_notify_arm_frame(trel_mpv_player *p) {
    p->wakeups.frame_poked.store(0);
}

void trel_notify_arm_events(trel_mpv_player *p) {
    p->wakeups.events_poked.store(0);
}

void trel_notify_stop(trel_mpv_player *p) {
    // libmpv calls the callback under its own lock, so none runs once this returns.
    if (p->mpv && p->wakeups.notify_fd.load() != 0 && g_mpv_optional.mpv_set_wakeup_callback)
        g_mpv_optional.mpv_set_wakeup_callback(p->mpv, nullptr, nullptr);
}

emacs_value f_notify(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *) noexcept {
    trel_lisp l{env};
    trel_mpv_player *p = trel_mpv_usable_player(env, args[0], false);
    // open_channel came with Emacs 28's environment.
    if (!p || env->size < static_cast<ptrdiff_t>(sizeof(emacs_env_28))) return l.nil();
    // The names are read before the channel is opened: anything but a proper list of strings
    // (a string alone, a dotted or circular list, a list holding another value) answers nil and
    // wires nothing, so the player can still be wired once it is right.
    emacs_value list = trel_arg(l, nargs, args, 2);
    if (!l.non_nil(l.call("proper-list-p", {list}))) return l.nil();
    std::vector<trel_owned_str> names;
    std::vector<char *> observe;
    emacs_value car = l.sym("car"), cdr = l.sym("cdr");
    for (; l.non_nil(list); list = l.call(cdr, {list})) {
        emacs_value name = l.call(car, {list});
        if (!l.non_nil(l.call("stringp", {name}))) return l.nil();
        names.push_back(trel_own_lisp_string(env, name));
        // A name holding a NUL byte cannot be passed on whole.
        if (!names.back().get()) return l.nil();
        observe.push_back(names.back().get());
    }
    int fd = env->open_channel(env, args[1]);
    if (fd < 0) return l.nil();
    if (!trel_notify_wire(p, fd, observe.data(), static_cast<int>(observe.size()))) return l.nil();
    return trel_notify_events_wake() ? l.t() : l.sym("frames");
}
