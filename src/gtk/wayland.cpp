// The software picture as a Wayland subsurface: its objects, its buffers, and the requests of the
// core protocol that show them.
#include "wayland.h"

#include "../platform/platform.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

struct wl_proxy;
struct wl_display;
struct wl_event_queue;
struct wl_interface; // opaque but for its first field, the interface's name

using listener_fn = void (*)();

// What the picture takes from libwayland-client, and from GDK's Wayland backend.
struct wl_api {
    wl_proxy *(*marshal_flags)(wl_proxy *proxy, std::uint32_t opcode, const wl_interface *iface,
                               std::uint32_t version, std::uint32_t flags, ...);
    int (*add_listener)(wl_proxy *proxy, listener_fn *implementation, void *data);
    void (*proxy_destroy)(wl_proxy *proxy);
    void *(*create_wrapper)(void *proxy);
    void (*wrapper_destroy)(void *wrapper);
    void (*set_queue)(wl_proxy *proxy, wl_event_queue *queue);
    std::uint32_t (*get_version)(wl_proxy *proxy);
    wl_event_queue *(*create_queue)(wl_display *display);
    void (*queue_destroy)(wl_event_queue *queue);
    int (*roundtrip_queue)(wl_display *display, wl_event_queue *queue);
    int (*dispatch_queue_pending)(wl_display *display, wl_event_queue *queue);
    int (*prepare_read_queue)(wl_display *display, wl_event_queue *queue);
    int (*read_events)(wl_display *display);
    void (*cancel_read)(wl_display *display);
    int (*get_fd)(wl_display *display);
    int (*flush)(wl_display *display);
    const wl_interface *registry;
    const wl_interface *subcompositor;
    const wl_interface *subsurface;
    const wl_interface *shm;
    const wl_interface *shm_pool;
    const wl_interface *buffer;
    const wl_interface *surface;
    const wl_interface *region;
    void *(*gdk_window_get_display)(trel_gdk_window *window);
    trel_gtype (*gdk_wayland_display_get_type)();
    wl_display *(*gdk_display_wl_display)(void *display);
    wl_proxy *(*gdk_display_wl_compositor)(void *display);
    wl_proxy *(*gdk_window_wl_surface)(trel_gdk_window *window);
};

template <typename F> bool take(const char *name, F &slot) {
    slot = reinterpret_cast<F>(trel_process_symbol(nullptr, name));
    return slot != nullptr;
}

bool load(wl_api *api) {
    return take("wl_proxy_marshal_flags", api->marshal_flags) &&
           take("wl_proxy_add_listener", api->add_listener) &&
           take("wl_proxy_destroy", api->proxy_destroy) &&
           take("wl_proxy_create_wrapper", api->create_wrapper) &&
           take("wl_proxy_wrapper_destroy", api->wrapper_destroy) &&
           take("wl_proxy_set_queue", api->set_queue) &&
           take("wl_proxy_get_version", api->get_version) &&
           take("wl_display_create_queue", api->create_queue) &&
           take("wl_event_queue_destroy", api->queue_destroy) &&
           take("wl_display_roundtrip_queue", api->roundtrip_queue) &&
           take("wl_display_dispatch_queue_pending", api->dispatch_queue_pending) &&
           take("wl_display_prepare_read_queue", api->prepare_read_queue) &&
           take("wl_display_read_events", api->read_events) &&
           take("wl_display_cancel_read", api->cancel_read) &&
           take("wl_display_get_fd", api->get_fd) && take("wl_display_flush", api->flush) &&
           take("wl_registry_interface", api->registry) &&
           take("wl_subcompositor_interface", api->subcompositor) &&
           take("wl_subsurface_interface", api->subsurface) && take("wl_shm_interface", api->shm) &&
           take("wl_shm_pool_interface", api->shm_pool) &&
           take("wl_buffer_interface", api->buffer) && take("wl_surface_interface", api->surface) &&
           take("wl_region_interface", api->region) &&
           take("gdk_window_get_display", api->gdk_window_get_display) &&
           take("gdk_wayland_display_get_type", api->gdk_wayland_display_get_type) &&
           take("gdk_wayland_display_get_wl_display", api->gdk_display_wl_display) &&
           take("gdk_wayland_display_get_wl_compositor", api->gdk_display_wl_compositor) &&
           take("gdk_wayland_window_get_wl_surface", api->gdk_window_wl_surface);
}

// The core protocol's requests, by opcode.
constexpr std::uint32_t display_get_registry = 1;
constexpr std::uint32_t registry_bind = 0;
constexpr std::uint32_t compositor_create_surface = 0;
constexpr std::uint32_t compositor_create_region = 1;
constexpr std::uint32_t subcompositor_destroy = 0;
constexpr std::uint32_t subcompositor_get_subsurface = 1;
constexpr std::uint32_t subsurface_destroy = 0;
constexpr std::uint32_t subsurface_set_position = 1;
constexpr std::uint32_t subsurface_set_desync = 5;
constexpr std::uint32_t surface_destroy = 0;
constexpr std::uint32_t surface_attach = 1;
constexpr std::uint32_t surface_damage = 2;
constexpr std::uint32_t surface_set_opaque_region = 4;
constexpr std::uint32_t surface_set_input_region = 5;
constexpr std::uint32_t surface_commit = 6;
constexpr std::uint32_t surface_set_buffer_scale = 8;
constexpr std::uint32_t region_destroy = 0;
constexpr std::uint32_t region_add = 1;
constexpr std::uint32_t shm_create_pool = 0;
constexpr std::uint32_t shm_pool_create_buffer = 0;
constexpr std::uint32_t shm_pool_destroy = 1;
constexpr std::uint32_t buffer_destroy = 0;
constexpr std::uint32_t marshal_flag_destroy = 1;
// With every alpha byte 255, as libmpv's "bgra" has them. Weston 10's pixman renderer shows
// XRGB8888 buffers black (mpv's own --vo=wlshm included): it takes the unused byte, which
// libmpv's "bgr0" leaves 0, for alpha.
constexpr std::uint32_t shm_format_argb8888 = 0;

// Three buffers: one the compositor shows, one it may still read, one to draw into; a fourth
// where it holds on to them longer.
constexpr int slot_count = 4;

// How long the worker waits for the compositor to give a buffer back before it passes a frame
// over: under a frame's time at 30 frames a second.
constexpr std::uint32_t release_wait_ms = 20;

struct slot {
    trel_shared_memory memory{-1, nullptr, 0};
    wl_proxy *buffer = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool busy = false; // committed and not released by the compositor yet
};

const char *interface_name(const wl_interface *iface) {
    return *reinterpret_cast<const char *const *>(iface);
}

} // namespace

struct trel_wl_picture {
    wl_api api;
    wl_display *display;
    wl_event_queue *queue;
    wl_proxy *compositor; // GDK's, wrapped to make the picture's objects on its own queue
    wl_proxy *subcompositor;
    wl_proxy *shm;
    wl_proxy *surface;
    wl_proxy *subsurface;
    wl_proxy *parent; // the window's surface, GDK's; compared, never used once replaced
    slot slots[slot_count];
    int taken; // the slot last handed out, -1 before
    int x;     // where the subsurface was put, in the window's surface
    int y;
    int scale;        // device pixels a pixel
    int opaque_width; // the buffer size the opaque region was last set for
    int opaque_height;
};

namespace {

void destroy(wl_api &api, wl_proxy *&proxy, std::uint32_t opcode) {
    if (!proxy) return;
    api.marshal_flags(proxy, opcode, nullptr, api.get_version(proxy), marshal_flag_destroy);
    proxy = nullptr;
}

// The registry's announcements while it is read, once: the globals the picture binds.
void on_global(void *data, wl_proxy *registry, std::uint32_t name, const char *iface,
               std::uint32_t) {
    auto *p = static_cast<trel_wl_picture *>(data);
    wl_api &api = p->api;
    auto bind = [&](const wl_interface *which) {
        return api.marshal_flags(registry, registry_bind, which, 1, 0, name, interface_name(which),
                                 std::uint32_t{1}, nullptr);
    };
    if (!p->subcompositor && std::strcmp(iface, interface_name(api.subcompositor)) == 0)
        p->subcompositor = bind(api.subcompositor);
    else if (!p->shm && std::strcmp(iface, interface_name(api.shm)) == 0)
        p->shm = bind(api.shm);
}

void on_global_remove(void *, wl_proxy *, std::uint32_t) {}

void on_release(void *data, wl_proxy *) {
    static_cast<slot *>(data)->busy = false;
}

// Constant tables that outlive every proxy they listen to.
const listener_fn registry_listener[] = {reinterpret_cast<listener_fn>(on_global),
                                         reinterpret_cast<listener_fn>(on_global_remove)};
const listener_fn buffer_listener[] = {reinterpret_cast<listener_fn>(on_release)};

void free_slot(wl_api &api, slot &s) {
    destroy(api, s.buffer, buffer_destroy);
    trel_shared_memory_free(&s.memory);
    s = slot{};
}

bool make_slot(trel_wl_picture *p, slot &s, int width, int height) {
    wl_api &api = p->api;
    free_slot(api, s);
    // Rows 64-byte aligned, as libmpv's converters like them; the memory is page aligned.
    int stride = (width * 4 + 63) & ~63;
    std::uint64_t size = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(height);
    if (size > INT32_MAX || !trel_shared_memory_make(size, &s.memory)) return false;
    wl_proxy *pool = api.marshal_flags(
        p->shm, shm_create_pool, api.shm_pool, api.get_version(p->shm), 0, nullptr,
        static_cast<std::int32_t>(s.memory.fd), static_cast<std::int32_t>(size));
    if (!pool) {
        trel_shared_memory_free(&s.memory);
        return false;
    }
    s.buffer = api.marshal_flags(pool, shm_pool_create_buffer, api.buffer, api.get_version(pool), 0,
                                 nullptr, std::int32_t{0}, std::int32_t{width},
                                 std::int32_t{height}, std::int32_t{stride}, shm_format_argb8888);
    // The buffer keeps the memory the pool shares; the pool itself is needed no more.
    destroy(api, pool, shm_pool_destroy);
    if (!s.buffer) {
        trel_shared_memory_free(&s.memory);
        return false;
    }
    api.add_listener(s.buffer, const_cast<listener_fn *>(buffer_listener), &s);
    s.width = width;
    s.height = height;
    s.stride = stride;
    return true;
}

// A subsurface of parent for the picture's surface, drawn whenever its own surface commits.
bool attach_to(trel_wl_picture *p, wl_proxy *parent) {
    wl_api &api = p->api;
    destroy(api, p->subsurface, subsurface_destroy);
    p->parent = parent;
    p->subsurface =
        api.marshal_flags(p->subcompositor, subcompositor_get_subsurface, api.subsurface,
                          api.get_version(p->subcompositor), 0, nullptr, p->surface, parent);
    if (!p->subsurface) return false;
    std::uint32_t version = api.get_version(p->subsurface);
    api.marshal_flags(p->subsurface, subsurface_set_desync, nullptr, version, 0);
    api.marshal_flags(p->subsurface, subsurface_set_position, nullptr, version, 0,
                      std::int32_t{p->x}, std::int32_t{p->y});
    return true;
}

wl_proxy *window_surface(wl_api &api, trel_gtk_widget *toplevel) {
    trel_gdk_window *window = g_gtk.gtk_widget_get_window(toplevel);
    return window ? api.gdk_window_wl_surface(window) : nullptr;
}

void free_picture(trel_wl_picture *p) {
    wl_api &api = p->api;
    for (slot &s : p->slots)
        free_slot(api, s);
    destroy(api, p->subsurface, subsurface_destroy);
    destroy(api, p->surface, surface_destroy);
    destroy(api, p->subcompositor, subcompositor_destroy);
    // wl_shm of version 1 has no request that destroys it: the proxy alone goes.
    if (p->shm) api.proxy_destroy(p->shm);
    if (p->compositor) api.wrapper_destroy(p->compositor);
    if (p->display) api.flush(p->display);
    if (p->queue) api.queue_destroy(p->queue);
    delete p;
}

} // namespace

trel_wl_picture *trel_wl_picture_new(trel_gtk_widget *toplevel, int scale) {
    auto *p = new (std::nothrow) trel_wl_picture();
    if (!p) return nullptr;
    p->taken = -1;
    p->scale = scale > 1 ? scale : 1;
    wl_api &api = p->api;
    trel_gdk_window *window = g_gtk.gtk_widget_get_window(toplevel);
    void *gdk_display = window && load(&api) ? api.gdk_window_get_display(window) : nullptr;
    if (!gdk_display ||
        !g_gtk.g_type_check_instance_is_a(gdk_display, api.gdk_wayland_display_get_type())) {
        delete p;
        return nullptr;
    }
    p->display = api.gdk_display_wl_display(gdk_display);
    wl_proxy *compositor = api.gdk_display_wl_compositor(gdk_display);
    wl_proxy *parent = window_surface(api, toplevel);
    p->queue = p->display ? api.create_queue(p->display) : nullptr;
    if (!compositor || !parent || !p->queue) {
        free_picture(p);
        return nullptr;
    }

    // The globals GDK keeps to itself, bound on the picture's own queue.
    auto *display = static_cast<wl_proxy *>(api.create_wrapper(p->display));
    api.set_queue(display, p->queue);
    wl_proxy *registry = api.marshal_flags(display, display_get_registry, api.registry,
                                           api.get_version(display), 0, nullptr);
    api.wrapper_destroy(display);
    if (registry) {
        api.add_listener(registry, const_cast<listener_fn *>(registry_listener), p);
        api.roundtrip_queue(p->display, p->queue);
        api.proxy_destroy(registry);
    }
    if (!p->subcompositor || !p->shm) {
        free_picture(p);
        return nullptr;
    }

    p->compositor = static_cast<wl_proxy *>(api.create_wrapper(compositor));
    api.set_queue(p->compositor, p->queue);
    p->surface = api.marshal_flags(p->compositor, compositor_create_surface, api.surface,
                                   api.get_version(p->compositor), 0, nullptr);
    wl_proxy *nowhere = api.marshal_flags(p->compositor, compositor_create_region, api.region,
                                          api.get_version(p->compositor), 0, nullptr);
    if (!p->surface || !nowhere) {
        destroy(api, nowhere, region_destroy);
        free_picture(p);
        return nullptr;
    }
    // An empty input region: the pointer's events go to the window beneath, Emacs's.
    std::uint32_t version = api.get_version(p->surface);
    api.marshal_flags(p->surface, surface_set_input_region, nullptr, version, 0, nowhere);
    destroy(api, nowhere, region_destroy);
    if (scale > 1 && version >= 3)
        api.marshal_flags(p->surface, surface_set_buffer_scale, nullptr, version, 0,
                          std::int32_t{scale});
    if (!attach_to(p, parent)) {
        free_picture(p);
        return nullptr;
    }
    api.flush(p->display);
    return p;
}

void trel_wl_picture_free(trel_wl_picture *p) {
    if (p) free_picture(p);
}

void trel_wl_picture_move(trel_wl_picture *p, trel_gtk_widget *toplevel, int x, int y) {
    wl_api &api = p->api;
    wl_proxy *parent = window_surface(api, toplevel);
    if (!parent) return;
    bool moved = x != p->x || y != p->y;
    p->x = x;
    p->y = y;
    if (parent != p->parent) {
        attach_to(p, parent);
    } else if (moved && p->subsurface) {
        api.marshal_flags(p->subsurface, subsurface_set_position, nullptr,
                          api.get_version(p->subsurface), 0, std::int32_t{x}, std::int32_t{y});
    }
    api.flush(p->display);
}

void trel_wl_picture_hide(trel_wl_picture *p) {
    wl_api &api = p->api;
    std::uint32_t version = api.get_version(p->surface);
    api.marshal_flags(p->surface, surface_attach, nullptr, version, 0, nullptr, std::int32_t{0},
                      std::int32_t{0});
    api.marshal_flags(p->surface, surface_commit, nullptr, version, 0);
    api.flush(p->display);
}

namespace {

// A buffer to draw into, of that size when one is, else one to make anew; null when the
// compositor holds all of them.
slot *free_slot_for(trel_wl_picture *p, int width, int height) {
    slot *free_one = nullptr;
    for (slot &s : p->slots) {
        if (s.busy) continue;
        if (s.buffer && s.width == width && s.height == height) return &s;
        if (!free_one || (free_one->buffer && !s.buffer)) free_one = &s;
    }
    return free_one;
}

// Reads the compositor's events itself for a while, as libwayland-client lets any thread: the
// releases must come also while Emacs's main thread, which reads them otherwise, is busy.
void read_releases(trel_wl_picture *p, std::uint32_t timeout_ms) {
    wl_api &api = p->api;
    while (api.prepare_read_queue(p->display, p->queue) != 0)
        api.dispatch_queue_pending(p->display, p->queue);
    api.flush(p->display);
    if (trel_fd_wait_readable(api.get_fd(p->display), timeout_ms))
        api.read_events(p->display);
    else
        api.cancel_read(p->display);
    api.dispatch_queue_pending(p->display, p->queue);
}

} // namespace

unsigned char *trel_wl_picture_buffer(trel_wl_picture *p, int width, int height, int *stride) {
    wl_api &api = p->api;
    // The releases GDK's main loop has read meanwhile.
    api.dispatch_queue_pending(p->display, p->queue);
    slot *free_one = free_slot_for(p, width, height);
    if (!free_one) {
        read_releases(p, release_wait_ms);
        free_one = free_slot_for(p, width, height);
    }
    if (!free_one) return nullptr;
    if (!(free_one->buffer && free_one->width == width && free_one->height == height) &&
        !make_slot(p, *free_one, width, height))
        return nullptr;
    p->taken = static_cast<int>(free_one - p->slots);
    *stride = free_one->stride;
    return free_one->memory.data;
}

void trel_wl_picture_show(trel_wl_picture *p) {
    if (p->taken < 0) return;
    wl_api &api = p->api;
    slot &s = p->slots[p->taken];
    std::uint32_t version = api.get_version(p->surface);
    // Opaque, so that the compositor copies the picture rather than blends it.
    if (s.width != p->opaque_width || s.height != p->opaque_height) {
        wl_proxy *region = api.marshal_flags(p->compositor, compositor_create_region, api.region,
                                             api.get_version(p->compositor), 0, nullptr);
        if (region) {
            api.marshal_flags(region, region_add, nullptr, api.get_version(region), 0,
                              std::int32_t{0}, std::int32_t{0}, std::int32_t{s.width / p->scale},
                              std::int32_t{s.height / p->scale});
            api.marshal_flags(p->surface, surface_set_opaque_region, nullptr, version, 0, region);
            destroy(api, region, region_destroy);
            p->opaque_width = s.width;
            p->opaque_height = s.height;
        }
    }
    api.marshal_flags(p->surface, surface_attach, nullptr, version, 0, s.buffer, std::int32_t{0},
                      std::int32_t{0});
    // In the surface's own pixels: a whole buffer's worth covers it at any scale.
    api.marshal_flags(p->surface, surface_damage, nullptr, version, 0, std::int32_t{0},
                      std::int32_t{0}, std::int32_t{s.width}, std::int32_t{s.height});
    api.marshal_flags(p->surface, surface_commit, nullptr, version, 0);
    s.busy = true;
    api.flush(p->display);
}
