// The player record: its references and what it releases, its pixel buffers, and resolving a
// player argument.
#include "player.h"

#include "../mpvlib/mpvlib.h"

#include <cstdlib>
#include <new>

pending_bind g_pending_binds[trel_pending_slots];
trel_static_lock g_pending_mu;

unsigned char *trel_frame_buffer_alloc(std::uint64_t size) {
    return static_cast<unsigned char *>(
        ::operator new(static_cast<std::size_t>(size), std::align_val_t(64), std::nothrow));
}

void trel_frame_buffer_free(unsigned char *block) {
    if (block) ::operator delete(block, std::align_val_t(64));
}

trel_mpv_player *trel_mpv_player_new(mpv_handle *core) {
    // Value-initialised: every field zero, and the atomics constructed as objects, which a
    // zero-filled block alone does not make them.
    auto *p = new (std::nothrow) trel_mpv_player();
    if (!p) return nullptr;
    p->mpv = core;
    p->mpv_refs.store(1);
    p->refs.store(1);
    return p;
}

void trel_mpv_drop_mpv_ref(trel_mpv_player *p) {
    if (!p) return;
    if (p->mpv_refs.fetch_sub(1) - 1 != 0) return;
    if (p->render_ctx) {
        g_mpv.mpv_render_context_free(p->render_ctx);
        p->render_ctx = nullptr;
    }
    if (p->mpv) {
        g_mpv.mpv_terminate_destroy(p->mpv);
        p->mpv = nullptr;
    }
    // Every thread that could poke the wake-up pipe has stopped by now.
    trel_channel_close(p->wakeups.notify_fd.exchange(0) - 1);
    trel_frame_buffer_free(p->frame_buf);
    p->frame_buf = nullptr;
    p->frame_cap = 0;
    std::free(p->out_buf);
    p->out_buf = nullptr;
    p->out_cap = 0;
}

void trel_mpv_drop_ref(trel_mpv_player *p) {
    if (!p || p->refs.fetch_sub(1) - 1 != 0) return;
    // The lock of a worker that outlived teardown's wait, or of a start whose thread could not be
    // made, stays initialised until now.
    if (p->pipeline.lock_live) {
        trel_cond_destroy(&p->pipeline.wake);
        trel_mutex_destroy(&p->pipeline.lock);
        p->pipeline.lock_live = 0;
    }
    delete p;
}

trel_mpv_player *trel_mpv_player_arg(emacs_env *env, emacs_value v) {
    void *ptr = env->get_user_ptr(env, v);
    if (!ptr) return nullptr;
    // Another module's user pointer is not a player, whatever its bytes look like.
    if (env->get_user_finalizer(env, v) != trel_mpv_finalize) return nullptr;
    return static_cast<trel_mpv_player *>(ptr);
}

trel_mpv_player *trel_mpv_usable_player(emacs_env *env, emacs_value v, bool need_render) {
    trel_mpv_player *p = trel_mpv_player_arg(env, v);
    if (!p || p->closed.load() != 0 || !p->mpv) return nullptr;
    if (need_render && !p->render_ctx) return nullptr;
    return p;
}
