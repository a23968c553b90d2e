/*
 * Copies a measured steady run into the record that studies keep, and writes that record as JSON.
 */
#include "steady_record.h"

#include "checked_json.h"

namespace survey {

using nlohmann::json;

steady_run_record_t steady_record(const steady_run_t& run, int repeat)
{
    // The empty fifth member is the fairness, left for the caller to fill; the threads are added
    // below.
    steady_run_record_t r{repeat, run.window_ns, static_cast<long long>(run.window_ops), run.throughput_ops, {},
                          run.all_running, {}};
    // The four empty members are begin_ns, end_ns, offset and word, which a study sets afterwards
    // if it keeps them.
    for (const steady_thread_t& t : run.threads)
        r.threads.push_back({t.core, static_cast<long long>(t.ops), static_cast<long long>(t.window_ops), t.ns_per_op,
                             {}, {}, {}, {}});
    return r;
}

json to_json(const steady_run_record_t& r)
{
    json threads = json::array();
    for (const steady_thread_record_t& t : r.threads) {
        json thread = {{"core", t.core}, {"ops", t.ops}, {"window_ops", t.window_ops}, {"ns_per_op", t.ns_per_op}};
        // An empty member leaves no key at all, so absent never looks like 0.
        put_if_any(thread, "begin_ns", t.begin_ns);
        put_if_any(thread, "end_ns", t.end_ns);
        put_if_any(thread, "offset", t.offset);
        put_if_any(thread, "word", t.word);
        threads.push_back(thread);
    }
    json run = {{"repeat", r.repeat},
                {"window_ns", r.window_ns},
                {"window_ops", r.window_ops},
                {"throughput_ops", r.throughput_ops},
                {"all_running", r.all_running},
                {"threads", threads}};
    put_if_any(run, "fairness", r.fairness);
    return run;
}

}  // namespace survey
