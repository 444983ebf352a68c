// The entry point against stand-in runtimes: an Emacs older than 28 hands over a shorter
// environment (no make_unibyte_string), and the module must refuse to start rather than call
// through fields that environment does not have.
#include "module/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct host {
    emacs_runtime runtime{};
    emacs_env_28 env{};
    std::vector<std::string> defined;
    int environments = 0;
};

host *current;

emacs_env *get_environment(emacs_runtime *) {
    ++current->environments;
    return &current->env;
}

// Symbols are their own names; the function values are the table rows.
emacs_value intern(emacs_env *, const char *name) {
    return reinterpret_cast<emacs_value>(const_cast<char *>(name));
}
emacs_value make_function(emacs_env *, ptrdiff_t, ptrdiff_t, trel_primitive, const char *, void *) {
    return reinterpret_cast<emacs_value>(current);
}
emacs_value funcall(emacs_env *, emacs_value fn, ptrdiff_t nargs, emacs_value *args) {
    if (std::strcmp(reinterpret_cast<const char *>(fn), "defalias") == 0 && nargs == 2)
        current->defined.emplace_back(reinterpret_cast<const char *>(args[0]));
    return fn;
}

// A host whose environment is only size bytes long: every function beyond it stays null, and
// so do all of them when size is below the first one, as a crash would show.
void make_host(host &h, ptrdiff_t runtime_size, ptrdiff_t env_size) {
    current = &h;
    h.runtime.size = runtime_size;
    h.runtime.get_environment = get_environment;
    h.env.size = env_size;
    if (env_size >= static_cast<ptrdiff_t>(sizeof(emacs_env_28))) {
        h.env.intern = intern;
        h.env.make_function = make_function;
        h.env.funcall = funcall;
    }
}

} // namespace

TEST(ModuleInit, RefusesTheRecordsOfAnOlderEmacs) {
    struct row {
        const char *what;
        ptrdiff_t runtime_size, env_size;
        int environments;
    } rows[] = {
        {"Emacs 27 environment", sizeof(emacs_runtime), sizeof(emacs_env_27), 1},
        {"Emacs 25 environment", sizeof(emacs_runtime), sizeof(emacs_env_25), 1},
        {"runtime record too short", sizeof(ptrdiff_t), sizeof(emacs_env_28), 0},
    };
    for (const row &r : rows) {
        host h;
        make_host(h, r.runtime_size, r.env_size);
        EXPECT_NE(emacs_module_init(&h.runtime), 0) << r.what;
        EXPECT_EQ(h.environments, r.environments) << r.what;
        EXPECT_TRUE(h.defined.empty()) << r.what;
    }
}

TEST(ModuleInit, DefinesEveryPrimitiveOnEmacs28) {
    host h;
    make_host(h, sizeof(emacs_runtime), sizeof(emacs_env_28));
    EXPECT_EQ(emacs_module_init(&h.runtime), 0);
    ASSERT_EQ(h.defined.size(), std::size_t(trel_primitive_count + trel_extra_primitive_count));
    EXPECT_EQ(h.defined.front(), "trel-video-mpv--native-available-p");
    EXPECT_EQ(h.defined.back(), trel_extra_primitive_table[trel_extra_primitive_count - 1].name);
}
