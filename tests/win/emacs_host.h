// A stand-in for Emacs that loads a dynamic module and calls its functions: the part of the
// module environment that the primitives use (symbols, integers, floats, strings, unibyte
// strings, cons cells, the Lisp functions they reach through funcall, user pointers with
// finalizers, and the pending non-local exit), with Emacs's rules where they matter:
//
// - While a non-local exit is pending, every environment function but the non_local_exit_*
//   family answers its null or zero value at once, as Emacs does.
// - Wrong types signal as Emacs does (wrong-type-argument and friends) and leave the exit
//   pending; a module function that returns with an exit pending passes it on to its caller.
// - Misuse that Emacs would catch with --module-assertions or that would crash it (an
//   environment call from another thread, make_string with bytes that are not UTF-8, a null
//   value, a function the stand-in does not offer) is recorded in faults().
//
// Values live until the host is destroyed; collect() plays the garbage collector for a user
// pointer by running its finalizer once.
#pragma once

#include <emacs-module.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum class lisp_kind { symbol, integer, real, string, cons, module_function, builtin, user_ptr };

struct emacs_value_tag {
    lisp_kind kind = lisp_kind::symbol;
    std::string text; // a symbol's name or a string's bytes
    bool multibyte = false;
    std::int64_t integer = 0;
    double real = 0;
    emacs_value car = nullptr, cdr = nullptr;
    emacs_value function = nullptr; // a symbol's function cell
    ptrdiff_t min_arity = 0, max_arity = 0;
    emacs_function module_fn = nullptr;
    void *data = nullptr;
    std::function<emacs_value(std::vector<emacs_value> &)> builtin;
    emacs_finalizer finalizer = nullptr;
    void *ptr = nullptr;
    bool collected = false;
};

struct emacs_env_private;
struct emacs_runtime_private;

class lisp_host {
  public:
    lisp_host();
    ~lisp_host();
    lisp_host(const lisp_host &) = delete;
    lisp_host &operator=(const lisp_host &) = delete;

    emacs_env *env() { return &env_; }
    emacs_runtime *runtime() { return &runtime_; }

    // Lisp data made by "Lisp".
    emacs_value nil() const { return nil_; }
    emacs_value t() const { return t_; }
    emacs_value sym(const std::string &name);
    emacs_value integer(std::int64_t i);
    emacs_value real(double d);
    emacs_value string(const std::string &utf8);
    emacs_value unibyte(const std::string &bytes);
    emacs_value cons(emacs_value car, emacs_value cdr);
    emacs_value list(const std::vector<emacs_value> &items);
    emacs_value user_ptr(emacs_finalizer fin, void *ptr);

    // funcall of the function named name; an exit that the call leaves stays pending.
    emacs_value call(const std::string &name, const std::vector<emacs_value> &args);
    bool fboundp(const std::string &name);

    // The pending non-local exit: its symbol ("" when none); taking it clears it.
    std::string pending_signal() const;
    std::string take_signal();

    // Runs a user pointer's finalizer as the collector would, once.
    void collect(emacs_value v);
    // Collects every user pointer not yet collected.
    void collect_all();

    // Inspection.
    bool is(emacs_value v, lisp_kind k) const { return v && v->kind == k; }
    std::vector<emacs_value> elements(emacs_value list) const;
    bool equal(emacs_value a, emacs_value b) const;
    std::string print(emacs_value v) const;

    // Misuse of the environment seen so far.
    std::vector<std::string> faults() const;

    // The next make_user_ptr fails as Emacs's does when memory runs out.
    bool fail_next_make_user_ptr = false;

  private:
    friend struct host_access;
    emacs_value make(lisp_kind kind);
    emacs_value funcall(emacs_value fn, ptrdiff_t nargs, emacs_value *args);
    void signal(const char *symbol, const std::vector<emacs_value> &data);
    void fault(const std::string &what);
    void define(const char *name, std::function<emacs_value(std::vector<emacs_value> &)> fn);
    bool pending() const { return exit_ != emacs_funcall_exit_return; }

    std::deque<emacs_value_tag> objects_;
    std::map<std::string, emacs_value> obarray_;
    emacs_value nil_ = nullptr, t_ = nullptr;
    enum emacs_funcall_exit exit_ = emacs_funcall_exit_return;
    emacs_value exit_symbol_ = nullptr, exit_data_ = nullptr;
    std::vector<std::string> faults_;
    emacs_env env_{};
    emacs_runtime runtime_{};
    emacs_env_private *env_private_;
    emacs_runtime_private *runtime_private_;
};
