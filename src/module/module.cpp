/*
 * Defines every primitive in Emacs when the module loads. Two constant tables hold one row per
 * primitive: its Lisp name, its arity, its native function and its docstring. emacs_module_init
 * checks the sizes of the runtime and environment records, then binds each row's name with
 * defalias, the 19 main rows first and the 9 extra rows after. Every defined function enters
 * through one trampoline that receives its row as data, calls the row's function, and restores the
 * display error handler before Emacs resumes. The render-canvas stub lives here too.
 */
#include "module.h"

#include "../async/async.h"
#include "../control/control.h"
#include "../frames/frames.h"
#include "../gtk/gtk.h"
#include "../mpvlib/mpvlib.h"
#include "../notify/notify.h"
#include "../platform/platform.h"
#include "../lifecycle/lifecycle.h"
#include "../player/player.h"
#include "../provider/provider.h"

// Emacs refuses to load a module that does not export this symbol; its value is never read.
int plugin_is_GPL_compatible;

// Each row names the file that defines its function, the same as the README's table.
const trel_primitive_row trel_primitive_table[trel_primitive_count] = {
    // src/mpvlib/mpvlib.cpp
    {"trel-video-mpv--native-available-p", 0, 1, f_available_p,
     "Find and load libmpv; answer t once it is loaded.\n"
     "PATH, a string, names the library file to try first; nil searches as usual\n"
     "(TREL_VIDEO_MPV_LIBRARY, the module's own directory, the usual names and paths).\n"
     "Answers nil when no usable libmpv is found; a failed search is not remembered.\n\n"
     "(fn &optional PATH)"},
    // src/mpvlib/mpvlib.cpp
    {"trel-video-mpv--native-version", 0, 0, f_version,
     "Answer libmpv's client API version as an integer, loading libmpv if needed.\n"
     "Answers nil when libmpv cannot be loaded.\n\n"
     "(fn)"},
    // src/lifecycle/create.cpp
    {"trel-video-mpv--native-create", 0, 1, f_create,
     "Create a player: a libmpv core with its own software render context.\n"
     "OPTIONS is an alist of (NAME . VALUE) core options set before the core starts.\n"
     "Answers the player, a user pointer that `trel-video-mpv--native-destroy' closes,\n"
     "or nil when libmpv is missing or the core or render context cannot be made.\n\n"
     "(fn &optional OPTIONS)"},
    // src/provider/provider.cpp
    {"trel-video-mpv--native-register-ovix", 1, 1, f_register_ovix,
     "Register the `trel-mpv' provider type with the ovix graphics host.\n"
     "API is the user pointer ovix hands out for its interface.\n"
     "Answers t when ovix accepted the type, nil when libmpv is missing, API is nil or\n"
     "not a version 3 interface, or ovix refused.\n\n"
     "(fn API)"},
    // src/lifecycle/create.cpp
    {"trel-video-mpv--native-create-ovix", 0, 1, f_create_ovix,
     "Create a player that waits for the ovix graphics host to claim it.\n"
     "OPTIONS is an alist of (NAME . VALUE) core options, as for\n"
     "`trel-video-mpv--native-create'.\n"
     "Answers (PLAYER . TOKEN), TOKEN the text to hand to ovix, or nil when libmpv is\n"
     "missing, the core cannot be made or 64 players wait already.\n\n"
     "(fn &optional OPTIONS)"},
    // src/lifecycle/lifecycle.cpp
    {"trel-video-mpv--native-destroy", 1, 1, f_destroy,
     "Close PLAYER: stop its background pipeline, give up its core and wake-ups.\n"
     "Closing a closed player does nothing. Answers t.\n\n"
     "(fn PLAYER)"},
    // src/control/properties.cpp
    {"trel-video-mpv--native-command", 2, 2, f_command,
     "Run an mpv command on PLAYER.\n"
     "ARGS is a list of 1 to 64 strings, the command's name and its arguments.\n"
     "Answers 0, or an error pair (CODE . MESSAGE) with a negative libmpv CODE, also\n"
     "for a closed PLAYER, a list of another length or an argument that is no string.\n\n"
     "(fn PLAYER ARGS)"},
    // src/control/properties.cpp
    {"trel-video-mpv--native-set-property", 3, 3, f_set_property,
     "Set the property NAME of PLAYER to VALUE.\n"
     "VALUE nil or t sets a flag; an integer, a float or a string sets that type.\n"
     "Any other VALUE must be a string. Answers t, or an error pair (CODE . MESSAGE);\n"
     "nil when PLAYER is closed or NAME or a string VALUE cannot be passed on.\n\n"
     "(fn PLAYER NAME VALUE)"},
    // src/control/properties.cpp
    {"trel-video-mpv--native-get-property", 2, 3, f_get_property,
     "Read the property NAME of PLAYER.\n"
     "TYPE `string', `bool', `int' or `float' reads it as that type; anything else reads\n"
     "the node form (lists, alists with string keys, numbers, strings).\n"
     "Answers the value, or nil when PLAYER is closed or libmpv cannot give it.\n\n"
     "(fn PLAYER NAME &optional TYPE)"},
    // src/control/events.cpp
    {"trel-video-mpv--native-poll-events", 1, 1, f_poll_events,
     "Answer PLAYER's queued events, oldest first, at most 128 at a time.\n"
     "Each is a plist (:event NAME ...). Answers nil when there are none or PLAYER\n"
     "is closed.\n\n"
     "(fn PLAYER)"},
    // src/control/events.cpp
    {"trel-video-mpv--native-frame-ready-p", 1, 1, f_frame_ready_p,
     "Answer t once for each new frame of PLAYER.\n"
     "Answers nil when no new frame came, PLAYER is closed or has no render context,\n"
     "or its background pipeline runs.\n\n"
     "(fn PLAYER)"},
    // src/frames/primitives.cpp
    {"trel-video-mpv--native-render-ppm", 3, 3, f_render_ppm,
     "Render PLAYER's current frame at W x H and answer it as a binary PPM string.\n"
     "W and H are 1 to 8192. Answers nil when PLAYER is closed, has no render context\n"
     "or runs a background pipeline, a size is out of range, or memory ran out.\n\n"
     "(fn PLAYER W H)"},
    // src/frames/primitives.cpp
    {"trel-video-mpv--native-render-tiff", 3, 3, f_render_tiff,
     "Render PLAYER's current frame at W x H and answer it as an RGB TIFF string.\n"
     "W and H are 1 to 8192. Answers nil on the failures of\n"
     "`trel-video-mpv--native-render-ppm'.\n\n"
     "(fn PLAYER W H)"},
    // src/frames/primitives.cpp
    {"trel-video-mpv--native-render-tiff-file", 4, 4, f_render_tiff_file,
     "Render PLAYER's current frame at W x H into the TIFF file PATH.\n"
     "A symbolic link at PATH is followed. W and H are 1 to 8192. Answers t, or nil on\n"
     "the failures of `trel-video-mpv--native-render-ppm', when the file cannot be\n"
     "written, or at once when a FIFO, device or directory is at PATH.\n\n"
     "(fn PLAYER PATH W H)"},
    // src/async/async.cpp
    {"trel-video-mpv--native-async-start", 4, 5, f_async_start,
     "Start PLAYER's background pipeline: a ring of 12 frame files PREFIX-N.tif.\n"
     "W and H, 1 to 8192, size the frames; FPS 1 to 120 paces them, else no pacing.\n"
     "PREFIX is at most 495 bytes. Answers t, also at once when the pipeline runs\n"
     "already; nil when PLAYER is closed or has no render context, an argument is out\n"
     "of range or no thread could be made.\n\n"
     "(fn PLAYER PREFIX W H &optional FPS)"},
    // src/async/async.cpp
    {"trel-video-mpv--native-async-resize", 3, 3, f_async_resize,
     "Set the size of PLAYER's next background frames to W x H, 1 to 8192 each.\n"
     "Answers t, or nil when no pipeline runs or a size is out of range.\n\n"
     "(fn PLAYER W H)"},
    // src/async/async.cpp
    {"trel-video-mpv--native-async-take", 1, 1, f_async_take,
     "Answer the newest background frame of PLAYER not yet taken.\n"
     "The answer is (SLOT PATH COUNT): the ring slot, its file, and the number of\n"
     "frames finished so far. Answers nil when there is no new frame or no pipeline.\n\n"
     "(fn PLAYER)"},
    // src/module/module.cpp (below)
    {"trel-video-mpv--native-render-canvas", 4, 4, f_render_canvas,
     "Answer nil: a fixed stub that reads none of its arguments.\n\n"
     "(fn PLAYER CANVAS W H)"},
    // src/frames/primitives.cpp
    {"trel-video-mpv--native-render-raw", 4, 4, f_render_raw,
     "Render PLAYER's current frame at W x H and answer its bytes.\n"
     "FORMAT `gray' gives one grey byte per pixel; anything else three bytes R G B.\n"
     "W and H are 1 to 2048. Answers nil on the failures of\n"
     "`trel-video-mpv--native-render-ppm'.\n\n"
     "(fn PLAYER W H FORMAT)"},
};

// Both arrays are sized by the header's counts, so a brace list with more rows than the count does
// not compile.
const trel_primitive_row trel_extra_primitive_table[trel_extra_primitive_count] = {
    // src/notify/notify.cpp
    {"trel-video-mpv--native-notify", 2, 3, f_notify,
     "Make PLAYER wake Lisp through the pipe process PROCESS instead of being polled.\n"
     "The player writes \"e\" when events are queued or an OBSERVE property changed, and\n"
     "\"f\" when a new frame is ready. OBSERVE is a list of property names to watch.\n"
     "Answers t, or `frames' when this libmpv wakes for frames only; nil when PLAYER\n"
     "is closed, is wired already, OBSERVE is not a proper list of strings (a name\n"
     "with a NUL byte included), or PROCESS is no usable pipe.\n\n"
     "(fn PLAYER PROCESS &optional OBSERVE)"},
    // src/async/hold.cpp
    {"trel-video-mpv--native-async-hold", 2, 2, f_async_hold,
     "Hold PLAYER's background pipeline when HOLD is non-nil, release it when nil.\n"
     "A held pipeline renders no new video frame (a resize still does); on release the\n"
     "frame announced meanwhile is rendered at once. Answers t, or nil when no\n"
     "pipeline runs.\n\n"
     "(fn PLAYER HOLD)"},
    // src/async/format.cpp
    {"trel-video-mpv--native-async-format", 2, 2, f_async_format,
     "Choose the file type of PLAYER's ring before its pipeline starts.\n"
     "FORMAT is `tiff' or `ppm' (files PREFIX-N.ppm). Answers t, or nil when PLAYER\n"
     "is closed, FORMAT is another value or the pipeline runs already.\n\n"
     "(fn PLAYER FORMAT)"},
    // src/async/exit.cpp
    {"trel-video-mpv--native-async-private", 1, 1, f_async_private,
     "Make the directory of PLAYER's ring prefix the ring's own, before its pipeline starts.\n"
     "The directory (the prefix up to its last slash) is then removed with the ring's files\n"
     "when Emacs exits, if nothing else is left in it. Answers t, or nil when PLAYER is\n"
     "closed or the pipeline runs already.\n\n"
     "(fn PLAYER)"},
    // src/async/exit.cpp
    {"trel-video-mpv--native-exit-from-signal", 0, 0, f_exit_from_signal,
     "Give up every ring at once when Emacs exits from a signal handler; answer t then.\n"
     "Emacs runs `kill-emacs' from its handler of SIGTERM, SIGHUP and SIGINT, wherever the\n"
     "signal stopped it: then the files of every running ring are deleted and private ring\n"
     "directories removed, with no lock waited for and no thread joined, and the caller must\n"
     "call no other primitive. Answers nil and does nothing at any other time (always on\n"
     "systems without such signals).\n\n"
     "(fn)"},
    // src/gtk/primitives.cpp
    {"trel-video-mpv--native-gtk-place", 6, 7, f_gtk_place,
     "Have libmpv draw PLAYER's picture in a widget laid over a pure GTK frame.\n"
     "WINDOW-ID is the frame's `window-id' parameter; X and Y, 0 to 32767, place the\n"
     "widget in the frame's drawing area, where `window-inside-pixel-edges' counts;\n"
     "WIDTH and HEIGHT, 1 to 8192, size it. A first call takes the place of PLAYER's\n"
     "software render context, so that frame-ready-p, the render primitives and\n"
     "async-start answer nil until `trel-video-mpv--native-gtk-release'; later calls\n"
     "move, resize and show the widget, into another frame too. Keys and clicks over\n"
     "it go to Emacs. RENDERER, nil or `gl', has libmpv render with OpenGL into a GL\n"
     "widget; `software' has it render in memory on a thread of its own, painted by\n"
     "cairo; `auto' takes software where OpenGL renders on the processor (Mesa's\n"
     "llvmpipe) or not at all. It counts when a widget is made, and a named one\n"
     "that is not the widget's makes a new widget. Main thread only.\n"
     "Answers t; nil when PLAYER is closed, WINDOW-ID is no string, a number is out\n"
     "of range (a number of another type raises Emacs's error) or RENDERER is none of\n"
     "these; or an error pair (CODE . MESSAGE): not Emacs's main thread, no GTK, a\n"
     "child frame (\"0\"), no live GTK window of this Emacs, a frame not shown yet, no\n"
     "OpenGL, a running background pipeline, or a player without a render context\n"
     "of its own.\n\n"
     "(fn PLAYER WINDOW-ID X Y WIDTH HEIGHT &optional RENDERER)"},
    // src/gtk/primitives.cpp
    {"trel-video-mpv--native-gtk-hide", 1, 1, f_gtk_hide,
     "Take PLAYER's widget off the screen; `trel-video-mpv--native-gtk-place'\n"
     "shows it again. Frames that come meanwhile are passed over undrawn, and the\n"
     "clock and the sound go on. Answers t, nil when PLAYER is closed or has no\n"
     "widget, or an error pair off the main thread.\n\n"
     "(fn PLAYER)"},
    // src/gtk/primitives.cpp
    {"trel-video-mpv--native-gtk-release", 1, 1, f_gtk_release,
     "Destroy PLAYER's widget and give PLAYER a software render context again.\n"
     "Destroying the player or the widget's frame destroys the widget too. Answers t,\n"
     "nil when PLAYER is closed or has no widget, or an error pair off the main\n"
     "thread or when libmpv refuses the software context.\n\n"
     "(fn PLAYER)"},
    // src/gtk/primitives.cpp
    {"trel-video-mpv--native-gtk-stats", 1, 1, f_gtk_stats,
     "Answer the frame counts of PLAYER's widget as a plist:\n"
     ":frames new frames drawn, :redraws frames drawn again, :skipped frames passed\n"
     "over while off the screen, :dropped and :decoder-dropped libmpv's counts of\n"
     "frames its video output and its decoder dropped, :shown whether the widget is\n"
     "on the screen, :context whether it has libmpv's render context, :renderer\n"
     "`gl' or `software', :size its allocated (WIDTH . HEIGHT).\n"
     "Answers nil when PLAYER is closed or has no widget.\n\n"
     "(fn PLAYER)"},
};

// Its row declares arity 4, so Emacs checks the argument count before this is reached; the
// arguments themselves are never read.
emacs_value f_render_canvas(emacs_env *env, ptrdiff_t, emacs_value *, void *) noexcept {
    return env->intern(env, "nil");
}

namespace {

// Every primitive returns to Emacs through here, with its row as the function's data. A libmpv
// call it made (a command, a property, the events of a file that ended, a destroy) may have
// closed a video output, which leaves Xlib's default error handler in place of the host's:
// Emacs gets its own back before it runs again.
emacs_value call_primitive(emacs_env *env, ptrdiff_t nargs, emacs_value *args,
                           void *data) noexcept {
    // This is the address that emacs_module_init handed to make_function. The const_cast there
    // only fits the void pointer, and nothing is written through it.
    const auto *row = static_cast<const trel_primitive_row *>(data);
    // The row's function gets null as its own data, so no primitive can depend on its data
    // argument.
    emacs_value result = row->fn(env, nargs, args, nullptr);
    // This runs after every primitive, whatever it answered, including when a non-local exit is
    // pending. An error handler swapped during the call is therefore never left in place when
    // Emacs continues.
    trel_display_errors_restore();
    return result;
}

} // namespace

// The two non-zero answers tell the failures apart: 1 when the runtime record is too short, 2 when
// the environment is missing or too short. Nothing is defined in either case.
int emacs_module_init(struct emacs_runtime *runtime) noexcept {
    // An older Emacs hands over shorter records: the environment must reach as far as
    // make_unibyte_string, Emacs 28's, before any of its functions is called. A non-zero answer
    // makes Emacs signal module-init-failed.
    if (runtime->size < static_cast<ptrdiff_t>(sizeof(struct emacs_runtime))) return 1;
    emacs_env *env = runtime->get_environment(runtime);
    // Every function the primitives later reach through env must lie inside the record. Checking
    // against the Emacs 28 layout here means no primitive needs its own size check.
    if (!env || env->size < static_cast<ptrdiff_t>(sizeof(struct emacs_env_28))) return 2;
    // defalias is interned once and reused for all 28 rows.
    emacs_value defalias = env->intern(env, "defalias");
    // The lambda captures env and defalias by reference; both live until the loops below end.
    auto define = [&](const trel_primitive_row &row) {
        // The row's own address becomes the function's data. The tables are static and constant,
        // so that pointer stays valid for the life of the process.
        emacs_value fn = env->make_function(env, row.min_arity, row.max_arity, call_primitive,
                                            row.doc, const_cast<trel_primitive_row *>(&row));
        // defalias binds the function cell of the interned name, so a later row with the same name
        // would replace an earlier one.
        emacs_value args[2] = {env->intern(env, row.name), fn};
        env->funcall(env, defalias, 2, args);
    };
    // The main table is defined first, then the extra rows, in the order they are listed.
    for (const trel_primitive_row &row : trel_primitive_table)
        define(row);
    for (const trel_primitive_row &row : trel_extra_primitive_table)
        define(row);
    // Zero tells Emacs the module loaded.
    return 0;
}
