/*
 * Turns option values that studies share into checked settings. A study that drives the instrument
 * gets them from instrument_settings, which picks the cores through study_cores. Thread lists are
 * read by thread_counts_of, which --threads also runs while the command line is parsed, so a bad
 * list is refused there in the same words.
 */
#include "study_entry.h"

#include <algorithm>
#include <charconv>

#include <CLI/CLI.hpp>

#include "cores.h"
#include "paths.h"
#include "survey_error.h"

namespace survey {

CLI::Validator seed_value()
{
    // That is 9007199254740991. The shift needs the LL, since 53 is beyond the width of an int.
    return whole_number_value(1, (1LL << 53) - 1);
}

std::vector<int> study_cores(const survey_options_t& o, const conditions_t& machine, int at_least)
{
    std::vector<std::vector<int>> groups = llc_groups(machine);
    return choose_cores(o.cores.list, o.cores.sample, at_least, groups.size() > 1 ? groups : machine.numa_nodes);
}

zarnith_settings_t instrument_settings(const survey_options_t& o, const conditions_t& machine, int at_least)
{
    zarnith_settings_t run = o.run;
    run.zarnith = find_zarnith(o.run.zarnith);
    // Replaces whatever repeats the copied o.run holds: the instrument's count is an option of its
    // own.
    run.repeats = o.instrument_repeats;
    run.cores = study_cores(o, machine, at_least);
    return run;
}

CLI::Option* add_threads_option(CLI::App& app, survey_options_t& o, const std::string& what)
{
    // Checked as it is parsed, as every other option's value is: a bad list is an option error.
    return app.add_option("--threads", o.threads, what)
        ->type_name("LIST")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // thread_counts_of reads "" as no list given, so an empty value has to be caught
                // before it.
                if (text.empty())
                    return "the list is empty (leave the option out for the default counts)";
                try {
                    thread_counts_of(text);
                } catch (const survey_error& e) {
                    // CLI11 names the option itself.
                    const std::string message = e.what();
                    return message.starts_with("--threads ") ? message.substr(10) : message;
                }
                return "";
            },
            "LIST", "thread counts"));
}

// "2,4,7" gives {2, 4, 7}. Order and duplicates are kept, and zero or a negative number passes.
// "2," is refused: after the comma an empty piece remains.
std::vector<int> thread_counts_of(const std::string& text)
{
    std::vector<int> counts;
    if (text.empty())
        return counts;
    size_t at = 0;
    while (true) {
        // Without a further comma find gives npos; clamped to the size, it ends the last piece and
        // the loop.
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string piece = text.substr(at, end - at);
        int n = 0;
        const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // The stop test refuses "4x", where from_chars reads the 4 and succeeds; the error test
        // refuses a number too large for int.
        if (piece.empty() || error != std::errc() || stop != piece.data() + piece.size())
            throw survey_error("--threads \"" + text + "\": " +
                               (piece.empty() ? std::string("an empty entry") : "\"" + piece + "\" is not a whole number"));
        // 010 is octal to C and CLI11 and ten to a reader: neither is guessed.
        if (piece.size() > 1 && piece[0] == '0')
            throw survey_error("--threads \"" + text + "\": \"" + piece + "\" has a leading zero (write it without)");
        counts.push_back(n);
        if (end == text.size())
            return counts;
        at = end + 1;
    }
}

}  // namespace survey
