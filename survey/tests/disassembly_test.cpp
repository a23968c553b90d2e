// The machine code of the ping-pong loops, as built into the survey's library. A figure means
// something only if each spin performs the access its mode names, one at a time, every turn: in
// cas mode a locked compare-and-swap on the line, in load-store mode a plain load from the other
// side's line in the spin and a plain store to this side's own line after it; nothing hoisted out
// of its loop, merged, widened or vectorised. The checker is itself tested on listings altered to
// show each of those faults.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "objdump_util.h"

namespace {

using objdump_util::code_t;
using objdump_util::insn_t;
using objdump_util::is_memory;
using objdump_util::accesses_memory;
using objdump_util::add_foreign_faults;
using objdump_util::loop_t;
using objdump_util::loops;
using objdump_util::altered_t;
using objdump_util::first_match;
using objdump_util::inserted;
using objdump_util::joined;
using objdump_util::replaced;
using objdump_util::which_t;

// The function whose name holds `name`, e.g. "cas_handoffs(".
code_t function(const std::string& name)
{
    static const std::map<std::string, code_t> listing =
        objdump_util::object_listing(SURVEY_LIB, "pingpong.cpp.o", SURVEY_OBJDUMP);
    return objdump_util::function_named(listing, name);
}

// ---------------------------------------------------------------------------------------------
// The checker.

bool based_on(const std::string& a, const std::string& reg)
{
    return is_memory(a) && a.find("(" + reg) != std::string::npos;
}

bool is_reg64(const std::string& a)
{
    static const std::vector<std::string> regs = {"%rax", "%rbx", "%rcx", "%rdx", "%rsi", "%rdi", "%rbp", "%r8",
                                                  "%r9",  "%r10", "%r11", "%r12", "%r13", "%r14", "%r15"};
    return std::find(regs.begin(), regs.end(), a) != regs.end();
}

int loops_holding(const code_t& code, const insn_t& in)
{
    int n = 0;
    for (const loop_t& l : loops(code))
        n += l.holds(in);
    return n;
}

// What any measured loop must not hold: vector registers, string instructions, calls, and
// memory accesses beyond the ones its mode names.
std::vector<std::string> common_faults(const code_t& code, const std::vector<const insn_t*>& named)
{
    std::vector<std::string> faults;
    if (code.empty())
        return {"the function is not in the listing"};
    for (const insn_t& in : code) {
        add_foreign_faults(in, faults);
        if (accesses_memory(in) && loops_holding(code, in) > 0 &&
            std::find(named.begin(), named.end(), &in) == named.end())
            faults.push_back("an access the mode does not name inside the loop: \"" + in.text + "\"");
    }
    return faults;
}

std::vector<std::string> cas_faults(const code_t& code)
{
    std::vector<const insn_t*> cas;
    for (const insn_t& in : code)
        if (in.op.starts_with("cmpxchg"))
            cas.push_back(&in);
    std::vector<std::string> faults = common_faults(code, cas);
    if (cas.size() != 1)
        return faults.push_back(std::to_string(cas.size()) + " compare-and-swaps instead of one"), faults;
    const insn_t& in = *cas[0];
    if (!in.locked)
        faults.push_back("the compare-and-swap has no lock prefix: \"" + in.text + "\"");
    if (in.op != "cmpxchg" || in.args.size() != 2 || !is_reg64(in.args[0]) || !based_on(in.args[1], "%rdi"))
        faults.push_back("not a 64-bit compare-and-swap on the line: \"" + in.text + "\"");
    // The spin that retries it, and the loop over hand-offs around that.
    if (loops_holding(code, in) < 2)
        faults.push_back("the compare-and-swap is not inside both the spin and the hand-off loop");
    return faults;
}

std::vector<std::string> load_store_faults(const code_t& code)
{
    // The line pointers arrive as the first two arguments: the other side's in %rdi, our own in %rsi.
    std::vector<const insn_t*> loads, stores, named;
    for (const insn_t& in : code) {
        if (in.args.size() == 2 && based_on(in.args[0], "%rdi"))
            loads.push_back(&in);
        if (in.args.size() == 2 && based_on(in.args[1], "%rsi"))
            stores.push_back(&in);
        if (accesses_memory(in) && in.args.size() == 2 && (based_on(in.args[0], "%rdi") || based_on(in.args[1], "%rsi")))
            named.push_back(&in);
    }
    std::vector<std::string> faults = common_faults(code, named);
    for (const insn_t& in : code)
        if (in.locked || in.op.starts_with("xchg") || in.op.starts_with("cmpxchg"))
            faults.push_back("a locked instruction in load-store mode: \"" + in.text + "\"");
    if (loads.size() != 1 || stores.size() != 1)
        return faults.push_back(std::to_string(loads.size()) + " loads from the other line and " +
                                std::to_string(stores.size()) + " stores to our own instead of one each"),
               faults;
    const insn_t& load = *loads[0];
    const insn_t& store = *stores[0];
    if (load.op != "mov" || !is_reg64(load.args[1]))
        faults.push_back("not a plain 64-bit load: \"" + load.text + "\"");
    if ((store.op != "mov" && store.op != "movq") || !(is_reg64(store.args[0]) || store.args[0].starts_with("$")))
        faults.push_back("not a plain 64-bit store: \"" + store.text + "\"");
    bool spun = false, handed = false;
    for (const loop_t& l : loops(code)) {
        spun = spun || (l.holds(load) && !l.holds(store));
        handed = handed || (l.holds(load) && l.holds(store));
    }
    if (!spun)
        faults.push_back("the load is not inside a spin loop of its own");
    if (!handed)
        faults.push_back("the load and the store are not inside one hand-off loop");
    return faults;
}

class listing : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WHEN_SANITIZED();
    }
};

TEST_F(listing, cas_spins_on_a_locked_compare_and_swap)
{
    const code_t code = function("cas_handoffs(");
    EXPECT_EQ(cas_faults(code), std::vector<std::string>{}) << joined(cas_faults(code));
}

TEST_F(listing, load_store_spins_on_a_plain_load_then_stores)
{
    const code_t code = function("load_store_handoffs(");
    EXPECT_EQ(load_store_faults(code), std::vector<std::string>{}) << joined(load_store_faults(code));
}

// ---------------------------------------------------------------------------------------------
// The checker on listings altered to show each fault.

bool is_cas(const insn_t& in) { return in.op == "cmpxchg"; }
bool is_load(const insn_t& in) { return in.args.size() == 2 && based_on(in.args[0], "%rdi"); }
bool is_store(const insn_t& in) { return in.args.size() == 2 && based_on(in.args[1], "%rsi"); }

// Moves an instruction in front of the function's first one, out of every loop.
code_t hoisted(const code_t& code, const which_t& which)
{
    return replaced(code, which, first_match(code, which).text, code.front().addr - 1);
}

// Which kernel a case alters: cas (true) or load-store.
using altered_listing = altered_t<bool>;

class altered : public testing::TestWithParam<altered_listing> {};

TEST_P(altered, the_checker_reports_the_fault)
{
    SKIP_WHEN_SANITIZED();
    const altered_listing& a = GetParam();
    const code_t original = function(a.kernel ? "cas_handoffs(" : "load_store_handoffs(");
    ASSERT_FALSE(original.empty());
    const code_t code = a.alter(original);
    ASSERT_NE(code.size(), 0u);
    const std::vector<std::string> faults = a.kernel ? cas_faults(code) : load_store_faults(code);
    EXPECT_NE(joined(faults).find(a.fault), std::string::npos) << "checker said:" << joined(faults);
}

INSTANTIATE_TEST_SUITE_P(
    faults, altered,
    testing::Values(
        altered_listing{"lock_prefix_removed", true,
                  [](const code_t& c) { return replaced(c, is_cas, first_match(c, is_cas).text.substr(5)); }, "no lock prefix"},
        altered_listing{"compare_and_swap_hoisted", true, [](const code_t& c) { return hoisted(c, is_cas); },
                  "not inside both"},
        altered_listing{"compare_and_swap_narrowed", true,
                  [](const code_t& c) { return replaced(c, is_cas, "lock cmpxchg %edx,(%rdi)"); }, "not a 64-bit"},
        altered_listing{"load_hoisted", false, [](const code_t& c) { return hoisted(c, is_load); }, "not inside a spin loop"},
        altered_listing{"store_moved_into_the_spin", false,
                  [](const code_t& c) {
                      return replaced(c, is_store, first_match(c, is_store).text, first_match(c, is_load).addr + 1);
                  },
                  "not inside a spin loop"},
        altered_listing{"store_made_an_exchange", false,
                  [](const code_t& c) { return replaced(c, is_store, "xchg %rcx,(%rsi)"); }, "locked instruction"},
        altered_listing{"load_vectorised", false,
                  [](const code_t& c) { return replaced(c, is_load, "movq (%rdi),%xmm0"); }, "vector register"},
        altered_listing{"load_from_our_own_line", false,
                  [](const code_t& c) { return replaced(c, is_load, "mov (%rsi),%rcx"); }, "loads from the other line"},
        altered_listing{"spilled_counter_in_the_spin", false,
                  [](const code_t& c) { return inserted(c, first_match(c, is_load).addr + 1, "mov 0x8(%rsp),%rdx"); },
                  "does not name"}),
    [](const testing::TestParamInfo<altered_listing>& p) { return std::string(p.param.name); });

}  // namespace
