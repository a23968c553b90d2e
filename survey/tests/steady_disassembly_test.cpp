// The machine code of the steady kernels, as built into the survey's library. A count means
// something only if every operation is the access its kernel names, one at a time: a locked byte
// add, a byte load and a locked byte compare-and-swap retried together, or a plain byte store
// (to the area, or to the global byte), once per operation, nothing hoisted, merged, widened or
// vectorised; and if the measured loop does nothing else: the phase is looked at only between
// chunks of operations, while the loop around the chunks does look at it every time, and nothing
// is stored beside the operations (the thread notes its count outside the loop, when the phase
// has moved). The checker is itself tested on listings altered to show each of those faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "objdump_util.h"


namespace {

using namespace objdump_util;

struct kernel_t {
    const char* function;  // as it appears in the demangled name
    bool locked;           // the operation is a locked instruction
    bool reloads;          // a plain byte load before every attempt (the CAS loop)
    bool global;           // the target is the global byte, addressed relative to the code
    int chunk;             // operations between two looks at the phase
};

const kernel_t atomic_add_line{"atomic_add_line_loop(", true, false, false, 64};
const kernel_t cas_line{"cas_line_loop(", true, true, false, 64};
const kernel_t writer{"writer_loop(", false, false, false, 64};
const kernel_t writer_global_data{"writer_global_data_loop(", false, false, true, 64};

code_t function(const kernel_t& k)
{
    static const std::map<std::string, code_t> listing = object_listing(SURVEY_LIB, "steady.cpp.o", SURVEY_OBJDUMP);
    return function_named(listing, k.function);
}

// ---------------------------------------------------------------------------------------------
// The checker.

int reg_width(const std::string& a)
{
    static const std::vector<std::string> bytes = {"%al", "%bl", "%cl", "%dl", "%sil", "%dil", "%bpl", "%spl"};
    static const std::vector<std::string> dwords = {"%eax", "%ebx", "%ecx", "%edx", "%esi", "%edi", "%ebp", "%esp"};
    static const std::vector<std::string> qwords = {"%rax", "%rbx", "%rcx", "%rdx", "%rsi", "%rdi", "%rbp", "%rsp"};
    const auto in = [&](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), a) != v.end(); };
    if (in(bytes) || (a.starts_with("%r") && a.ends_with("b") && a.size() <= 5))
        return 8;
    if (in(dwords) || (a.starts_with("%r") && a.ends_with("d") && a.size() <= 5))
        return 32;
    if (in(qwords) || (a.starts_with("%r") && a.size() <= 4 && isdigit(static_cast<unsigned char>(a[2]))))
        return 64;
    return 0;
}

bool stores(const insn_t& in)
{
    return in.args.size() == 2 && is_memory(in.args[1]) && !is_memory(in.args[0]);
}

bool loads(const insn_t& in)
{
    return in.args.size() == 2 && is_memory(in.args[0]) && !is_memory(in.args[1]);
}

// The one access of an operation: a locked instruction or a read-modify-write of memory that
// should have been one (so that a lost prefix is named as such), or a plain store of a byte.
bool is_operation(const kernel_t& k, const insn_t& in)
{
    if (!accesses_memory(in))
        return false;
    if (in.locked || in.op.starts_with("xchg") || in.op.starts_with("cmpxchg"))
        return true;
    static const std::vector<std::string> updates = {"add", "addb", "xadd", "xaddb", "inc", "incb"};
    if (k.locked)
        return stores(in) && std::find(updates.begin(), updates.end(), in.op) != updates.end();
    return stores(in) && (in.op == "movb" || reg_width(in.args[0]) == 8);
}

// The CAS loop's load of the expected value: a byte loaded into a register.
bool is_reload(const insn_t& in)
{
    return loads(in) && (in.op == "movzbl" || in.op == "movzbw" || (in.op == "mov" && reg_width(in.args[1]) == 8));
}

// The look at the phase: a 64-bit load, or a comparison against the word in memory.
bool is_phase_load(const insn_t& in)
{
    if (in.op == "mov" && loads(in))
        return reg_width(in.args[1]) == 64;
    return (in.op == "cmp" || in.op == "cmpq") && in.args.size() == 2 && is_memory(in.args[1]);
}

std::vector<const insn_t*> matching(const code_t& code, const std::function<bool(const insn_t&)>& which)
{
    std::vector<const insn_t*> out;
    for (const insn_t& in : code)
        if (which(in))
            out.push_back(&in);
    return out;
}

std::string immediate(int n)
{
    char text[32];
    snprintf(text, sizeof text, "$0x%x", n);
    return text;
}

std::vector<std::string> faults_of(const kernel_t& k, const code_t& code)
{
    if (code.empty())
        return {"the function is not in the listing"};
    std::vector<std::string> faults;
    const std::vector<loop_t> all = loops(code);
    const auto in_a_loop = [&](const insn_t& in) {
        return std::any_of(all.begin(), all.end(), [&](const loop_t& l) { return l.holds(in); });
    };
    for (const insn_t& in : code) {
        add_foreign_faults(in, faults);
        if (!k.locked && (in.locked || in.op.starts_with("xchg")))
            faults.push_back("a locked instruction in a plain-store kernel: \"" + in.text + "\"");
        if (!accesses_memory(in) || !in_a_loop(in) || is_operation(k, in) || (k.reloads && is_reload(in)))
            continue;
        if (stores(in))
            faults.push_back("a store the kernel does not name inside the loop: \"" + in.text + "\"");
        else if (!is_phase_load(in))
            faults.push_back("an access the kernel does not name inside the loop: \"" + in.text + "\"");
    }

    const std::vector<const insn_t*> ops = matching(code, [&](const insn_t& in) { return is_operation(k, in); });
    const std::vector<const insn_t*> looks = matching(code, is_phase_load);
    if (ops.size() != 1 || looks.size() != 1) {
        faults.push_back(std::to_string(ops.size()) + " operations and " + std::to_string(looks.size()) +
                         " looks at the phase instead of one each");
        return faults;
    }
    const insn_t& op = *ops[0];
    const insn_t& look = *looks[0];
    if (k.locked && !op.locked)
        faults.push_back("the operation has no lock prefix: \"" + op.text + "\"");
    const bool byte = op.op.ends_with("b") || std::any_of(op.args.begin(), op.args.end(), [](const std::string& a) {
                          return reg_width(a) == 8;
                      });
    if (!byte)
        faults.push_back("the operation is not a byte access: \"" + op.text + "\"");
    const bool rip = op.args.back().find("(%rip)") != std::string::npos;
    if (k.global != rip)
        faults.push_back(std::string(k.global ? "the store is not to the global byte" : "the operation is not on the area") +
                         ": \"" + op.text + "\"");

    // The chunk loop: around the operation, without the look. The loop around the chunks: with both.
    const loop_t* chunk_loop = nullptr;
    const loop_t* outer = nullptr;
    for (const loop_t& l : all) {
        if (l.holds(op) && !l.holds(look))
            chunk_loop = &l;
        if (l.holds(op) && l.holds(look))
            outer = &l;
    }
    if (chunk_loop == nullptr)
        faults.push_back("no loop runs the operations without looking at the phase: it is looked at every operation");
    if (outer == nullptr)
        faults.push_back("the look at the phase is not in a loop around the operations");
    if (outer != nullptr) {
        const std::string n = immediate(k.chunk);
        int seen = 0;
        for (const insn_t& in : code)
            seen += outer->holds(in) && std::find(in.args.begin(), in.args.end(), n) != in.args.end();
        if (seen < 2)
            faults.push_back("the chunk of " + std::to_string(k.chunk) +
                             " operations is not both the loop's bound and the count's step");
    }
    if (k.reloads) {
        const std::vector<const insn_t*> reloads = matching(code, is_reload);
        bool retried = false;
        for (const loop_t& l : all)
            retried = retried || (reloads.size() == 1 && l.holds(*reloads[0]) && l.holds(op) &&
                                  reloads[0]->addr < op.addr &&
                                  std::count_if(code.begin(), code.end(),
                                                [&](const insn_t& in) { return l.holds(in) && accesses_memory(in); }) == 2);
        if (!retried)
            faults.push_back("the expected value is not loaded afresh before every attempt, in a retry loop of its own");
    }
    return faults;
}

class steady_listing : public testing::TestWithParam<kernel_t> {};

TEST_P(steady_listing, performs_each_operation_once_and_looks_at_the_phase_between_chunks)
{
    SKIP_WHEN_SANITIZED();
    const std::vector<std::string> faults = faults_of(GetParam(), function(GetParam()));
    EXPECT_EQ(faults, std::vector<std::string>{}) << joined(faults);
}

INSTANTIATE_TEST_SUITE_P(kernels, steady_listing, testing::Values(atomic_add_line, cas_line, writer, writer_global_data),
                         [](const testing::TestParamInfo<kernel_t>& p) {
                             std::string name = p.param.function;
                             return name.substr(0, name.find("_loop("));
                         });

// ---------------------------------------------------------------------------------------------
// The checker on listings altered to show each fault.

which_t operation_of(const kernel_t& k)
{
    return [k](const insn_t& in) { return is_operation(k, in); };
}

using altered = altered_t<kernel_t>;

class steady_altered : public testing::TestWithParam<altered> {};

TEST_P(steady_altered, the_checker_reports_the_fault)
{
    SKIP_WHEN_SANITIZED();
    expect_fault_found(GetParam(), function, faults_of);
}

const which_t op_add = operation_of(atomic_add_line);
const which_t op_store = operation_of(writer);
const which_t op_global = operation_of(writer_global_data);

INSTANTIATE_TEST_SUITE_P(
    faults, steady_altered,
    testing::Values(
        altered{"lock_prefix_removed", atomic_add_line,
                  [](const code_t& c) { return replaced(c, op_add, "addb $0x1,(%rdx)"); }, "no lock prefix"},
        altered{"add_widened", atomic_add_line,
                  [](const code_t& c) { return replaced(c, op_add, "lock addl $0x1,(%rdx)"); }, "not a byte access"},
        altered{"two_operations_per_turn", atomic_add_line,
                  [](const code_t& c) { return inserted(c, first_match(c, op_add).addr + 1, first_match(c, op_add).text); },
                  "2 operations"},
        altered{"phase_looked_at_every_operation", atomic_add_line,
                  [](const code_t& c) {
                      return replaced(c, is_phase_load, first_match(c, is_phase_load).text, first_match(c, op_add).addr + 1);
                  },
                  "looked at every operation"},
        altered{"phase_load_hoisted", atomic_add_line,
                  [](const code_t& c) {
                      return replaced(c, is_phase_load, first_match(c, is_phase_load).text, c.front().addr - 1);
                  },
                  "not in a loop around"},
        // The frame that stored the thread's count after every chunk, beside the operations.
        altered{"count_stored_after_each_chunk", atomic_add_line,
                  [](const code_t& c) { return inserted(c, first_match(c, is_phase_load).addr + 1, "mov %r9,0x40(%r10)"); },
                  "a store the kernel does not name"},
        altered{"count_stored_after_each_chunk_of_stores", writer,
                  [](const code_t& c) { return inserted(c, first_match(c, is_phase_load).addr + 1, "mov %r9,(%rcx)"); },
                  "a store the kernel does not name"},
        altered{"call_in_the_kernel", atomic_add_line,
                  [](const code_t& c) { return inserted(c, first_match(c, op_add).addr + 1, "call 0 <now>"); }, "in the kernel"},
        altered{"chunk_bound_lost", atomic_add_line,
                  [](const code_t& c) {
                      return replaced(c, [](const insn_t& in) { return in.op == "mov" && in.args.front() == "$0x40"; },
                                      "mov $0x20,%ecx");
                  },
                  "chunk of 64"},
        altered{"expected_value_loaded_once", cas_line,
                  [](const code_t& c) { return replaced(c, is_reload, first_match(c, is_reload).text, c.front().addr + 1); },
                  "loaded afresh"},
        altered{"store_vectorised", writer,
                  [](const code_t& c) { return replaced(c, op_store, "movdqu %xmm0,(%rdi,%rax,1)"); },
                  "vector register"},
        altered{"store_made_an_exchange", writer,
                  [](const code_t& c) { return replaced(c, op_store, "xchg %dl,(%rdi,%rax,1)"); },
                  "locked instruction in a plain-store kernel"},
        altered{"store_widened", writer,
                  [](const code_t& c) { return replaced(c, op_store, "mov %edx,(%rdi,%rax,1)"); }, "does not name"},
        altered{"spill_in_the_chunk_loop", writer,
                  [](const code_t& c) { return inserted(c, first_match(c, op_store).addr + 1, "mov 0x8(%rsp),%rdx"); },
                  "2 looks at the phase"},
        altered{"global_store_sent_to_the_area", writer_global_data,
                  [](const code_t& c) { return replaced(c, op_global, "mov %al,(%rdi)"); },
                  "not to the global byte"}),
    [](const testing::TestParamInfo<altered>& p) { return std::string(p.param.name); });

}  // namespace
