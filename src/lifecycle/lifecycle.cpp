// The player's life above the record: the update callback that feeds the pipeline and the
// wake-ups, the one-shot teardown, the finalizer, handing a player to Lisp, and destroy.
#include "lifecycle.h"

#include "../async/async.h"
#include "../mpvlib/mpvlib.h"
#include "../platform/platform.h"
#include "../notify/notify.h"

void trel_mpv_on_render_update(void *ctx) {
    auto *p = static_cast<trel_mpv_player *>(ctx);
    if (!p) return;
    p->update_pending.store(1);
    if (p->async_running.load())
        trel_mpv_async_mark_dirty(p);
    else
        trel_notify_frame(p); // the worker tells of its own frames once they are written
}

bool trel_mpv_attach_sw_render(trel_mpv_player *p) {
    char sw[] = "sw";
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, sw},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (g_mpv.mpv_render_context_create(&p->render_ctx, p->mpv, params) < 0) {
        p->render_ctx = nullptr;
        return false;
    }
    g_mpv.mpv_render_context_set_update_callback(p->render_ctx, trel_mpv_on_render_update, p);
    return true;
}

void trel_mpv_detach_sw_render(trel_mpv_player *p) {
    if (!p->render_ctx) return;
    g_mpv.mpv_render_context_set_update_callback(p->render_ctx, nullptr, nullptr);
    g_mpv.mpv_render_context_free(p->render_ctx);
    p->render_ctx = nullptr;
    p->update_pending.store(0);
}

// Takes a closed player out of the pending table, if it still waits there, and gives back the
// slot's references once the lock is released.
static void remove_pending(trel_mpv_player *p) {
    bool removed = false;
    trel_static_lock_acquire(&g_pending_mu);
    if (p->bind_token != 0) {
        for (pending_bind &slot : g_pending_binds) {
            if (slot.token == p->bind_token && slot.player == p) {
                slot.token = 0;
                slot.player = nullptr;
                p->bind_token = 0;
                removed = true;
                break;
            }
        }
    }
    trel_static_lock_release(&g_pending_mu);
    if (removed) {
        trel_mpv_drop_mpv_ref(p);
        trel_mpv_drop_ref(p);
    }
}

void trel_mpv_teardown(trel_mpv_player *p) {
    if (!p) return;
    if (p->closed.exchange(1) != 0) return;
    // A display's render context must go while the core lives, and the display alone knows
    // how to reach it.
    if (p->display_release) p->display_release(p);
    // The callback takes the worker's lock while a pipeline runs, so it is detached before the
    // pipeline stops; libmpv does not call it again once this returns.
    if (p->render_ctx)
        g_mpv.mpv_render_context_set_update_callback(p->render_ctx, nullptr, nullptr);
    trel_notify_stop(p);
    if (p->async_running.exchange(0) != 0) trel_mpv_async_stop(p);
    remove_pending(p);
    trel_mpv_drop_mpv_ref(p);
}

// Whether p still waits in the pending table for a provider to claim it.
static bool waiting(trel_mpv_player *p) {
    trel_static_lock_acquire(&g_pending_mu);
    bool in_table = p->bind_token != 0;
    trel_static_lock_release(&g_pending_mu);
    return in_table;
}

void trel_mpv_finalize(void *ptr) noexcept {
    auto *p = static_cast<trel_mpv_player *>(ptr);
    if (!p) return;
    // A waiting player stays open when Lisp lets go of it: the table's references keep it for
    // the host, which may still claim it by its token. Only the owner's references go. A claim
    // that comes at the same time takes the table's pair, which the owner's never was.
    if (p->closed.load() == 0 && waiting(p)) {
        trel_mpv_drop_mpv_ref(p);
        trel_mpv_drop_ref(p);
        return;
    }
    trel_mpv_teardown(p);
    trel_mpv_drop_ref(p);
}

emacs_value trel_mpv_player_to_lisp(emacs_env *env, trel_mpv_player *p) {
    // With a type error pending from the option list, every environment call answers null:
    // then no Lisp value holds the player and nothing would ever finalize it.
    emacs_value v = env->make_user_ptr(env, trel_mpv_finalize, p);
    if (v) return v;
    trel_mpv_teardown(p);
    trel_mpv_drop_ref(p);
    return nullptr;
}

emacs_value f_destroy(emacs_env *env, ptrdiff_t, emacs_value *args, void *) noexcept {
    trel_mpv_teardown(trel_mpv_player_arg(env, args[0]));
    return env->intern(env, "t");
}
