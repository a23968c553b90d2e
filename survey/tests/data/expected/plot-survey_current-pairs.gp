# The core-pair map: the one-way latency of each pair of cores.
# Data: pairs.dat. Draw again from this folder with: gnuplot pairs.gp
do for [format in 'svg png'] {
    if (format eq 'svg') {
        set terminal svg size 640,560 font 'sans,12' noenhanced
    } else {
        if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {
            set terminal pngcairo size 640,560 font 'sans,10' noenhanced
        } else {
            set terminal png size 640,560 noenhanced
        }
    }
    set output 'pairs.' . format
    set title "One-way latency between cores, cas handoff: AMD EPYC"
    set size ratio -1
    set xrange [-0.5:3.5]
    set yrange [3.5:-0.5]
    set xtics ('0' 0, '2' 1, '8' 2, '6' 3) out nomirror
    set ytics ('0' 0, '2' 1, '8' 2, '6' 3) out nomirror
    set xlabel "core (in order of the groups found)"
    set ylabel 'core'
    set cblabel 'one-way ns: fastest sample, median over repeats'
    set cbrange [19.475:118.23]
    set palette defined (0 '#fde725', 0.25 '#5ec962', 0.5 '#21918c', 0.75 '#3b528b', 1 '#440154')
    unset key
    unset arrow
    set arrow from 0.5,-0.5 to 0.5,3.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,0.5 to 3.5,0.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 2.5,-0.5 to 2.5,3.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from -0.5,2.5 to 3.5,2.5 nohead front lw 1 lc rgb '#d62728'
    set arrow from 2.5,-0.5 to 2.5,3.5 nohead front lw 4 lc rgb '#d62728'
    set arrow from -0.5,2.5 to 3.5,2.5 nohead front lw 4 lc rgb '#d62728'
    plot 'pairs.dat' using 1:2:3 with image pixels, \
         '' using 1:2:(valid(3) ? sprintf('%.1f', $3) : ''):5 with labels tc rgb variable
    unset arrow
    set output
}
