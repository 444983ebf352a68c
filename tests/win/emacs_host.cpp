#include "emacs_host.h"

#include <atomic>
#include <cstdio>
#include <cstring>

struct emacs_env_private {
    lisp_host *host;
};
struct emacs_runtime_private {
    lisp_host *host;
};

namespace {

// Emacs runs module code on the thread that evaluates Lisp and nowhere else.
thread_local bool on_lisp_thread = false;
// Calls refused for coming from a thread other than the one that built a host; shared by every
// host and reported by faults().
std::atomic<int> foreign_thread_calls{0};

// Strict UTF-8: rejects overlong forms, surrogates and code points above U+10FFFF, but accepts
// NUL. For "\xe0\x80\xaf", lead 0xE0 needs two more bytes and decodes to 0x2F, which is below
// 0x800, so it is refused as overlong.
bool valid_utf8(const char *s, std::size_t len) {
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    std::size_t i = 0;
    while (i < len) {
        unsigned c = u[i];
        std::size_t extra;
        if (c < 0x80)
            extra = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3;
        else
            return false;
        // The sequence's last byte sits at i + extra and must lie inside the buffer; "\xc3" alone
        // gives 0 + 1 >= 1 and fails.
        if (i + extra >= len) return false;
        // Keeps the payload bits of the lead byte: 0x1F for two-byte, 0x0F for three-byte and 0x07
        // for four-byte sequences.
        std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((u[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (u[i + k] & 0x3F);
        }
        // The smallest code point each length may carry; anything below it has a shorter encoding.
        static const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

// The environment functions reach the host's private parts through this.
struct host_access {
    static lisp_host &of(emacs_env *env) { return *env->private_members->host; }

    // The common entry of every environment function but the non_local_exit_* family: false
    // when the call must answer its error value.
    static bool enter(emacs_env *env, const char *what) {
        // Nothing is recorded per host here, only the shared count, and the caller answers its
        // error value.
        if (!on_lisp_thread) {
            foreign_thread_calls.fetch_add(1);
            return false;
        }
        lisp_host &h = of(env);
        (void)what;
        // With an exit pending, every later call does nothing, like Emacs refusing work until the
        // module returns.
        return !h.pending();
    }

    // A null emacs_value both becomes a fault and signals, so the test sees it and the module sees
    // a non-local exit.
    static bool check_value(lisp_host &h, emacs_value v, const char *what) {
        if (v) return true;
        h.fault(std::string("a null value given to ") + what);
        h.signal("error", {});
        return false;
    }

    // Values already live as long as the host, so the global reference is the value itself and
    // freeing it does nothing beyond the entry check.
    static emacs_value make_global_ref(emacs_env *env, emacs_value v) {
        return enter(env, "make_global_ref") ? v : nullptr;
    }
    static void free_global_ref(emacs_env *env, emacs_value) { enter(env, "free_global_ref"); }

    // These skip enter so the module can inspect and clear an exit even while one is pending.
    static enum emacs_funcall_exit non_local_exit_check(emacs_env *env) { return of(env).exit_; }
    static void non_local_exit_clear(emacs_env *env) {
        lisp_host &h = of(env);
        h.exit_ = emacs_funcall_exit_return;
        h.exit_symbol_ = h.exit_data_ = nullptr;
    }
    static enum emacs_funcall_exit non_local_exit_get(emacs_env *env, emacs_value *symbol,
                                                      emacs_value *data) {
        lisp_host &h = of(env);
        *symbol = h.exit_symbol_;
        *data = h.exit_data_;
        return h.exit_;
    }
    static void non_local_exit_signal(emacs_env *env, emacs_value symbol, emacs_value data) {
        lisp_host &h = of(env);
        if (h.pending()) return; // the first exit wins, as in Emacs
        h.exit_ = emacs_funcall_exit_signal;
        h.exit_symbol_ = symbol;
        h.exit_data_ = data;
    }
    static void non_local_exit_throw(emacs_env *env, emacs_value tag, emacs_value value) {
        lisp_host &h = of(env);
        if (h.pending()) return;
        h.exit_ = emacs_funcall_exit_throw;
        h.exit_symbol_ = tag;
        h.exit_data_ = value;
    }

    static emacs_value make_function(emacs_env *env, ptrdiff_t min, ptrdiff_t max,
                                     emacs_function fn, const char *doc, void *data) {
        if (!enter(env, "make_function")) return nullptr;
        lisp_host &h = of(env);
        // A negative max is accepted only when it is the variadic marker; otherwise max below min
        // or a null function signals args-out-of-range.
        if (min < 0 || (max != emacs_variadic_function && max < min) || !fn) {
            h.fault("make_function with a bad arity or no function");
            h.signal("args-out-of-range", {});
            return nullptr;
        }
        // A missing docstring is only a fault: the function is still made and no exit is raised.
        if (!doc) h.fault("make_function without a docstring");
        emacs_value f = h.make(lisp_kind::module_function);
        f->min_arity = min;
        f->max_arity = max;
        f->module_fn = fn;
        f->data = data;
        return f;
    }

    static emacs_value funcall(emacs_env *env, emacs_value fn, ptrdiff_t nargs, emacs_value *args) {
        if (!enter(env, "funcall")) return nullptr;
        lisp_host &h = of(env);
        if (!check_value(h, fn, "funcall")) return nullptr;
        // Every argument is checked before any call, so a null anywhere stops the call with an
        // error signal.
        for (ptrdiff_t i = 0; i < nargs; ++i)
            if (!check_value(h, args[i], "funcall")) return nullptr;
        return h.funcall(fn, nargs, args);
    }

    static emacs_value intern(emacs_env *env, const char *name) {
        if (!enter(env, "intern")) return nullptr;
        return of(env).sym(name);
    }

    static emacs_value type_of(emacs_env *env, emacs_value v) {
        if (!enter(env, "type_of")) return nullptr;
        lisp_host &h = of(env);
        if (!check_value(h, v, "type_of")) return nullptr;
        // Names follow Emacs's type-of, so builtins answer subr.
        switch (v->kind) {
        case lisp_kind::symbol:
            return h.sym("symbol");
        case lisp_kind::integer:
            return h.sym("integer");
        case lisp_kind::real:
            return h.sym("float");
        case lisp_kind::string:
            return h.sym("string");
        case lisp_kind::cons:
            return h.sym("cons");
        case lisp_kind::module_function:
            return h.sym("module-function");
        case lisp_kind::builtin:
            return h.sym("subr");
        case lisp_kind::user_ptr:
            return h.sym("user-ptr");
        }
        return nullptr;
    }

    static bool is_not_nil(emacs_env *env, emacs_value v) {
        if (!enter(env, "is_not_nil")) return false;
        lisp_host &h = of(env);
        if (!check_value(h, v, "is_not_nil")) return false;
        return v != h.nil_;
    }

    static bool eq(emacs_env *env, emacs_value a, emacs_value b) {
        if (!enter(env, "eq")) return false;
        lisp_host &h = of(env);
        if (!check_value(h, a, "eq") || !check_value(h, b, "eq")) return false;
        return eq_values(a, b);
    }

    // Fixnums are eq when their values are; everything else by identity.
    static bool eq_values(emacs_value a, emacs_value b) {
        // integer makes a new object on each call, so two fixnums with the same value are distinct
        // objects; comparing by value keeps eq working for them.
        if (a->kind == lisp_kind::integer && b->kind == lisp_kind::integer)
            return a->integer == b->integer;
        return a == b;
    }

    static intmax_t extract_integer(emacs_env *env, emacs_value v) {
        if (!enter(env, "extract_integer")) return 0;
        lisp_host &h = of(env);
        if (!check_value(h, v, "extract_integer")) return 0;
        // A float is not accepted here; only integer objects pass, and anything else signals
        // wrong-type-argument with integerp.
        if (v->kind != lisp_kind::integer) {
            h.signal("wrong-type-argument", {h.sym("integerp"), v});
            return 0;
        }
        return v->integer;
    }
    static emacs_value make_integer(emacs_env *env, intmax_t i) {
        if (!enter(env, "make_integer")) return nullptr;
        return of(env).integer(i);
    }
    static double extract_float(emacs_env *env, emacs_value v) {
        if (!enter(env, "extract_float")) return 0;
        lisp_host &h = of(env);
        if (!check_value(h, v, "extract_float")) return 0;
        if (v->kind != lisp_kind::real) {
            h.signal("wrong-type-argument", {h.sym("floatp"), v});
            return 0;
        }
        return v->real;
    }
    static emacs_value make_float(emacs_env *env, double d) {
        if (!enter(env, "make_float")) return nullptr;
        return of(env).real(d);
    }

    static bool copy_string_contents(emacs_env *env, emacs_value v, char *buf, ptrdiff_t *size) {
        if (!enter(env, "copy_string_contents")) return false;
        lisp_host &h = of(env);
        if (!check_value(h, v, "copy_string_contents")) return false;
        if (v->kind != lisp_kind::string) {
            h.signal("wrong-type-argument", {h.sym("stringp"), v});
            return false;
        }
        // The size counts the terminating NUL: "abc" needs 4.
        auto needed = static_cast<ptrdiff_t>(v->text.size() + 1);
        // A null buffer asks for the size only: *size becomes 4 for "abc" and the call succeeds
        // with no exit.
        if (!buf) {
            *size = needed;
            return true;
        }
        // With *size 3 for "abc", *size is set to 4 and args-out-of-range is signalled carrying 4,
        // the way a module learns to retry.
        if (*size < needed) {
            *size = needed;
            h.signal("args-out-of-range", {h.integer(needed)});
            return false;
        }
        std::memcpy(buf, v->text.c_str(), v->text.size() + 1);
        *size = needed;
        return true;
    }

    static emacs_value make_string(emacs_env *env, const char *s, ptrdiff_t len) {
        if (!enter(env, "make_string")) return nullptr;
        lisp_host &h = of(env);
        // Null bytes or a negative length are recorded as a fault and answered with null, without
        // any exit.
        if (!s || len < 0) {
            h.fault("make_string without bytes");
            return nullptr;
        }
        // Invalid UTF-8 is both a fault, with the bytes quoted, and an error signal.
        if (!valid_utf8(s, static_cast<std::size_t>(len))) {
            h.fault("make_string with bytes that are not UTF-8: " +
                    std::string(s, static_cast<std::size_t>(len)));
            h.signal("error", {});
            return nullptr;
        }
        return h.string(std::string(s, static_cast<std::size_t>(len)));
    }

    static emacs_value make_unibyte_string(emacs_env *env, const char *s, ptrdiff_t len) {
        if (!enter(env, "make_unibyte_string")) return nullptr;
        lisp_host &h = of(env);
        // A null pointer is allowed only with length 0, which gives an empty unibyte string.
        if ((!s && len > 0) || len < 0) {
            h.fault("make_unibyte_string without bytes");
            return nullptr;
        }
        return h.unibyte(std::string(s ? s : "", static_cast<std::size_t>(len)));
    }

    static emacs_value make_user_ptr(emacs_env *env, emacs_finalizer fin, void *ptr) {
        if (!enter(env, "make_user_ptr")) return nullptr;
        lisp_host &h = of(env);
        // A one-shot switch for tests: the next make_user_ptr signals memory-full, and the switch
        // clears itself so later calls succeed.
        if (h.fail_next_make_user_ptr) {
            h.fail_next_make_user_ptr = false;
            h.signal("memory-full", {});
            return nullptr;
        }
        return h.user_ptr(fin, ptr);
    }

    // Shared by the four user-ptr accessors: after it returns non-null the value is known to be a
    // live user-ptr object.
    static emacs_value user_ptr_arg(emacs_env *env, emacs_value v, const char *what) {
        if (!enter(env, what)) return nullptr;
        lisp_host &h = of(env);
        if (!check_value(h, v, what)) return nullptr;
        if (v->kind != lisp_kind::user_ptr) {
            h.signal("wrong-type-argument", {h.sym("user-ptrp"), v});
            return nullptr;
        }
        return v;
    }
    static void *get_user_ptr(emacs_env *env, emacs_value v) {
        emacs_value u = user_ptr_arg(env, v, "get_user_ptr");
        return u ? u->ptr : nullptr;
    }
    static void set_user_ptr(emacs_env *env, emacs_value v, void *ptr) {
        if (emacs_value u = user_ptr_arg(env, v, "set_user_ptr")) u->ptr = ptr;
    }
    static emacs_finalizer get_user_finalizer(emacs_env *env, emacs_value v) {
        emacs_value u = user_ptr_arg(env, v, "get_user_finalizer");
        return u ? u->finalizer : nullptr;
    }
    static void set_user_finalizer(emacs_env *env, emacs_value v, emacs_finalizer fin) {
        if (emacs_value u = user_ptr_arg(env, v, "set_user_finalizer")) u->finalizer = fin;
    }

    // What the module has no business calling: recorded, and answered with an error.
    template <typename R> static R unexpected(emacs_env *env, const char *what) {
        // When enter refuses the call, nothing is recorded for this host and the value-initialised
        // R is returned.
        if (enter(env, what)) {
            of(env).fault(std::string("the module called ") + what);
            of(env).signal("error", {});
        }
        return R{};
    }
};

lisp_host::lisp_host()
    : env_private_(new emacs_env_private{this}), runtime_private_(new emacs_runtime_private{this}) {
    // Marks the constructing thread as Lisp's; environment calls from any other thread are then
    // refused and counted.
    on_lisp_thread = true;
    // nil_ must exist before anything builds a list, since list, signal and the builtins below end
    // lists and answer falsehood with it.
    nil_ = sym("nil");
    t_ = sym("t");

    using A = host_access;
    env_.size = sizeof env_;
    env_.private_members = env_private_;
    // Every slot the module uses points at a host_access member; the rest are captureless lambdas
    // that convert to the C function pointers the struct needs.
    env_.make_global_ref = A::make_global_ref;
    env_.free_global_ref = A::free_global_ref;
    env_.non_local_exit_check = A::non_local_exit_check;
    env_.non_local_exit_clear = A::non_local_exit_clear;
    env_.non_local_exit_get = A::non_local_exit_get;
    env_.non_local_exit_signal = A::non_local_exit_signal;
    env_.non_local_exit_throw = A::non_local_exit_throw;
    env_.make_function = A::make_function;
    env_.funcall = A::funcall;
    env_.intern = A::intern;
    env_.type_of = A::type_of;
    env_.is_not_nil = A::is_not_nil;
    env_.eq = A::eq;
    env_.extract_integer = A::extract_integer;
    env_.make_integer = A::make_integer;
    env_.extract_float = A::extract_float;
    env_.make_float = A::make_float;
    env_.copy_string_contents = A::copy_string_contents;
    env_.make_string = A::make_string;
    env_.make_user_ptr = A::make_user_ptr;
    env_.get_user_ptr = A::get_user_ptr;
    env_.set_user_ptr = A::set_user_ptr;
    env_.get_user_finalizer = A::get_user_finalizer;
    env_.set_user_finalizer = A::set_user_finalizer;
    env_.make_unibyte_string = A::make_unibyte_string;
    env_.vec_get = [](emacs_env *e, emacs_value, ptrdiff_t) {
        return A::unexpected<emacs_value>(e, "vec_get");
    };
    env_.vec_set = [](emacs_env *e, emacs_value, ptrdiff_t, emacs_value) {
        A::unexpected<int>(e, "vec_set");
    };
    env_.vec_size = [](emacs_env *e, emacs_value) {
        return A::unexpected<ptrdiff_t>(e, "vec_size");
    };
    env_.should_quit = [](emacs_env *e) { return A::unexpected<bool>(e, "should_quit"); };
    // Besides recording the call, this always reports that the module may continue.
    env_.process_input = [](emacs_env *e) {
        A::unexpected<int>(e, "process_input");
        return emacs_process_input_continue;
    };
    env_.extract_time = [](emacs_env *e, emacs_value) {
        return A::unexpected<struct timespec>(e, "extract_time");
    };
    env_.make_time = [](emacs_env *e, struct timespec) {
        return A::unexpected<emacs_value>(e, "make_time");
    };
    env_.extract_big_integer = [](emacs_env *e, emacs_value, int *, ptrdiff_t *, emacs_limb_t *) {
        return A::unexpected<bool>(e, "extract_big_integer");
    };
    env_.make_big_integer = [](emacs_env *e, int, ptrdiff_t, const emacs_limb_t *) {
        return A::unexpected<emacs_value>(e, "make_big_integer");
    };
    env_.get_function_finalizer = [](emacs_env *e, emacs_value) -> void (*)(void *) noexcept {
        return A::unexpected<emacs_finalizer>(e, "get_function_finalizer");
    };
    env_.set_function_finalizer = [](emacs_env *e, emacs_value, void (*)(void *) noexcept) {
        A::unexpected<int>(e, "set_function_finalizer");
    };
    env_.open_channel = [](emacs_env *e, emacs_value) {
        return A::unexpected<int>(e, "open_channel");
    };
    env_.make_interactive = [](emacs_env *e, emacs_value, emacs_value) {
        A::unexpected<int>(e, "make_interactive");
    };

    runtime_.size = sizeof runtime_;
    runtime_.private_members = runtime_private_;
    // The runtime reaches its host through its own private part, so one host serves both structs.
    runtime_.get_environment = [](emacs_runtime *r) { return r->private_members->host->env(); };

    // The Lisp functions the module reaches through funcall.
    auto list_arg = [this](emacs_value v) {
        if (v == nil_ || v->kind == lisp_kind::cons) return true;
        signal("wrong-type-argument", {sym("listp"), v});
        return false;
    };
    // Builtins answer null for a wrong argument count; lisp_host::funcall turns a null with no
    // exit pending into a fault.
    define("cons", [this](std::vector<emacs_value> &a) {
        return a.size() == 2 ? cons(a[0], a[1]) : nullptr;
    });
    define("list", [this](std::vector<emacs_value> &a) { return list(a); });
    define("car", [this, list_arg](std::vector<emacs_value> &a) {
        if (a.size() != 1 || !list_arg(a[0])) return emacs_value{};
        return a[0] == nil_ ? nil_ : a[0]->car;
    });
    define("cdr", [this, list_arg](std::vector<emacs_value> &a) {
        if (a.size() != 1 || !list_arg(a[0])) return emacs_value{};
        return a[0] == nil_ ? nil_ : a[0]->cdr;
    });
    define("consp", [this](std::vector<emacs_value> &a) {
        return a.size() == 1 && a[0]->kind == lisp_kind::cons ? t_ : nil_;
    });
    define("length", [this](std::vector<emacs_value> &a) {
        if (a.size() != 1) return emacs_value{};
        // A multibyte string counts characters by skipping continuation bytes: "Caf\xc3\xa9" gives
        // 4, while the same bytes as unibyte give 5.
        if (a[0]->kind == lisp_kind::string) {
            std::int64_t n = 0;
            for (unsigned char c : a[0]->text)
                if (!a[0]->multibyte || (c & 0xC0) != 0x80) ++n;
            return integer(n);
        }
        std::int64_t n = 0;
        emacs_value v = a[0];
        for (; v->kind == lisp_kind::cons; v = v->cdr)
            ++n;
        // An improper list such as (1 . 2), or any non-list, signals listp with the whole
        // argument.
        if (v != nil_) {
            signal("wrong-type-argument", {sym("listp"), a[0]});
            return emacs_value{};
        }
        return integer(n);
    });
    // Reverses in place by relinking cdrs: (1 2 3) becomes (3 2 1), and the old first cons now
    // ends the list.
    define("nreverse", [this, list_arg](std::vector<emacs_value> &a) {
        if (a.size() != 1 || !list_arg(a[0])) return emacs_value{};
        emacs_value done = nil_, v = a[0];
        while (v->kind == lisp_kind::cons) {
            emacs_value next = v->cdr;
            v->cdr = done;
            done = v;
            v = next;
        }
        return done;
    });
    define("defalias", [this](std::vector<emacs_value> &a) {
        if (a.size() < 2 || a[0]->kind != lisp_kind::symbol) {
            signal("wrong-type-argument", {sym("symbolp"), a.empty() ? nil_ : a[0]});
            return emacs_value{};
        }
        // Only the function cell changes, so later funcalls through the symbol reach the new
        // definition.
        a[0]->function = a[1];
        return a[0];
    });
    define("eq", [this](std::vector<emacs_value> &a) {
        return a.size() == 2 && host_access::eq_values(a[0], a[1]) ? t_ : nil_;
    });
    define("type-of", [this](std::vector<emacs_value> &a) {
        return a.size() == 1 ? host_access::type_of(&env_, a[0]) : nullptr;
    });
    // All arguments are type-checked before any comparison; zero or one argument answers t.
    define("<=", [this](std::vector<emacs_value> &a) {
        for (emacs_value v : a)
            if (v->kind != lisp_kind::integer && v->kind != lisp_kind::real) {
                signal("wrong-type-argument", {sym("number-or-marker-p"), v});
                return emacs_value{};
            }
        for (std::size_t i = 1; i < a.size(); ++i) {
            // Two integers compare exactly; a mixed pair compares as doubles, so (<= 1 1.5) is t.
            bool le =
                a[i - 1]->kind == lisp_kind::integer && a[i]->kind == lisp_kind::integer
                    ? a[i - 1]->integer <= a[i]->integer
                    : (a[i - 1]->kind == lisp_kind::integer ? double(a[i - 1]->integer)
                                                            : a[i - 1]->real) <=
                          (a[i]->kind == lisp_kind::integer ? double(a[i]->integer) : a[i]->real);
            if (!le) return nil_;
        }
        return t_;
    });
}

// Only the private parts are freed here; finalizers of user pointers run only through collect or
// collect_all.
lisp_host::~lisp_host() {
    delete env_private_;
    delete runtime_private_;
}

// Returns the address of the stored object, which is the emacs_value handed out; its other fields
// keep their defaults.
emacs_value lisp_host::make(lisp_kind kind) {
    objects_.emplace_back();
    objects_.back().kind = kind;
    return &objects_.back();
}

// Defining a name again replaces the symbol's function cell with a new builtin object.
void lisp_host::define(const char *name,
                       std::function<emacs_value(std::vector<emacs_value> &)> fn) {
    emacs_value f = make(lisp_kind::builtin);
    f->text = name;
    f->builtin = std::move(fn);
    sym(name)->function = f;
}

void lisp_host::fault(const std::string &what) {
    faults_.push_back(what);
}

void lisp_host::signal(const char *symbol, const std::vector<emacs_value> &data) {
    // The first exit wins; a later signal leaves the earlier symbol and data in place.
    if (pending()) return;
    exit_ = emacs_funcall_exit_signal;
    exit_symbol_ = sym(symbol);
    // The data is kept as a Lisp list, so signal("error", {}) carries nil.
    exit_data_ = list(data);
}

// Interning: one object per name, which is what lets symbols be compared by identity.
emacs_value lisp_host::sym(const std::string &name) {
    auto it = obarray_.find(name);
    if (it != obarray_.end()) return it->second;
    emacs_value s = make(lisp_kind::symbol);
    s->text = name;
    obarray_[name] = s;
    return s;
}

emacs_value lisp_host::integer(std::int64_t i) {
    emacs_value v = make(lisp_kind::integer);
    v->integer = i;
    return v;
}

emacs_value lisp_host::real(double d) {
    emacs_value v = make(lisp_kind::real);
    v->real = d;
    return v;
}

emacs_value lisp_host::string(const std::string &utf8) {
    emacs_value v = make(lisp_kind::string);
    v->text = utf8;
    v->multibyte = true;
    return v;
}

emacs_value lisp_host::unibyte(const std::string &bytes) {
    emacs_value v = make(lisp_kind::string);
    v->text = bytes;
    return v;
}

emacs_value lisp_host::cons(emacs_value car, emacs_value cdr) {
    emacs_value v = make(lisp_kind::cons);
    v->car = car;
    v->cdr = cdr;
    return v;
}

// Built from the back so each cons points at the rest already made; no items gives nil_.
emacs_value lisp_host::list(const std::vector<emacs_value> &items) {
    emacs_value l = nil_;
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        l = cons(*it, l);
    return l;
}

emacs_value lisp_host::user_ptr(emacs_finalizer fin, void *ptr) {
    emacs_value v = make(lisp_kind::user_ptr);
    v->finalizer = fin;
    v->ptr = ptr;
    return v;
}

emacs_value lisp_host::funcall(emacs_value fn, ptrdiff_t nargs, emacs_value *args) {
    emacs_value f = fn;
    // A symbol is called through its function cell; an empty cell signals void-function with the
    // symbol.
    if (f->kind == lisp_kind::symbol) {
        f = f->function;
        if (!f) {
            signal("void-function", {fn});
            return nullptr;
        }
    }
    // The arguments are copied so a builtin may take them as a mutable vector.
    std::vector<emacs_value> argv(args, args + nargs);
    if (f->kind == lisp_kind::builtin) {
        emacs_value r = f->builtin(argv);
        if (!r && !pending()) fault("wrong number of arguments to " + f->text);
        return pending() ? nullptr : r;
    }
    if (f->kind != lisp_kind::module_function) {
        signal("invalid-function", {fn});
        return nullptr;
    }
    // A negative max_arity, as for variadic functions, removes the upper bound.
    if (nargs < f->min_arity || (f->max_arity >= 0 && nargs > f->max_arity)) {
        signal("wrong-number-of-arguments", {fn, integer(nargs)});
        return nullptr;
    }
    emacs_value r = f->module_fn(&env_, nargs, argv.data(), f->data);
    // A pending exit wins over any returned value.
    if (pending()) return nullptr;
    // A null result without an exit is answered with nil so the caller can go on, and the fault
    // records it.
    if (!r) {
        fault("a module function returned no value without a pending exit");
        return nil_;
    }
    return r;
}

emacs_value lisp_host::call(const std::string &name, const std::vector<emacs_value> &args) {
    // Calling with an exit still pending would be refused inside; the caller must take_signal
    // first.
    if (pending()) {
        fault("call of " + name + " with an exit already pending");
        return nullptr;
    }
    std::vector<emacs_value> argv(args);
    return funcall(sym(name), static_cast<ptrdiff_t>(argv.size()), argv.data());
}

// Looking a name up interns it, so an unknown name leaves a new symbol with an empty function
// cell.
bool lisp_host::fboundp(const std::string &name) {
    return sym(name)->function != nullptr;
}

std::string lisp_host::pending_signal() const {
    return pending() && exit_symbol_ ? exit_symbol_->text : std::string();
}

// Returns the pending signal's name and clears the exit, or "" when nothing was pending.
std::string lisp_host::take_signal() {
    std::string s = pending_signal();
    exit_ = emacs_funcall_exit_return;
    exit_symbol_ = exit_data_ = nullptr;
    return s;
}

void lisp_host::collect(emacs_value v) {
    // The collected flag makes each finalizer run at most once, even when collect_all follows
    // collect.
    if (!v || v->kind != lisp_kind::user_ptr || v->collected) return;
    v->collected = true;
    if (v->finalizer) v->finalizer(v->ptr);
}

void lisp_host::collect_all() {
    for (emacs_value_tag &o : objects_)
        collect(&o);
}

// Stops at the first non-cons, so a dotted tail is dropped and null or nil gives an empty vector.
std::vector<emacs_value> lisp_host::elements(emacs_value l) const {
    std::vector<emacs_value> out;
    for (; l && l->kind == lisp_kind::cons; l = l->cdr)
        out.push_back(l->car);
    return out;
}

bool lisp_host::equal(emacs_value a, emacs_value b) const {
    if (!a || !b) return a == b;
    if (a->kind != b->kind) return false;
    switch (a->kind) {
    case lisp_kind::integer:
        return a->integer == b->integer;
    case lisp_kind::real:
        return a->real == b->real;
    case lisp_kind::string:
        // Unibyte and multibyte strings with the same bytes are not equal.
        return a->text == b->text && a->multibyte == b->multibyte;
    case lisp_kind::cons:
        return equal(a->car, b->car) && equal(a->cdr, b->cdr);
    default:
        return a == b;
    }
}

std::string lisp_host::print(emacs_value v) const {
    if (!v) return "#<null>";
    char buf[64];
    switch (v->kind) {
    case lisp_kind::symbol:
        return v->text;
    case lisp_kind::integer:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v->integer));
        return buf;
    case lisp_kind::real:
        std::snprintf(buf, sizeof buf, "%g", v->real);
        return buf;
    case lisp_kind::string: {
        std::string s = v->multibyte ? "\"" : "#u\"";
        for (unsigned char c : v->text) {
            // Control bytes, and bytes from 0x80 up in unibyte strings, print as octal escapes: a
            // newline prints as \12.
            if (c < 0x20 || (c >= 0x80 && !v->multibyte)) {
                std::snprintf(buf, sizeof buf, "\\%o", c);
                s += buf;
            } else {
                s += static_cast<char>(c);
            }
        }
        return s + "\"";
    }
    case lisp_kind::cons: {
        std::string s = "(";
        emacs_value l = v;
        for (; l->kind == lisp_kind::cons; l = l->cdr) {
            if (l != v) s += " ";
            s += print(l->car);
        }
        // A non-nil final cdr prints in dotted form: (1 . 2).
        if (l != nil_) s += " . " + print(l);
        return s + ")";
    }
    case lisp_kind::module_function:
        return "#<module function>";
    case lisp_kind::builtin:
        return "#<subr " + v->text + ">";
    case lisp_kind::user_ptr:
        std::snprintf(buf, sizeof buf, "#<user-ptr %p>", v->ptr);
        return buf;
    }
    return "?";
}

std::vector<std::string> lisp_host::faults() const {
    std::vector<std::string> all = faults_;
    // Foreign-thread calls are counted across every host, so this line appears whenever any were
    // refused.
    if (int n = foreign_thread_calls.load())
        all.push_back(std::to_string(n) + " environment calls from a thread other than Lisp's");
    return all;
}
