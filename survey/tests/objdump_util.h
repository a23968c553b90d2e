// Reading the machine code of one object of the survey's library: the object is taken out of the
// archive into a folder of its own and disassembled with objdump; each function becomes a list of
// instructions, with the loops its backward jumps close. For tests that prove measured loops, and
// test their checkers on listings altered to show each fault.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Sanitizer builds instrument every access: the loops are checked in plain builds.
#define SKIP_WHEN_SANITIZED()                                                                            \
    do {                                                                                                 \
        if (SURVEY_SANITIZED)                                                                            \
            GTEST_SKIP() << "sanitizer builds instrument every access; the loops are checked in plain builds"; \
    } while (0)

namespace objdump_util {

struct insn_t {
    uint64_t addr = 0;
    bool locked = false;
    std::string op;                  // mnemonic without the lock prefix
    std::vector<std::string> args;   // AT&T order: source first
    std::optional<uint64_t> target;  // of a direct jump
    std::string text;
};

using code_t = std::vector<insn_t>;

// Operands split at commas outside parentheses.
inline std::vector<std::string> operands(const std::string& s)
{
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    for (char c : s) {
        depth += (c == '(') - (c == ')');
        if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
        } else if (!isspace(static_cast<unsigned char>(c))) {
            cur += c;
        }
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

// One instruction as objdump prints it after the address: "lock cmpxchg %cl,(%rdx)".
inline insn_t parse_insn(uint64_t addr, const std::string& printed)
{
    insn_t in;
    in.addr = addr;
    std::string text = printed.substr(0, printed.find('#'));
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    in.text = text;
    if (text.starts_with("lock ")) {
        in.locked = true;
        text.erase(0, text.find_first_not_of(' ', 5));
    }
    const size_t space = text.find_first_of(" \t");
    in.op = text.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : text.substr(text.find_first_not_of(" \t", space));
    if (in.op.starts_with("j") && !rest.empty() && isxdigit(static_cast<unsigned char>(rest[0])))
        in.target = std::stoull(rest, nullptr, 16);
    else
        in.args = operands(rest);
    return in;
}

inline bool is_padding(const insn_t& in)
{
    return in.op.starts_with("nop") || (in.op == "xchg" && in.args == std::vector<std::string>{"%ax", "%ax"}) ||
           in.op == "data16" || in.op == "cs";
}

// Functions of `objdump -d --no-show-raw-insn -C` by demangled name, padding left out.
inline std::map<std::string, code_t> parse_listing(FILE* pipe)
{
    std::map<std::string, code_t> functions;
    code_t* current = nullptr;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        const size_t open = line.find(" <");
        if (open != std::string::npos && line.ends_with(">:")) {
            current = &functions[line.substr(open + 2, line.size() - open - 4)];
            continue;
        }
        const size_t colon = line.find(":\t");
        if (current == nullptr || colon == std::string::npos)
            continue;
        const std::string address = line.substr(0, colon);
        if (address.find_first_not_of(" 0123456789abcdef") != std::string::npos)
            continue;
        insn_t in = parse_insn(std::stoull(address, nullptr, 16), line.substr(colon + 2));
        if (!is_padding(in))
            current->push_back(in);
    }
    return functions;
}

// The functions of `object` (e.g. "steady.cpp.o") in the archive `library`; empty when it cannot
// be had.
inline std::map<std::string, code_t> object_listing(const std::string& library, const std::string& object,
                                                    const std::string& objdump)
{
    char dir[] = "/tmp/survey-disassembly-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    const std::string folder = dir;
    std::map<std::string, code_t> functions;
    const std::string extract = "cd " + folder + " && ar x " + library + " " + object;
    if (system(extract.c_str()) == 0) {
        const std::string command = objdump + " -d --no-show-raw-insn -C " + folder + "/" + object;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            functions = parse_listing(pipe);
            pclose(pipe);
        }
    }
    unlink((folder + "/" + object).c_str());
    rmdir(folder.c_str());
    return functions;
}

// The code of the first function whose name holds `name`; empty when there is none.
inline code_t function_named(const std::map<std::string, code_t>& listing, const std::string& name)
{
    for (const auto& [symbol, code] : listing)
        if (symbol.find(name) != std::string::npos)
            return code;
    return {};
}

inline bool is_memory(const std::string& a)
{
    return a.find('(') != std::string::npos;
}

// An instruction that reads or writes memory through an operand.
inline bool accesses_memory(const insn_t& in)
{
    if (in.op.starts_with("lea") || in.op.starts_with("nop"))
        return false;
    return std::any_of(in.args.begin(), in.args.end(), is_memory);
}

// What no measured loop may hold, in one instruction: a vector register (the access is not the
// word the kernel names), a string instruction or a call (neither is the access alone).
inline void add_foreign_faults(const insn_t& in, std::vector<std::string>& faults)
{
    for (const std::string& a : in.args)
        if (a.find("%xmm") != std::string::npos || a.find("%ymm") != std::string::npos ||
            a.find("%zmm") != std::string::npos || a.find("%mm") != std::string::npos)
            faults.push_back("vector register in \"" + in.text + "\"");
    if (in.op.starts_with("rep") || in.op.starts_with("call"))
        faults.push_back("\"" + in.text + "\" in the kernel");
}

struct loop_t {
    uint64_t from, to;  // the back edge's target and the jump itself
    bool holds(const insn_t& in) const { return in.addr >= from && in.addr <= to; }
};

// Every loop closed by a backward jump within the function.
inline std::vector<loop_t> loops(const code_t& code)
{
    std::vector<loop_t> out;
    for (const insn_t& in : code)
        if (in.target && *in.target <= in.addr && !code.empty() && *in.target >= code.front().addr)
            out.push_back({*in.target, in.addr});
    return out;
}

// Instructions sorted back into address order after a test moved some.
inline code_t sorted(code_t code)
{
    std::stable_sort(code.begin(), code.end(), [](const insn_t& a, const insn_t& b) { return a.addr < b.addr; });
    return code;
}

// The faults a checker found, one a line, for a failure message.
inline std::string joined(const std::vector<std::string>& faults)
{
    std::string text;
    for (const std::string& f : faults)
        text += "\n  " + f;
    return text;
}

// ---- Listings altered to show a fault

using which_t = std::function<bool(const insn_t&)>;

// The first instruction `which` picks; an empty one when there is none.
inline const insn_t& first_match(const code_t& code, const which_t& which)
{
    for (const insn_t& in : code)
        if (which(in))
            return in;
    static const insn_t none;
    return none;
}

// Replaces the first instruction `which` picks by `text` at the address `at` (its own when 0),
// keeping the order.
inline code_t replaced(code_t code, const which_t& which, const std::string& text, uint64_t at = 0)
{
    for (insn_t& in : code)
        if (which(in)) {
            in = parse_insn(at != 0 ? at : in.addr, text);
            break;
        }
    return sorted(code);
}

inline code_t inserted(code_t code, uint64_t at, const std::string& text)
{
    code.push_back(parse_insn(at, text));
    return sorted(code);
}

inline code_t dropped(code_t code, const which_t& which)
{
    code.erase(std::find_if(code.begin(), code.end(), which));
    return code;
}

// One altered listing of the function of `kernel`, and what the checker must say of it.
template <typename kernel_t>
struct altered_t {
    const char* name;
    kernel_t kernel;
    std::function<code_t(const code_t&)> alter;
    const char* fault;
};

template <typename kernel_t>
void PrintTo(const altered_t<kernel_t>& a, std::ostream* os)
{
    *os << a.name;
}

// The checker `faults_of` finds the fault of `a` in the altered code of `function_of(a.kernel)`.
template <typename kernel_t, typename function_of_t, typename faults_of_t>
void expect_fault_found(const altered_t<kernel_t>& a, const function_of_t& function_of, const faults_of_t& faults_of)
{
    const code_t original = function_of(a.kernel);
    ASSERT_FALSE(original.empty());
    const std::vector<std::string> faults = faults_of(a.kernel, a.alter(original));
    EXPECT_NE(joined(faults).find(a.fault), std::string::npos) << "checker said:" << joined(faults);
}

}  // namespace objdump_util
