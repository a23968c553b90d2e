// The loaded study as text, CSV, a drawing and its part of the page, from its typed result alone.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "cores.h"
#include "csv.h"
#include "format.h"
#include "gnuplot_script.h"
#include "instrument_study.h"
#include "loaded_study.h"
#include "page_parts.h"
#include "text_table.h"

namespace survey {

using nlohmann::json;

namespace {

// One table of a pair, shared by the text and the page: the pair alone, then every point.
std::vector<std::vector<std::string>> pair_rows(const loaded_result& r, const loaded_pair_t& p)
{
    // Each row pushed below has the same eight cells as this header; loaded_text passes table_text
    // one alignment letter per column, so a column added here needs a letter there too.
    std::vector<std::vector<std::string>> rows = {
        {"load", "where", "cores", "streamed", "ns one-way", "factor", "load's rate", ""}};
    // The baseline row: its factor is fixed at 1.00 because the factors below are taken against
    // this figure.
    rows.push_back({"alone", "", "", "", summary_text(p.alone_ns, 1), "1.00", "", ""});
    for (const loaded_point_t& pt : r.points) {
        // Points are tied to their pair by name alone and keep the order of r.points; one that
        // names no listed pair appears in no table, though loaded_csv still gives it rows.
        if (pt.pair != p.name)
            continue;
        // Both marks can apply at once, which reads "beyond spread, unstable"; the comma is added
        // only when the first mark is there.
        std::string note = pt.beyond_spread ? "beyond spread" : "";
        if (pt.unstable)
            note += std::string(note.empty() ? "" : ", ") + "unstable";
        const std::string set = working_set_text(pt);
        // A dash stands for a figure that does not exist, so that it cannot be taken for a
        // measured zero.
        rows.push_back({pt.load, pt.where, format_core_list(pt.cores), set.empty() ? "-" : set, summary_text(pt.pair_ns, 1),
                        pt.factor ? decimals_text(*pt.factor, 2) : "-",
                        pt.load_rate.median ? rate_text(*pt.load_rate.median, pt.rate_unit) : "-", note});
    }
    return rows;
}

// What the streamed and rate columns hold, for the text and the page alike.
const std::string columns_note =
    "streamed: each load thread's working set (threads x bytes); load's rate, median over the rounds: streams "
    "count 64 bytes for every line touched (its first word read and written back), compute its multiply-adds, "
    "atomics its locked adds, neighbour-line its stores";

// The text, the page and the panel titles of the drawing share this heading. Only a `from` of
// "map" is spelled out; other values add nothing to it.
std::string pair_heading(const loaded_pair_t& p)
{
    return p.name + " pair: cores " + std::to_string(p.a) + " and " + std::to_string(p.b) +
           (p.from == "map" ? " (from a quick map)" : "");
}

}  // namespace

std::string loaded_text(const loaded_result& r, bool color)
{
    const loaded_recorded_t& s = r.settings;
    std::string text = paint("Loaded: what the neighbours' traffic does to a pair's hand-off", "1", color) + "\n" +
                       r.mode + " ping-pong, " + counted(s.samples, "sample") + " of " + counted(s.round_trips, "round trip") +
                       " per configuration and round, " + counted(s.repeats, "interleaved round") +
                       (s.short_form ? " (the short form of all)" : "") +
                       "; ns one-way: median [min, max] over the rounds of each round's median sample; factor: "
                       "against the pair alone; beyond spread: the two ranges do not meet\n" +
                       columns_note + "\n";
    // The alignment string matches pair_rows: four text columns to the left, the three figures to
    // the right, the note to the left.
    for (const loaded_pair_t& p : r.pairs)
        text += "\n" + paint(pair_heading(p), "1", color) + "\n" + table_text(pair_rows(r, p), "llllrrrl", color);
    const instrument_part_t part{r.failures, r.not_measured, json::array()};
    return text + study_tail_text(r.common, part, color);
}

std::string loaded_csv(const loaded_result& r)
{
    // 24 columns: seven that identify the point, five for the round, twelve for the point's
    // figures. The row lambda below joins its three parts in this order, so the header and the
    // parts must change together.
    std::string csv = "pair,initiator,responder,load,where,cores,working_set_bytes,round,round_pair_ns,round_load_rate,"
                      "round_window_s,load_threads,pair_ns_median,pair_ns_min,pair_ns_max,alone_ns_median,alone_ns_min,"
                      "alone_ns_max,factor,beyond_spread,load_rate_median,load_rate_min,load_rate_max,rate_unit\n";
    for (const loaded_point_t& pt : r.points) {
        // The pair supplies the two cores and the figures alone. If no pair has the point's name,
        // p is end() and must not be dereferenced, hence the checks at each use.
        const auto p = std::find_if(r.pairs.begin(), r.pairs.end(), [&](const loaded_pair_t& x) { return x.name == pt.pair; });
        std::vector<json> figures = spread_fields(pt.pair_ns);
        append(figures, spread_fields(p != r.pairs.end() ? std::optional<spread_t>(p->alone_ns) : std::nullopt));
        append(figures, {csv_figure(json_or_null(pt.factor)), pt.beyond_spread});
        append(figures, spread_fields(pt.load_rate));
        figures.push_back(pt.rate_unit);
        // The point's figures are built once and repeated on each of its rows; only the five round
        // fields in the middle differ.
        const auto row = [&](const std::vector<json>& round) {
            std::vector<json> fields{pt.pair, p != r.pairs.end() ? json(p->a) : json(nullptr),
                                     p != r.pairs.end() ? json(p->b) : json(nullptr), pt.load, pt.where,
                                     format_core_list(pt.cores), pt.working_set};
            append(fields, round);
            append(fields, figures);
            return csv_row(fields);
        };
        // A point without rounds still gets one row, with five nulls in place of the round's
        // fields, so that it does not vanish from the file; the loop below then adds nothing.
        if (pt.rounds.empty())
            csv += row({nullptr, nullptr, nullptr, nullptr, nullptr});
        for (size_t i = 0; i < pt.rounds.size(); ++i) {
            const loaded_round_t& round = pt.rounds[i];
            // All threads of the round go into a single field, as core:rate entries with a space
            // between them, so the number of columns does not depend on the number of load
            // threads.
            std::string threads;
            for (const load_thread_t& t : round.threads)
                threads += (threads.empty() ? "" : " ") + std::to_string(t.core) + ":" + short_number(t.rate);
            // Rounds are numbered from 1. The order follows the header, where the load rate comes
            // before the window; loaded_round_t holds those two the other way round.
            csv += row({int(i + 1), csv_figure(round.pair_ns), csv_figure(round.load_rate), csv_figure(round.window_s), threads});
        }
    }
    return csv;
}

drawing_t loaded_drawing(const loaded_result& r, const std::string& machine)
{
    drawing_t d{"loaded", "", "", ""};
    std::vector<std::string> loads, wheres;
    // Only loads and places with at least one factor get a slot, in order of first appearance. A
    // load's position in this list is its tic on the x axis and the third column of the data.
    for (const loaded_point_t& pt : r.points)
        if (pt.factor) {
            if (std::find(loads.begin(), loads.end(), pt.load) == loads.end())
                loads.push_back(pt.load);
            if (std::find(wheres.begin(), wheres.end(), pt.where) == wheres.end())
                wheres.push_back(pt.where);
        }
    // With no loads there are no places either, so returning here also keeps the bar width below
    // from being divided by zero.
    if (loads.empty()) {
        d.empty = "no point has a factor against the pair alone";
        return d;
    }
    // Per pair (a panel) and place (a block): a bar per load at the load's tic, the places side by
    // side around it.
    const double width = 0.8 / double(wheres.size());
    std::string data = "# One block per pair and place: bar position, factor against the pair alone, load number.\n";
    // Links a data block to its panel and place: `pair` and `where` are positions in r.pairs and
    // `wheres`, and `index` is the number by which gnuplot's `index` finds the block.
    struct block_t {
        size_t pair;
        size_t where;
        int index;
    };
    std::vector<block_t> blocks;
    int index = 0;
    for (size_t p = 0; p < r.pairs.size(); ++p)
        for (size_t w = 0; w < wheres.size(); ++w) {
            std::string rows;
            for (size_t l = 0; l < loads.size(); ++l)
                for (const loaded_point_t& pt : r.points)
                    if (pt.pair == r.pairs[p].name && pt.where == wheres[w] && pt.load == loads[l] && pt.factor) {
                        // Centres the group on the load's tic. With two places the width is 0.4,
                        // so the bars of load 1 stand at 0.8 and 1.2; with one place the bar
                        // stands on the tic itself.
                        const double x = double(l) + (double(w) - double(wheres.size() - 1) / 2) * width;
                        rows += gp_number(x) + " " + gp_number(*pt.factor) + " " + std::to_string(l) + "\n";
                    }
            // A pair and place without bars writes no block and takes no index, which keeps the
            // numbers in step with the blocks that are in the data.
            if (rows.empty())
                continue;
            // The rows end in a newline, so these two more leave two blank lines, which is what
            // gnuplot needs to count the next block as a new index.
            data += comment(r.pairs[p].name + " " + wheres[w]) + rows + "\n\n";
            blocks.push_back({p, w, index++});
        }
    std::string tics;
    for (size_t l = 0; l < loads.size(); ++l)
        tics += (l ? ", " : "") + gp_quote(loads[l]) + " " + std::to_string(l);
    const int picture_width = 960, height = 120 + 300 * int(r.pairs.size());
    std::ostringstream b;
    // These settings come before the first panel and hold for all of them. With three loads the x
    // range is -0.6 to 2.6, while the last group of bars ends near 2.4, which leaves a margin. The
    // y axis starts at 0 so that bar heights compare as ratios, and the dashed line at 1 marks the
    // pair alone.
    b << multiplot_start(with_machine("Loaded: the pair's hand-off against the pair alone (1 = as fast)", machine),
                         int(r.pairs.size()), 1, picture_width, height)
      << "    set style fill solid 0.85 border -1\n"
      << "    set boxwidth " << gp_number(width * 0.95) << "\n"
      << "    set xrange [-0.6:" << gp_number(double(loads.size()) - 0.4) << "]\n"
      << "    set xtics (" << tics << ") nomirror\n"
      << "    set yrange [0:*]\n"
      << "    set grid ytics lc rgb '#dddddd'\n"
      << "    set offsets 0, 0, graph 0.1, 0\n"
      << "    unset arrow\n"
      << "    set arrow from graph 0, first 1 to graph 1, first 1 nohead back dt 2 lc rgb '#444444'\n";
    for (size_t p = 0; p < r.pairs.size(); ++p) {
        b << "    set title " << gp_quote(pair_heading(r.pairs[p])) << "\n    set ylabel " << gp_quote("time / alone")
          << "\n" << (p == 0 ? side_key : "    unset key\n");
        // Kept apart so that every label follows all the boxes in the plot command and is drawn
        // over them. Each label can start with a comma because a box always precedes it.
        std::string boxes, labels;
        for (const block_t& blk : blocks) {
            if (blk.pair != p)
                continue;
            const std::string source = "'" + d.name + ".dat' index " + std::to_string(blk.index) + " using 1:2";
            // The colour comes from the place's position in `wheres`, not from the panel, so a
            // place looks the same for every pair.
            boxes += (boxes.empty() ? "    plot " : ", \\\n         ") + source + " with boxes lc " +
                     std::to_string(blk.where + 1) + " title " + gp_quote(wheres[blk.where]);
            labels += ", \\\n         " + source + ":(sprintf('%.2f', $2)) with labels offset 0,0.6 font ',9' notitle";
        }
        // A pair without blocks still needs a plot command: it uses up the panel's slot in the
        // multiplot layout, and without it the next pair would move into that slot.
        if (boxes.empty())
            b << "    plot NaN notitle\n";
        else
            b << boxes << labels << "\n";
    }
    // The arrow is cleared so that the line at 1 does not carry over into a later plot of the same
    // gnuplot session.
    b << "    unset multiplot\n    unset arrow\n";
    d.data = data;
    d.script = script_frame(d.name, "Loaded: each load's effect on the pair's hand-off, by place.", picture_width, height,
                            b.str());
    return d;
}

std::string loaded_page(const loaded_result& r)
{
    // Without pairs the result is an empty string, as the note on the columns would have no table
    // to explain.
    std::string s = r.pairs.empty() ? "" : "<p>" + escape(upper_first(columns_note)) + ".</p>\n";
    for (const loaded_pair_t& p : r.pairs) {
        const std::vector<std::vector<std::string>> rows = pair_rows(r, p);
        s += "<h3>" + escape(upper_first(pair_heading(p))) + "</h3>\n" + figures_table(rows);
    }
    return s;
}

}  // namespace survey
