// The graphics-host provider: the records exchanged with the ovix host, the provider type
// "trel-mpv" that renders a waiting player's video into a Direct3D 11 swap chain or into a
// software buffer that the host presents, and its registration.
//
// Threading: the host calls create, render, grab_rgba and destroy for one provider one at a time
// on its own thread; libmpv calls the update callback on its threads, which only reads fields
// render never writes and forwards to the host's notify_update.
#pragma once

#include "../lisp/lisp.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct trel_mpv_player;
struct mpv_render_context;

// Handed over by Lisp as a user pointer; bytes 16 to 87 are not read.
struct ovix_api {
    std::uint32_t version; // must be 3
    std::uint32_t size;    // must be at least 88
    bool (*register_provider)(const struct ovix_provider_vtable *vtable);
};

struct ovix_target {
    std::uint32_t kind; // 0 refused, 2 Direct3D 11, any other value software
    unsigned char unread[20];
    void *device;     // ID3D11Device
    void *context;    // ID3D11DeviceContext
    void *swap_chain; // IDXGISwapChain
};

struct ovix_scale_info {
    unsigned char unread[40];
    double scale;
    unsigned char rest[16];
};

struct ovix_host_ops {
    void *unread0[2];
    void (*notify_update)(void *host_ctx);
    void (*request_redraw)(void *host_ctx);
    void *unread32;
    void (*present_pixels)(void *host_ctx, const void *pixels, std::int32_t width,
                           std::int32_t height, std::int32_t stride, std::int32_t one);
    void *unread48[4];
    void (*query_scale)(void *host_ctx, ovix_scale_info *info);
};

struct ovix_provider_vtable {
    std::uint64_t version;
    const char *name;
    void *(*create)(void *host_ctx, const ovix_host_ops *host_ops, const ovix_target *target,
                    const char *token);
    void *unused24;
    bool (*render)(void *provider, std::int32_t width, std::int32_t height, bool visible);
    std::int32_t (*grab_rgba)(void *provider, std::int32_t width, std::int32_t height,
                              void *destination);
    void *unused48;
    void (*destroy)(void *provider);
    void *unused64;
    void *unused72;
};

static_assert(offsetof(ovix_api, version) == 0 && offsetof(ovix_api, size) == 4 &&
                  offsetof(ovix_api, register_provider) == 8,
              "ovix_api layout");
static_assert(offsetof(ovix_target, kind) == 0 && offsetof(ovix_target, device) == 24 &&
                  offsetof(ovix_target, context) == 32 && offsetof(ovix_target, swap_chain) == 40,
              "ovix_target layout");
static_assert(sizeof(ovix_scale_info) == 64 && offsetof(ovix_scale_info, scale) == 40,
              "ovix_scale_info layout");
static_assert(offsetof(ovix_host_ops, notify_update) == 16 &&
                  offsetof(ovix_host_ops, request_redraw) == 24 &&
                  offsetof(ovix_host_ops, present_pixels) == 40 &&
                  offsetof(ovix_host_ops, query_scale) == 80,
              "ovix_host_ops layout");
static_assert(sizeof(ovix_provider_vtable) == 80 && offsetof(ovix_provider_vtable, name) == 8 &&
                  offsetof(ovix_provider_vtable, create) == 16 &&
                  offsetof(ovix_provider_vtable, render) == 32 &&
                  offsetof(ovix_provider_vtable, grab_rgba) == 40 &&
                  offsetof(ovix_provider_vtable, destroy) == 56,
              "ovix_provider_vtable layout");

struct trel_mpv_provider {
    trel_mpv_player *player;
    mpv_render_context *render_ctx;
    void *device;
    void *context;
    void *swap_chain;
    bool use_d3d11;
    void *host_ctx;
    const ovix_host_ops *host_ops;
    unsigned char *sw_mem;
    unsigned char *sw_buf; // sw_mem rounded up to 64
    std::uint64_t sw_cap;
    std::int32_t last_w, last_h;
    bool has_last;
    std::atomic<std::int32_t> active; // read by the update callback on libmpv threads
};

void *trel_mpv_provider_create(void *host_ctx, const ovix_host_ops *host_ops,
                               const ovix_target *target, const char *token);
void trel_mpv_provider_on_update(void *provider);
bool trel_mpv_provider_render(void *provider, std::int32_t width, std::int32_t height,
                              bool visible);
std::int32_t trel_mpv_provider_grab_rgba(void *provider, std::int32_t width, std::int32_t height,
                                         void *destination);
void trel_mpv_provider_destroy(void *provider);

extern const ovix_provider_vtable g_trel_mpv_vtable;

emacs_value f_register_ovix(emacs_env *, ptrdiff_t, emacs_value *, void *) noexcept;
