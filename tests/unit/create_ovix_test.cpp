// The create-ovix primitive when Emacs cannot take the player: the user pointer or the token
// string cannot be made. Real Emacs fails those calls only with a type error pending from the
// option list (which stops before the string), so an environment of our own fails them on
// demand here, against the fake libmpv.
#include "lifecycle/lifecycle.h"
#include "mpvlib/mpvlib.h"
#include "lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#ifndef TREL_TEST_FAKE_PATH
#error "TREL_TEST_FAKE_PATH names the fake libmpv"
#endif

namespace {

// What the stand-in environment did, and what it is told to refuse.
struct env_script {
    bool refuse_user_ptr = false;
    bool refuse_string = false;
    bool refuse_funcall = false;
    void (*finalizer)(void *) noexcept = nullptr;
    void *user_ptr = nullptr;
    int strings = 0;
    int funcalls = 0;
    std::string text; // the last string made
};
env_script g_script;
emacs_value_tag *const g_some_value = reinterpret_cast<emacs_value_tag *>(&g_script);

emacs_value make_user_ptr(emacs_env *, void (*fin)(void *) noexcept, void *ptr) noexcept {
    if (g_script.refuse_user_ptr) return nullptr;
    g_script.finalizer = fin;
    g_script.user_ptr = ptr;
    return g_some_value;
}
emacs_value make_string(emacs_env *, const char *s, ptrdiff_t len) noexcept {
    ++g_script.strings;
    g_script.text.assign(s, static_cast<std::size_t>(len));
    return g_script.refuse_string ? nullptr : g_some_value;
}
emacs_value intern(emacs_env *, const char *) noexcept {
    return g_some_value;
}
emacs_value funcall(emacs_env *, emacs_value, ptrdiff_t, emacs_value *) noexcept {
    ++g_script.funcalls;
    return g_script.refuse_funcall ? nullptr : g_some_value;
}

emacs_env stand_in_env() {
    emacs_env env;
    std::memset(&env, 0, sizeof env); // any other call crashes the test
    env.size = sizeof env;
    env.make_user_ptr = make_user_ptr;
    env.make_string = make_string;
    env.intern = intern;
    env.funcall = funcall;
    return env;
}

long long fake_count(const char *name) {
    auto fn =
        reinterpret_cast<long long (*)(const char *)>(trel_lib_symbol(g_mpv.lib, "fake_mpv_count"));
    return fn ? fn(name) : -1;
}

bool table_empty() {
    for (const pending_bind &slot : g_pending_binds)
        if (slot.token != 0 || slot.player) return false;
    return true;
}

class CreateOvix : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TREL_VIDEO_MPV_LIBRARY", TREL_TEST_FAKE_PATH, 1);
        ASSERT_TRUE(trel_mpv_ensure_loaded(nullptr));
        ASSERT_NE(trel_lib_symbol(g_mpv.lib, "fake_mpv_count"), nullptr) << "not the fake libmpv";
        g_script = env_script{};
        ASSERT_TRUE(table_empty());
        live = fake_count("live-cores");
        destroyed = fake_count("terminate-destroy");
    }
    long long live = 0, destroyed = 0;
    emacs_value create() {
        emacs_env env = stand_in_env();
        return f_create_ovix(&env, 0, nullptr, nullptr);
    }
};

TEST_F(CreateOvix, MadePairParksThePlayer) {
    std::uint64_t token = g_next_bind_token;
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(g_script.funcalls, 1); // cons of the user pointer and the token text
    auto *p = static_cast<trel_mpv_player *>(g_script.user_ptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->bind_token, token);
    EXPECT_EQ(p->mpv_refs.load(), 2);
    EXPECT_EQ(p->refs.load(), 2);
    EXPECT_FALSE(table_empty());
    // The collector: the owner's references go, and the player stays open in the table for
    // the host to claim.
    g_script.finalizer(p);
    EXPECT_FALSE(table_empty());
    EXPECT_EQ(p->closed.load(), 0);
    EXPECT_EQ(p->mpv_refs.load(), 1);
    EXPECT_EQ(p->refs.load(), 1);
    EXPECT_EQ(fake_count("live-cores"), live + 1);
    std::string text = std::to_string(token);
    ASSERT_EQ(trel_mpv_claim(text.c_str()), p);
    EXPECT_TRUE(table_empty());
    trel_mpv_drop_mpv_ref(p); // the claimer's give-back releases the core, then the record
    EXPECT_EQ(fake_count("live-cores"), live);
    EXPECT_EQ(fake_count("terminate-destroy"), destroyed + 1);
    trel_mpv_drop_ref(p);
}

TEST_F(CreateOvix, NoUserPointerLeavesNothingBehind) {
    g_script.refuse_user_ptr = true;
    std::uint64_t token = g_next_bind_token;
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(g_script.strings, 0);
    // The token was spent and the slot emptied; the core is gone and the record freed (a leak
    // shows under LeakSanitizer).
    EXPECT_EQ(g_next_bind_token, token + 1);
    EXPECT_TRUE(table_empty());
    EXPECT_EQ(fake_count("live-cores"), live);
    EXPECT_EQ(fake_count("terminate-destroy"), destroyed + 1);
}

// Once the user pointer exists, a missing token text or pair closes the player at once.
TEST_F(CreateOvix, NoTokenTextOrPairClosesThePlayerAtOnce) {
    for (bool refuse_string : {true, false}) {
        SCOPED_TRACE(refuse_string ? "no token text" : "no pair");
        g_script = env_script{};
        g_script.refuse_string = refuse_string;
        g_script.refuse_funcall = !refuse_string;
        long long destroyed_before = fake_count("terminate-destroy");
        std::uint64_t token = g_next_bind_token;
        EXPECT_EQ(create(), nullptr);
        EXPECT_EQ(g_script.strings, 1);
        auto *p = static_cast<trel_mpv_player *>(g_script.user_ptr);
        ASSERT_NE(p, nullptr);
        // Closed at once: out of its slot, core released; only the user pointer's record
        // reference is left, for the finalizer.
        EXPECT_EQ(p->closed.load(), 1);
        EXPECT_EQ(p->bind_token, 0u);
        EXPECT_TRUE(table_empty());
        EXPECT_EQ(p->mpv_refs.load(), 0);
        EXPECT_EQ(p->mpv, nullptr);
        EXPECT_EQ(p->refs.load(), 1);
        EXPECT_EQ(fake_count("live-cores"), live);
        EXPECT_EQ(fake_count("terminate-destroy"), destroyed_before + 1);
        std::string text = std::to_string(token);
        EXPECT_EQ(trel_mpv_claim(text.c_str()), nullptr);
        g_script.finalizer(p);
        EXPECT_EQ(fake_count("terminate-destroy"), destroyed_before + 1);
    }
}

// The counter wraps past the largest token to 1, never handing out 0.
TEST_F(CreateOvix, TokensWrapToOne) {
    g_next_bind_token = UINT64_MAX;
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(g_script.text, "18446744073709551615");
    auto *first = static_cast<trel_mpv_player *>(g_script.user_ptr);
    EXPECT_EQ(g_next_bind_token, 0u);
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(g_script.text, "1");
    auto *second = static_cast<trel_mpv_player *>(g_script.user_ptr);
    EXPECT_EQ(g_next_bind_token, 2u);
    // The twenty digits claim the first player.
    EXPECT_EQ(trel_mpv_claim("18446744073709551615"), first);
    trel_mpv_drop_mpv_ref(first);
    trel_mpv_drop_ref(first);
    trel_mpv_finalize(first);
    trel_mpv_finalize(second); // still waiting: claimed below
    EXPECT_EQ(trel_mpv_claim("1"), second);
    trel_mpv_drop_mpv_ref(second);
    trel_mpv_drop_ref(second);
    EXPECT_TRUE(table_empty());
    EXPECT_EQ(fake_count("live-cores"), live);
}

} // namespace
